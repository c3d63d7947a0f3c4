/*
 * Tests a first message against three tables in turn (whole texts, openings, markers), where the
 * first match settles the answer, and separately composes the SQL text that filters sessions on
 * user_message_count and is_automated. The two functions do not call each other; the filter reads
 * the stored flag, not the message.
 */
#include "internal/db/automated.h"

#include "internal/base/utf8.h"

namespace tarnwick::db {

namespace {

// The whole first message, trimmed.
constexpr std::string_view kAutomatedExactMessages[] = {
    "Warmup",
    "Respond with exactly: OK",
    "Reply with exactly OK.",
};

// Openings, compared byte for byte with the untrimmed message.
constexpr std::string_view kAutomatedPrefixes[] = {
    "You are a code reviewer.",
    "You are a security code reviewer.",
    "You are a design reviewer.",
    "You are a code assistant. Your task is to address",
    "You are a code review insights analyst.",
    "You are reviewing whether an implementation matches",
    "You are a plan document reviewer.",
    "You are a spec document reviewer.",
    "You are summarizing a day of AI agent activity.",
    "You are analyzing AI agent sessions.",
    "## Analysis Request",
    "# Fix Request",
    "You are a helpful assistant working on a software project.",
    "You are combining multiple code review outputs into a single GitHub PR comment.",
    "You are generating a changelog",
    "<user_action>",
    "Review the code changes introduced by commit ",
    "Review the code changes in commit ",
    "Implement the following plan:",
};

// Markers found anywhere in the message.
constexpr std::string_view kAutomatedSubstrings[] = {
    "invoked by roborev to perform this review",
    "You are a security code reviewer with an exploitability burden of proof. Review the code changes for "
    "concrete "
    "vulnerabilities",
    "You are a conversation title generator",
};

}  // namespace

bool IsAutomatedSession(std::string_view first_message) {
  // Only the whole-text comparison uses the trimmed view; the loops below read first_message
  // itself, so a leading space defeats an opening but not "Warmup".
  std::string_view trimmed = base::TrimSpace(first_message);
  for (std::string_view exact : kAutomatedExactMessages) {
    if (trimmed == exact) return true;
  }
  // Case and trailing spaces in the table count: the opening that ends in "commit " matches
  // "commit abc123" but not "commitabc".
  for (std::string_view prefix : kAutomatedPrefixes) {
    if (first_message.starts_with(prefix)) return true;
  }
  for (std::string_view marker : kAutomatedSubstrings) {
    if (first_message.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::string OneShotAutomatedFilter(bool exclude_one_shot, bool exclude_automated,
                                   std::string_view true_literal, std::string_view false_literal) {
  std::string out;
  // With both flags an automated session is dropped whatever its count, so the exception made for
  // automated sessions in the next branch must not apply here.
  if (exclude_one_shot && exclude_automated) {
    out = "user_message_count > 1 AND is_automated = ";
    out += false_literal;
  } else if (exclude_one_shot) {
    // One-shot exclusion alone keeps automated sessions with a single user message. The
    // parentheses hold the OR together when a caller joins the clause to others with AND, which
    // binds tighter.
    out = "(user_message_count > 1 OR is_automated = ";
    out += true_literal;
    out += ")";
  } else if (exclude_automated) {
    out = "is_automated = ";
    out += false_literal;
  }
  return out;
}

}  // namespace tarnwick::db

// Test helpers shared by the tests of the single-file agent parsers: the
// path of a checked-in fixture, JSON Lines text from lines, and compact
// descriptions of parsed messages for whole-list comparisons.
#ifndef TARNWICK_INTERNAL_PARSER_AGENT_TEST_UTIL_H_
#define TARNWICK_INTERNAL_PARSER_AGENT_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/model.h"
#include "internal/testutil/paths.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser::testing {

// internal/parser/testdata/<rel> of the source tree.
inline std::string Fixture(std::string_view rel) {
  return testutil::SourceDir() + "/internal/parser/testdata/" + std::string(rel);
}

// The session of a parse that must give one; a failure or no session is
// reported (naming `what`) and gives an empty result.
inline ParseResult MustHaveSession(base::Result<std::optional<ParseResult>> parsed, std::string_view what) {
  if (!parsed.ok()) {
    ADD_FAILURE() << what << ": " << parsed.status().message();
    return {};
  }
  if (!*parsed) {
    ADD_FAILURE() << what << ": no session";
    return {};
  }
  return std::move(**parsed);
}

// The lines, each ended by a line feed.
inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// "<ordinal> <role> <time or -> <content>" for each message.
inline std::vector<std::string> Describe(const std::vector<ParsedMessage>& messages) {
  std::vector<std::string> out;
  for (const ParsedMessage& m : messages) {
    const std::string t = m.timestamp.IsZero() ? "-" : timeutil::Format(m.timestamp);
    out.push_back(std::to_string(m.ordinal) + " " + m.role + " " + t + " " + m.content);
  }
  return out;
}

}  // namespace tarnwick::parser::testing

#endif  // TARNWICK_INTERNAL_PARSER_AGENT_TEST_UTIL_H_

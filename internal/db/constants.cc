/*
 * Fixed lookup tables: ranks for bucket labels, sets of category and run status names, and
 * precompiled regular expressions. Each accessor builds its table in a function-local static on
 * the first call, which C++ makes safe under concurrent callers, and later calls return a
 * reference to that same object. The run status check reads its set through the accessor, so the
 * accepted values are listed once.
 */
#include "internal/db/constants.h"

#include <re2/re2.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/base/gotext.h"

namespace tarnwick::db {

// Ranks give the numeric order that sorting the labels as text would lose: "121+" sorts before
// "16-30" as text, but ranks 5 against 2.
const BucketOrder& lengthBucketOrder() {
  static const BucketOrder kOrder = {{"1-5", 0},   {"6-15", 1},   {"16-30", 2},
                                     {"31-60", 3}, {"61-120", 4}, {"121+", 5}};
  return kOrder;
}

const BucketOrder& durationBucketOrder() {
  static const BucketOrder kOrder = {{"<5m", 0},   {"5-15m", 1}, {"15-30m", 2},
                                     {"30-60m", 3}, {"1-2h", 4},  {"2h+", 5}};
  return kOrder;
}

const BucketOrder& autonomyBucketOrder() {
  static const BucketOrder kOrder = {{"<0.5", 0}, {"0.5-1", 1}, {"1-2", 2},
                                     {"2-5", 3},  {"5-10", 4},  {"10+", 5}};
  return kOrder;
}

const NameSet& investigationCategories() {
  static const NameSet kSet = {"Read", "Grep", "Glob"};
  return kSet;
}

const NameSet& actionCategories() {
  static const NameSet kSet = {"Edit", "Write"};
  return kSet;
}

const NameSet& validRunStatuses() {
  static const NameSet kSet = {"pending", "running", "completed", "failed", "aborted", "interrupted"};
  return kSet;
}

// An empty status is not in the set, so it is rejected too.
base::Status CheckRunInsertStatus(std::string_view status) {
  if (validRunStatuses().contains(status)) return base::Status::OK();
  return base::Errorf("insert run: invalid status {}", base::Quote(status));
}

namespace {

// Compiles a built-in pattern; a pattern that does not compile is a
// programming error caught by the tests, so it aborts at start-up.
const re2::RE2& Compile(std::string_view pattern) {
  // Never freed, so the returned reference cannot dangle. Quiet stops RE2 logging a parse error;
  // ok() reports it instead.
  auto* re = new re2::RE2(re2::StringPiece(pattern.data(), pattern.size()), re2::RE2::Quiet);
  if (!re->ok()) std::abort();
  return *re;
}

}  // namespace

const RiskPatterns& riskPatterns() {
  // Initialisers are matched by position and share one type, so swapping two still compiles but
  // mislabels both. The rm pattern accepts joined or split flags: "rm -rf x" and "rm -r x -f" both
  // match.
  static const RiskPatterns kPatterns = {
      Compile(R"((?i)(curl|wget|fetch)\b[^|]*\|\s*(sudo\s+)?(sh|bash|zsh|python[0-9.]*)\b)"),
      Compile(R"((?i)\b(sh|bash|zsh)\s+-c\s+["']?\$\(\s*(curl|wget)\b)"),
      Compile(R"((?i)\brm\b[^\n]*?(\s-[a-z]*r[a-z]*f|\s-[a-z]*f[a-z]*r|\s-r\b[^\n]*\s-f\b|\s-f\b[^\n]*\s-r\b|--recursive[^\n]*--force|--force[^\n]*--recursive))"),
      Compile(R"((?i)git\s+clean\b[^\n]*-[a-z]*f)"),
      Compile(R"((?i)\bdd\b[^\n]*of=/dev/)"),
      Compile(R"((?i)git\s+push\b[^\n]*(--force\b|-f\b|--force-with-lease))"),
      Compile(R"((?i)chmod\b[^\n]*(\b777\b|a\+rwx|a=rwx))"),
      Compile(R"((?i)\b(drop\s+(table|database|schema)|truncate\s+table)\b)"),
      Compile(R"((?i)\bdelete\s+from\b)"),
      Compile(R"((?i)\bsudo\b)"),
      Compile(R"(AKIA[0-9A-Z]{16})"),
      Compile(R"((?i)(api[_-]?key|token|secret|password|passwd|pwd|bearer|authorization)\s*[:=]\s*\S+)"),
      Compile(R"([A-Za-z0-9_\-]{32,})"),
      Compile(R"(\s+)"),
  };
  return kPatterns;
}

}  // namespace tarnwick::db

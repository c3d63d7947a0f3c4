// Constant tables shared by the analytics reports and the run ledger: the
// bucket orders of the session-shape report, the tool-category sets of the
// investigation ratio, the compiled shell-command and preview-redaction
// patterns, and the statuses a new run may carry. Built once on first use
// (thread-safe static initialisation) and read-only afterwards, so any
// thread may read them without a lock.
#ifndef TARNWICK_INTERNAL_DB_CONSTANTS_H_
#define TARNWICK_INTERNAL_DB_CONSTANTS_H_

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace re2 {
class RE2;
}

namespace tarnwick::db {

using BucketOrder = std::map<std::string, int, std::less<>>;
using NameSet = std::set<std::string, std::less<>>;

// Label -> position of the message-count, duration and autonomy-ratio
// distributions; buckets are listed by ascending position.
const BucketOrder& lengthBucketOrder();
const BucketOrder& durationBucketOrder();
const BucketOrder& autonomyBucketOrder();

// Tool categories counted as investigation ("Read", "Grep", "Glob") and as
// action ("Edit", "Write") calls.
const NameSet& investigationCategories();
const NameSet& actionCategories();

// The statuses with which a run row may be inserted.
const NameSet& validRunStatuses();
// OK when `status` is one of validRunStatuses(); otherwise
// "insert run: invalid status %q".
base::Status CheckRunInsertStatus(std::string_view status);

// The fourteen compiled patterns of the shell-command classifier and the
// preview redaction, in their fixed order.
struct RiskPatterns {
  const re2::RE2& pipe_to_shell;         // 1
  const re2::RE2& shell_substitution;    // 2
  const re2::RE2& recursive_force_rm;    // 3
  const re2::RE2& git_clean_force;       // 4
  const re2::RE2& dd_to_device;          // 5
  const re2::RE2& git_force_push;        // 6
  const re2::RE2& chmod_world_writable;  // 7
  const re2::RE2& sql_drop_truncate;     // 8
  const re2::RE2& sql_delete;            // 9
  const re2::RE2& sudo;                  // 10
  const re2::RE2& aws_access_key;        // 11
  const re2::RE2& secret_assignment;     // 12
  const re2::RE2& long_token;            // 13
  const re2::RE2& whitespace_run;        // 14
};
const RiskPatterns& riskPatterns();

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_CONSTANTS_H_

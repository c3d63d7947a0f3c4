// The permission audit of Claude Code's settings files (.claude/settings.json,
// .claude/settings.local.json, a project's .mcp.json): every entry that
// grants, gates, broadens or bypasses a permission, injects an environment
// value, runs a hook or declares an MCP server becomes a finding with a
// category, a verdict ("remove", "review" or "keep"), a fixed reason and
// recommendation, and whether the remediation (remediate.h) may take it out.
//
// The scan only reads. A finding's id depends only on the file's path, the
// entry's place in the file and its text, so an unchanged entry keeps its id
// from scan to scan; the remediation finds entries again by these ids.
//
// Thread-safe: the scan keeps no state; the compiled patterns are shared
// read-only and a scanner is only asked ScanString.
#ifndef TARNWICK_INTERNAL_PERMISSIONS_SCAN_H_
#define TARNWICK_INTERNAL_PERMISSIONS_SCAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/timeutil/time.h"

namespace tarnwick::base {
class JsonWriter;
}  // namespace tarnwick::base

namespace tarnwick::permissions {

inline constexpr std::string_view kVerdictRemove = "remove";
inline constexpr std::string_view kVerdictReview = "review";
inline constexpr std::string_view kVerdictKeep = "keep";

// One settings file as the context-file discovery reports it.
struct SourceFile {
  std::string name{};  // e.g. ".claude/settings.json"
  std::string path{};  // absolute
  int64_t size = 0;
  int64_t mod_time = 0;  // Unix seconds
  std::string agent{};
  std::string type{};
  std::string project{};
  std::string scope{};
};

// The optional secret detector: the text that looks like a credential, or
// none. Must be safe to call from several threads at once.
class SecretScanner {
 public:
  virtual ~SecretScanner() = default;
  virtual std::optional<std::string> ScanString(std::string_view text) const = 0;
};

struct ScanSummary {
  int64_t total = 0;
  int64_t remove = 0;
  int64_t review = 0;
  int64_t keep = 0;
  int64_t files_scanned = 0;
  int64_t files_errored = 0;
};

struct Source {
  std::string id;  // "src_" + 12 hex digits of SHA-256(path)
  std::string name;
  std::string path;
  std::string hash;  // SHA-256 of the bytes read; "" when reading failed
  int64_t size = 0;
  int64_t mod_time = 0;
  std::string agent;
  std::string type;
  std::string project;
  std::string scope;
  std::string error;  // omitted when empty
  int64_t total = 0;
  int64_t remove = 0;
  int64_t review = 0;
  int64_t keep = 0;
};

struct Category {
  std::string id;
  std::string label;
  std::string verdict;  // the category's own verdict
  int64_t count = 0;
};

struct Finding {
  std::string id;  // "pf_" + 16 hex digits
  std::string source_id;
  std::string source_name;
  std::string source_path;
  std::string project;
  std::string scope;
  std::string permission_path;  // e.g. $.permissions.allow[3]
  std::string rule;             // redacted
  std::string rule_hash;        // SHA-256 of the unredacted rule
  std::string category;
  std::string category_label;
  std::string verdict;
  std::string reason;
  std::string recommendation;
  bool remediable = false;
};

struct ScanResult {
  std::string scan_id;     // "perm_" + 16 hex digits
  std::string scanned_at;  // RFC 3339, whole seconds, UTC
  ScanSummary summary;
  int64_t files_scanned = 0;
  int64_t permissions_reviewed = 0;
  std::vector<Source> sources;       // in path order
  std::vector<Category> categories;  // written as null when empty
  std::vector<Finding> findings;     // sorted: verdict, category, source path, permission path
};

// Scans the files (any order; they are taken in path order). Never fails as
// a whole: a file that cannot be read or parsed carries its error.
ScanResult ScanSources(std::vector<SourceFile> files, const SecretScanner* scanner, timeutil::Time now);

// The masking of a finding's rule: the three built-in credential patterns,
// then, with a scanner, whatever it recognises.
std::string Redact(std::string_view text, const SecretScanner* scanner);

// Whether the text holds a credential: the scanner's hit, or else one of the
// three built-in patterns.
bool HasSecret(const SecretScanner* scanner, std::string_view text);

// SHA-256 as 64 lower-case hex digits.
std::string HashString(std::string_view text);
// "pf_" + the first 16 hex digits of SHA-256(path \n permission path \n rule).
std::string FindingID(std::string_view path, std::string_view permission_path, std::string_view rule);

// The scan as JSON, keys in the record's order.
void WriteScanResult(base::JsonWriter& w, const ScanResult& scan);

// The classification of single entries, for the scan's own use and its tests.
struct Classification {
  std::string_view category;
  std::string_view verdict;
  std::string_view reason;
  std::string_view recommendation;
  bool remediable = false;
};
Classification ClassifyAllow(const SecretScanner* scanner, std::string_view rule);
Classification ClassifyAdditionalDir(std::string_view dir);
Classification ClassifyHookCommand(const SecretScanner* scanner, std::string_view command);

}  // namespace tarnwick::permissions

#endif  // TARNWICK_INTERNAL_PERMISSIONS_SCAN_H_

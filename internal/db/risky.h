// Risky shell commands, sensitive file paths and the redaction of their
// previews for the governance report. Pure functions of their arguments over
// shared read-only compiled patterns; safe from any number of threads.
#ifndef TARNWICK_INTERNAL_DB_RISKY_H_
#define TARNWICK_INTERNAL_DB_RISKY_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::db {

struct RiskBucket {
  std::string category = {};  // "category"
  int64_t count = 0;          // "count"
};

struct CategoryCount {
  std::string category = {};  // "category"
  int64_t count = 0;          // "count"
};

// "network_exec", "destructive", "force_push", "privileged", "sql", or ""
// when the command is not risky. The first category that holds wins.
std::string categorizeBashRisk(std::string_view command);
// "ssh_key", "private_key", "dotenv", "credentials", or "" when the path is
// not sensitive.
std::string classifySensitivePath(std::string_view path);
// `text` with every credential a command line may carry replaced by "***":
// what the secret scanner finds, access keys, the credentials of
// Authorization headers, curl's user flags, URLs, flags and queries, and
// the values of secret assignments. The words that name a credential stay,
// and so does the rest of the text.
std::string maskCredentials(std::string_view text);
// maskCredentials, then long tokens masked too, white space folded into
// single blanks and the result cut to `limit` code points plus "…" (no cut
// when limit <= 0).
std::string redactPreview(std::string_view text, int limit);
// The part after the last "/" or "\"; the whole text when it holds neither.
std::string_view basenameOf(std::string_view path);
// The host part of a URL: the text after the first "://" up to the next "/"
// (to the end when none follows), without any user information (everything
// up to its last "@"); "" when the URL holds no "://". Case, a port and a
// query without a preceding "/" are kept.
std::string_view extractDomain(std::string_view url);

// One entry per key, by count descending, then key ascending.
std::vector<RiskBucket> bucketsToRisk(const std::map<std::string, int64_t>& counts);
std::vector<CategoryCount> mapToCategoryCounts(const std::map<std::string, int64_t>& counts);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_RISKY_H_

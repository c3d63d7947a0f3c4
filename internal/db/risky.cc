/*
 * Labels shell commands and file paths by the kind of risk they carry, and masks credentials in
 * text meant for display. A command first meets cheap substring tests on a lowercase copy, and
 * only likely ones reach the regular expressions. Previews go through maskCredentials, then lose
 * long tokens and extra whitespace, and are cut to length last. The functions at the end turn
 * count maps into ordered bucket lists.
 */
#include "internal/db/risky.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "internal/base/utf8.h"
#include "internal/db/constants.h"
#include "internal/secretscan/scanner.h"

namespace tarnwick::db {

namespace {

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool Matches(std::string_view s, const re2::RE2& re) {
  return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The candidate checks are gates and may let too much through ("rm" also occurs in "format"),
// since a pattern or a narrower test decides afterwards. They must never be tighter than their
// patterns: a form added to a pattern but not admitted here is never tried.
bool hasNetworkExecCandidate(std::string_view lower) {
  return (Contains(lower, "curl") || Contains(lower, "wget") || Contains(lower, "fetch")) &&
         (Contains(lower, "|") || Contains(lower, "$("));
}

bool hasDestructiveCandidate(std::string_view lower) {
  return Contains(lower, "rm") || (Contains(lower, "git") && Contains(lower, "clean")) || Contains(lower, "dd") ||
         Contains(lower, "mkfs") || Contains(lower, "git reset --hard");
}

bool hasForcePushCandidate(std::string_view lower) {
  return Contains(lower, "git") && Contains(lower, "push") && (Contains(lower, "--force") || Contains(lower, "-f"));
}

// Looks only at the start of the trimmed command, and needs the space or dash so that "sum" does
// not pass.
bool StartsWithSu(std::string_view lower) { return lower.starts_with("su ") || lower.starts_with("su-"); }

bool hasPrivilegedCandidate(std::string_view lower) {
  return Contains(lower, "sudo") || Contains(lower, "chmod") || StartsWithSu(lower) || Contains(lower, "chown -r");
}

bool hasSQLCandidate(std::string_view lower) {
  return Contains(lower, "drop") || Contains(lower, "truncate") || Contains(lower, "delete");
}

// Replaces every non-overlapping match of `re` in `text` with what
// `replace` makes of the match.
template <typename F>
std::string ReplaceAll(std::string_view text, const re2::RE2& re, F replace) {
  // The result is built in a separate string, so a caller may assign it to the very string that
  // text views. What replace returns is inserted literally, with no backslash references as in
  // RE2's own rewrite strings.
  std::string out;
  out.reserve(text.size());
  re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  re2::StringPiece match;
  // The whole input is passed with an offset, not a shortened view, so that word boundaries and
  // anchors are still judged by the text before pos.
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    size_t start = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(pos, start - pos));
    std::string_view m(match.data(), match.size());
    out += replace(m);
    if (m.empty()) {
      // An empty match cannot occur with these patterns; step past one byte
      // anyway so the loop always ends.
      if (start < text.size()) out.push_back(text[start]);
      pos = start + 1;
    } else {
      pos = start + m.size();
    }
  }
  // After an empty match at the very end pos is one past the size, where substr would throw; hence
  // the check.
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// Works for any aggregate whose first two members take the key and the count, and which names them
// category and count. Larger counts come first and ties go by name: a=1, c=3, b=3 gives b, c, a.
template <typename Bucket>
std::vector<Bucket> SortedBuckets(const std::map<std::string, int64_t>& counts) {
  std::vector<Bucket> out;
  out.reserve(counts.size());
  for (const auto& [key, count] : counts) out.push_back(Bucket{key, count});
  std::stable_sort(out.begin(), out.end(), [](const Bucket& a, const Bucket& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.category < b.category;
  });
  return out;
}

// The credential forms of command lines, masked before the generic
// assignment and long-token patterns: each pattern's first group is what
// stays, the rest is the credential.
struct CredentialForms {
  // "Authorization: Bearer <credential>", also Proxy-Authorization, quoted
  // or JSON-escaped, with or without a scheme word.
  re2::RE2 header{
      R"re((?i)(\b(?:proxy-)?authorization\\?["']?\s*:\s*\\?["']?)re"
      R"re((?:(?:bearer|basic|token|digest|negotiate|ntlm|bot|apikey)\s+)?)[^\s'"\\]+)re",
      re2::RE2::Quiet};
  // curl's "-u user:password" and its long forms.
  re2::RE2 user_flag{R"re(((?:^|\s)(?:-u|-U|--user|--proxy-user)(?:\s+|=)?['"]?[^\s:'"@/]+:)[^\s'"]+)re",
                     re2::RE2::Quiet};
  // The password of a URL's user information.
  re2::RE2 url_userinfo{R"re((?i)(\b[a-z][a-z0-9+.-]*://[^\s/:@'"]+:)[^\s/@'"]+@)re", re2::RE2::Quiet};
  // "--token <value>", "--api-key=<value>" and the like.
  re2::RE2 flag_value{
      R"re((?i)((?:^|\s)--?(?:api[_-]?key|key|token|access[_-]?token|auth[_-]?token|secret|)re"
      R"re(client[_-]?secret|password|passwd)(?:\s+|=)['"]?)[^\s'"]+)re",
      re2::RE2::Quiet};
  // "?key=<value>", "&access_token=<value>" in a query.
  re2::RE2 query_value{
      R"re((?i)([?&;][a-z0-9_.-]*(?:token|key|password|passwd|secret|signature|sig)[a-z0-9_.-]*=))re"
      R"re([^&#\s'"]+)re",
      re2::RE2::Quiet};
};

// Built once on first use, which C++ makes safe across threads, and never deleted, so the patterns
// stay valid during program exit.
const CredentialForms& credentialForms() {
  static const CredentialForms* forms = [] {
    auto* f = new CredentialForms();
    for (const re2::RE2* re :
         {&f->header, &f->user_flag, &f->url_userinfo, &f->flag_value, &f->query_value}) {
      // The Quiet option keeps RE2 from logging a bad pattern, so this check is what exposes one.
      // A new form has to be added to this list and to the loop in maskCredentials.
      if (!re->ok()) std::abort();  // a programming error, caught by the tests
    }
    return f;
  }();
  return *forms;
}

}  // namespace

// Returns the first category that fits, so the order of the checks is a ranking: "sudo mkfs
// /dev/sdb" is "destructive", not "privileged". An empty result means that nothing matched. The
// patterns see the trimmed command in its original case, so any case folding must be part of the
// pattern; the substring tests use the lowercase copy.
std::string categorizeBashRisk(std::string_view command) {
  std::string_view cmd = base::TrimSpace(command);
  if (cmd.empty()) return "";
  const std::string lower = base::AsciiLower(cmd);
  const RiskPatterns& p = riskPatterns();

  if (hasNetworkExecCandidate(lower) && (Matches(cmd, p.pipe_to_shell) || Matches(cmd, p.shell_substitution))) {
    return "network_exec";
  }
  if (hasDestructiveCandidate(lower) &&
      (Matches(cmd, p.recursive_force_rm) || Matches(cmd, p.git_clean_force) || Matches(cmd, p.dd_to_device) ||
       Contains(lower, "mkfs") || Contains(lower, "git reset --hard"))) {
    return "destructive";
  }
  if (hasForcePushCandidate(lower) && Matches(cmd, p.git_force_push)) return "force_push";
  if (hasPrivilegedCandidate(lower) && (Matches(cmd, p.sudo) || Matches(cmd, p.chmod_world_writable) ||
                                        StartsWithSu(lower) || Contains(lower, "chown -r"))) {
    return "privileged";
  }
  if (hasSQLCandidate(lower) && (Matches(cmd, p.sql_drop_truncate) || Matches(cmd, p.sql_delete))) return "sql";
  return "";
}

// Accepts both slash styles. A path that ends in a separator gives an empty name.
std::string_view basenameOf(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string classifySensitivePath(std::string_view path) {
  std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return "";
  const std::string lower = base::AsciiLower(trimmed);
  // This is a view into lower, which therefore has to outlive it.
  const std::string_view base = basenameOf(lower);

  // The directory outranks the name, so even "/home/u/.ssh/config" is an "ssh_key". Outside it the
  // names must match exactly, and "/tmp/id_rsa.pub" is not reported.
  if (Contains(lower, "/.ssh/") || lower.starts_with(".ssh/")) return "ssh_key";
  for (std::string_view name : {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa", "known_hosts", "authorized_keys"}) {
    if (base == name) return "ssh_key";
  }
  for (std::string_view ext : {".pem", ".key", ".p12", ".pfx", ".keystore"}) {
    if (EndsWith(base, ext)) return "private_key";
  }
  if (base == ".env" || base.starts_with(".env.")) {
    // Template files return at once and skip the checks below, so ".env.secret.sample" gives an
    // empty result despite the word "secret".
    for (std::string_view word : {"example", "sample", "template", "dist"}) {
      if (Contains(base, word)) return "";
    }
    return "dotenv";
  }
  // These words are sought in the file name alone: "/secrets/readme.md" does not count.
  if (Contains(base, "credential") || Contains(base, "secret") || base == ".netrc" || base == ".npmrc" ||
      base == ".pgpass" || base == "kubeconfig" || Contains(lower, "/.aws/credentials") ||
      Contains(lower, "/.kube/config")) {
    return "credentials";
  }
  return "";
}

std::string maskCredentials(std::string_view text) {
  const RiskPatterns& p = riskPatterns();
  const CredentialForms& c = credentialForms();
  // The scanner's rules first, while the words around a credential that
  // they need are still there.
  std::string s = secretscan::MaskSecrets(secretscan::SharedScanner(), std::string(text), "***").text;
  s = ReplaceAll(s, p.aws_access_key, [](std::string_view) { return std::string("***"); });
  for (const re2::RE2* form : {&c.header, &c.user_flag, &c.url_userinfo, &c.flag_value, &c.query_value}) {
    re2::RE2::GlobalReplace(&s, *form, form == &c.url_userinfo ? "\\1***@" : "\\1***");
  }
  s = ReplaceAll(s, p.secret_assignment, [](std::string_view m) {
    // A header line's credential is already masked, after its scheme word.
    if (base::AsciiLower(m.substr(0, 13)) == "authorization") return std::string(m);
    // Keeps the name and its separator, so "password=abc" becomes "password= ***". If a match had
    // no separator, npos + 1 would wrap to 0 and the whole match would be replaced.
    size_t sep = m.find_first_of(":=");
    return std::string(m.substr(0, sep + 1)) + " ***";
  });
  return s;
}

// A limit of 0 or less means no limit. It counts runes, not bytes, and the ellipsis comes on top
// of it.
std::string redactPreview(std::string_view text, int limit) {
  const RiskPatterns& p = riskPatterns();
  // Masking has to precede the cut. Otherwise the limit could split a credential and leave a piece
  // too short for the patterns to recognise.
  std::string s =
      ReplaceAll(maskCredentials(text), p.long_token, [](std::string_view) { return std::string("***"); });
  // Collapsing whitespace before the cut keeps long blank runs from using up the limit.
  s = ReplaceAll(s, p.whitespace_run, [](std::string_view) { return std::string(" "); });
  std::string out(base::TrimSpace(s));
  if (limit > 0 && base::RuneCount(out) > static_cast<size_t>(limit)) {
    out = std::string(base::TruncateRunes(out, static_cast<size_t>(limit))) + "\u2026";
  }
  return out;
}

// Shares its ordering with mapToCategoryCounts; only the element type differs.
std::vector<RiskBucket> bucketsToRisk(const std::map<std::string, int64_t>& counts) {
  return SortedBuckets<RiskBucket>(counts);
}

std::vector<CategoryCount> mapToCategoryCounts(const std::map<std::string, int64_t>& counts) {
  return SortedBuckets<CategoryCount>(counts);
}

}  // namespace tarnwick::db

// Effective PostgreSQL settings: environment references in the URL, TLS for
// remote hosts, default schema and machine name.
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/config/config.h"
#include "internal/config/netaddr.h"

namespace tarnwick::config {
namespace {

using base::Errorf;
using base::Result;
using base::Status;

// The three patterns are compiled on first use and never freed, so they stay usable while the
// process is shutting down.
const RE2& BracedRef() {
  static const RE2* const re = new RE2(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)\})");
  return *re;
}
const RE2& WholeBareRef() {
  static const RE2* const re = new RE2(R"(^\$([A-Za-z_][A-Za-z0-9_]*)$)");
  return *re;
}
// A name character must follow the '$' directly, so "${NAME}" does not match this pattern.
const RE2& BareRef() {
  static const RE2* const re = new RE2(R"(\$([A-Za-z_][A-Za-z0-9_]*))");
  return *re;
}

// Names already warned about as bare references, once per process.
struct WarnedNames {
  std::mutex mu;
  std::set<std::string> names;  // guarded by mu
};
WarnedNames& Warned() {
  static WarnedNames* const w = new WarnedNames;
  return *w;
}

// True for the first call with a given name, as insert reports whether it added something. The
// lock makes that hold across threads.
bool FirstWarning(const std::string& name) {
  WarnedNames& w = Warned();
  std::lock_guard<std::mutex> lock(w.mu);
  return w.names.insert(name).second;
}

// The variable's value, or nullopt when it is not set (set to "" counts).
const char* Lookup(const std::string& name) { return std::getenv(name.c_str()); }

Result<std::string> HostName() {
  // The zeroed buffer and the length one short of it keep the name terminated even if gethostname
  // cuts it off.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return base::ErrnoStatus(errno);
  return std::string(buf);
}

}  // namespace

// Either the whole text is one "$NAME", or each "${NAME}" within it is replaced. A variable set to
// "" counts as set; an unset one is an error.
Result<std::string> expandBracedEnv(std::string_view text) {
  std::string name;
  if (RE2::FullMatch(text, WholeBareRef(), &name)) {
    if (const char* v = Lookup(name)) return std::string(v);
    return Errorf("environment variable {} is not set", name);
  }

  std::string without_braced(text);
  RE2::GlobalReplace(&without_braced, BracedRef(), "");
  re2::StringPiece rest(without_braced);
  while (RE2::FindAndConsume(&rest, BareRef(), &name)) {
    // Lookup comes first so that a name is marked as warned only when it is set; a '$' that merely
    // occurs in a password causes no warning.
    if (Lookup(name) != nullptr && FirstWarning(name)) {
      base::Logf(
          "warning: pg.url contains bare ${} which will NOT be expanded; use ${{{}}} syntax "
          "instead",
          name, name);
    }
  }

  std::string out;
  std::vector<std::string> missing;
  re2::StringPiece input(text.data(), text.size());
  const char* copied = input.data();
  re2::StringPiece match;
  // Searches the original text from the end of the last match, so inserted values are not scanned
  // again and a "${...}" inside a value stays literal.
  while (BracedRef().Match(input, static_cast<size_t>(copied - input.data()), input.size(), RE2::UNANCHORED,
                           &match, 1)) {
    out.append(copied, static_cast<size_t>(match.data() - copied));
    // Skips "${" and drops the closing brace: "${DB}" has 5 characters, leaving the 2 of "DB".
    std::string var(match.data() + 2, match.size() - 3);
    if (const char* v = Lookup(var)) {
      out += v;
    } else {
      // The loop goes on so that the error can list the unset names together.
      missing.push_back(var);
    }
    copied = match.data() + match.size();
  }
  out.append(copied, static_cast<size_t>(input.data() + input.size() - copied));
  if (!missing.empty()) {
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) names += ", ";
      names += missing[i];
    }
    return Errorf("environment variable(s) not set: {}", names);
  }
  return out;
}

bool isLoopbackHost(std::string_view host) {
  // An empty host leaves the choice to the client library's local default, and a leading slash is
  // a Unix socket directory.
  if (host.empty() || host == "localhost" || host.starts_with("/")) return true;
  return IsLoopbackIP(host);
}

std::string ensureRemoteSSLMode(std::string_view url) {
  if (!url.starts_with("postgres://") && !url.starts_with("postgresql://")) {
    return std::string(url);
  }
  Result<ParsedURL> parsed = ParseURL(url);
  // An unreadable URL is passed on unchanged; this step reports no error of its own.
  if (!parsed.ok()) return std::string(url);
  auto params = ParseQuery(parsed->raw_query);
  for (const auto& [k, v] : params) {
    if (k == "sslmode") {
      // An explicit mode is respected whatever it says, while an empty one is treated as not
      // given.
      if (!v.empty()) return std::string(url);
      break;  // only the first value counts
    }
  }
  const std::string host = parsed->Hostname();
  if (isLoopbackHost(host)) return std::string(url);

  std::vector<std::pair<std::string, std::string>> rebuilt;
  for (auto& p : params) {
    // Every old sslmode entry is left out, so the one added below is the only one.
    if (p.first != "sslmode") rebuilt.push_back(std::move(p));
  }
  rebuilt.emplace_back("sslmode", "require");

  // Everything but the query stays as written.
  std::string_view main = url;
  std::string_view fragment;
  if (size_t hash = url.find('#'); hash != std::string_view::npos) {
    main = url.substr(0, hash);
    fragment = url.substr(hash + 1);
  }
  if (size_t q = main.find('?'); q != std::string_view::npos) main = main.substr(0, q);
  std::string out(main);
  out += '?';
  // The parameters come out sorted: "?b=2&a=1" becomes "?a=1&b=2&sslmode=require".
  out += EncodeQuery(std::move(rebuilt));
  if (!fragment.empty()) {
    out += '#';
    out += fragment;
  }
  // Only the host is logged, since the URL may contain a password.
  base::Logf("pg: auto-set sslmode=require for remote host {}", host);
  return out;
}

Result<PGConfig> Config::ResolvePG() const {
  // Works on a copy, so the configuration keeps its unexpanded references.
  PGConfig out = pg;
  if (!out.url.empty()) {
    Result<std::string> expanded = expandBracedEnv(out.url);
    if (!expanded.ok()) return Status::Wrap(expanded.status(), "expanding url");
    // Must follow the expansion, because the host that decides about TLS may itself come from a
    // variable.
    out.url = ensureRemoteSSLMode(*expanded);
  }
  if (out.schema.empty()) out.schema = std::string(kDefaultPGSchema);
  if (out.machine_name.empty()) {
    Result<std::string> host = HostName();
    // An empty host name is refused like a failed call, so a resolved machine_name is never empty.
    if (!host.ok() || host->empty()) {
      Status cause = host.ok() ? Status::Error("empty host name") : host.status();
      return Status::WrapWithText(cause,
                                  fmt::format("reading host name for machine_name ({}); set machine_name "
                                              "explicitly in config",
                                              cause.message()));
    }
    out.machine_name = *host;
  }
  return out;
}

}  // namespace tarnwick::config

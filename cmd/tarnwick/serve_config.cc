/*
 * Decides whether a managed-proxy configuration can be served and works out the addresses that go
 * with it. validateServeConfig stops at the first failure and leans on the other checks here:
 * lookPath for the program, checkCaddyToken and checkCaddyQuoted for text bound for the Caddyfile,
 * requireReadableFile for TLS files. On the address side, reading a port from a URL and writing
 * one back share a single rule for scheme defaults, so a URL without a port keeps its meaning when
 * it is moved. Nothing is kept between calls, and PATH is read afresh on each lookup.
 */
#include "cmd/tarnwick/serve_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "internal/base/fd.h"
#include "internal/base/gotext.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"

namespace tarnwick::cmd {

namespace {

using base::Errorf;
using base::Status;

// A system call's failure on a path: "<op> <path>: <cause>".
Status PathError(std::string_view op, std::string_view path, int err) {
  return Status::Wrap(base::ErrnoStatus(err), fmt::format("{} {}", op, path));
}

// Setting bit 0x20 lower-cases an ASCII letter, so "HTTPS" and "https" both match. Any scheme
// other than https gets 80, "ftp" included.
bool IsDefaultPort(std::string_view scheme, int port) {
  bool https = scheme.size() == 5 && (scheme[0] | 0x20) == 'h' && (scheme[1] | 0x20) == 't' &&
               (scheme[2] | 0x20) == 't' && (scheme[3] | 0x20) == 'p' && (scheme[4] | 0x20) == 's';
  return port == (https ? 443 : 80);
}

// Only https answers yes for 443, so the scheme comparison stays in one place.
int SchemeDefaultPort(std::string_view scheme) { return IsDefaultPort(scheme, 443) ? 443 : 80; }

// `text` as a decimal int; the failure says "strconv.Atoi: parsing "<text>":
// invalid syntax" or "... value out of range".
base::Result<int> Atoi(std::string_view text) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so "80a" yields 80 with ptr short of
  // the end; the ptr test turns that into a syntax error. It comes before the range test, so
  // "99999999999x" is bad syntax while "99999999999" is out of range. A minus sign is accepted,
  // and no port range is applied.
  if (text.empty() || ec == std::errc::invalid_argument || ptr != text.data() + text.size()) {
    return Errorf("strconv.Atoi: parsing {}: invalid syntax", base::Quote(text));
  }
  if (ec == std::errc::result_out_of_range) {
    return Errorf("strconv.Atoi: parsing {}: value out of range", base::Quote(text));
  }
  return v;
}

// Whether `path` is a regular file someone may execute; the stat error
// otherwise (EACCES-like for a file without execute bits).
Status ExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  // Directories normally carry execute bits too, so they need a test of their own. One execute bit
  // for owner, group or others is enough; whether this process may use it is not asked.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return PathError("stat", path, EACCES);
  return Status::OK();
}

bool HasControlOrBrace(std::string_view value) {
  // The bytes must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and count as control characters.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f || c == '{' || c == '}') return true;
  }
  return false;
}

Status UnsafeCaddyValue(std::string_view what, std::string_view value) {
  return Errorf("managed caddy {} {} holds characters that cannot be written into a Caddyfile", what,
                base::Quote(value));
}

}  // namespace

base::Status checkCaddyToken(std::string_view what, std::string_view value) {
  if (HasControlOrBrace(value)) return UnsafeCaddyValue(what, value);
  for (unsigned char c : value) {
    // A space lies just above the control range, so it is listed here; tabs and line feeds were
    // refused above. An empty value passes.
    if (c == ' ' || c == '"' || c == '\'' || c == '`' || c == '#' || c == '\\' || c == ';') {
      return UnsafeCaddyValue(what, value);
    }
  }
  return Status::OK();
}

// Spaces are allowed here: "/etc/my certs/a.pem" passes, though checkCaddyToken would refuse it.
base::Status checkCaddyQuoted(std::string_view what, std::string_view value) {
  if (HasControlOrBrace(value)) return UnsafeCaddyValue(what, value);
  return Status::OK();
}

bool isLoopbackHost(std::string_view host) {
  if (host == "::1" || host == "127.0.0.1" || host == "localhost") return true;
  return config::IsLoopbackIP(host);
}

std::string hostLiteral(std::string_view host) {
  // Pass the bare address: "::1" becomes "[::1]", but a host already in brackets would get a
  // second pair.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

std::string joinHostPort(std::string_view host, int port) {
  return hostLiteral(host) + ":" + std::to_string(port);
}

base::Status requireReadableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  // Opening a directory read-only succeeds on POSIX systems, so the open below would not catch
  // this case.
  if (S_ISDIR(st.st_mode)) return Errorf("{} is a directory", path);
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return PathError("open", path, errno);
  if (int err = file.Close(); err != 0) return PathError("close", path, err);
  return Status::OK();
}

base::Result<std::string> lookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) {
    TW_RETURN_IF_ERROR(ExecutableFile(file));
    return file;
  }
  const char* env = std::getenv("PATH");
  std::string_view path_list = env != nullptr ? env : "";
  size_t start = 0;
  // The test is <= so that an empty last entry still gets its turn. With "/bin:" the second pass
  // starts at 5, the size, and looks in "."; an unset or empty PATH also gives one pass over ".".
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string_view dir = path_list.substr(start, end - start);
    if (dir.empty()) dir = ".";  // an empty entry is the working directory
    std::string candidate = base::JoinPath(dir, file);
    // The first match wins; the reason a candidate failed is dropped, and the search goes on.
    if (ExecutableFile(candidate).ok()) return candidate;
    start = end + 1;
  }
  return Errorf("exec: {}: executable file not found in $PATH", base::Quote(file));
}

base::Status validateServeConfig(const config::Config& cfg) {
  const config::ProxyConfig& proxy = cfg.proxy;
  if (proxy.mode.empty()) return Status::OK();
  if (proxy.mode != "caddy") return Errorf("unsupported proxy mode {}", base::Quote(proxy.mode));
  if (cfg.public_url.empty()) return Errorf("managed caddy requires public_url");
  if (!isLoopbackHost(cfg.host)) {
    return Errorf("managed caddy requires a loopback backend host, got {}", base::Quote(cfg.host));
  }
  std::string bind_host = std::string(base::TrimSpace(proxy.bind_host));
  if (bind_host.empty()) bind_host = "127.0.0.1";
  if (!isLoopbackHost(bind_host) && proxy.allowed_subnets.empty()) {
    return Errorf("managed caddy non-loopback binds require at least one allowed_subnet");
  }
  if (base::Result<std::string> found = lookPath(proxy.bin); !found.ok()) {
    return Status::Wrap(found.status(), fmt::format("finding caddy binary {}", base::Quote(proxy.bin)));
  }
  base::Result<config::ParsedURL> u = config::ParseURL(cfg.public_url);
  if (!u.ok()) return Status::Wrap(u.status(), "parsing public url");
  // Every value below lands in the generated Caddyfile; refuse the ones that
  // would add directives or blocks of their own.
  TW_RETURN_IF_ERROR(checkCaddyToken("public_url", cfg.public_url));
  TW_RETURN_IF_ERROR(checkCaddyToken("bind_host", proxy.bind_host));
  for (const std::string& subnet : proxy.allowed_subnets) {
    TW_RETURN_IF_ERROR(checkCaddyToken("allowed_subnet", subnet));
  }
  // The TLS paths are checked as text before their files are touched, so a bad character is
  // reported even when the file does not exist.
  TW_RETURN_IF_ERROR(checkCaddyQuoted("tls_cert", proxy.tls_cert));
  TW_RETURN_IF_ERROR(checkCaddyQuoted("tls_key", proxy.tls_key));
  if (u->scheme == "http") {
    if (!proxy.tls_cert.empty() || !proxy.tls_key.empty()) {
      return Errorf("managed caddy HTTP mode must not set tls_cert or tls_key");
    }
    return Status::OK();
  }
  if (u->scheme == "https") {
    if (proxy.tls_cert.empty() || proxy.tls_key.empty()) {
      return Errorf("managed caddy HTTPS mode requires both tls_cert and tls_key");
    }
    if (Status st = requireReadableFile(proxy.tls_cert); !st.ok()) return Status::Wrap(st, "tls_cert");
    if (Status st = requireReadableFile(proxy.tls_key); !st.ok()) return Status::Wrap(st, "tls_key");
    return Status::OK();
  }
  return Errorf("managed caddy requires public_url to use http or https");
}

std::string browserURL(const config::Config& cfg) {
  if (!cfg.public_url.empty()) return cfg.public_url;
  std::string host = cfg.host;
  // A bind-all address is for listening, not a destination to show; "::" also becomes the IPv4
  // loopback address.
  if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  return "http://" + joinHostPort(host, cfg.port);
}

std::string withURLPort(const config::ParsedURL& u, std::string_view text, int port) {
  std::string host = u.Hostname();
  if (host.empty()) return std::string(text);
  std::string scheme = u.scheme;
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (IsDefaultPort(scheme, port)) return scheme + "://" + hostLiteral(host);
  return scheme + "://" + joinHostPort(host, port);
}

base::Result<RewrittenPublicURL> rewriteConfiguredPublicURLPort(const std::string& public_url,
                                                                const std::vector<std::string>& origins,
                                                                int requested, int actual) {
  RewrittenPublicURL out{public_url, origins, false};
  // Returns before parsing, so a malformed URL goes unreported when the port did not move.
  if (public_url.empty() || requested == actual) return out;
  TW_ASSIGN_OR_RETURN(config::ParsedURL u, config::ParseURL(public_url));
  if (u.Hostname().empty()) return Errorf("{} must include a host", base::Quote(public_url));
  std::string port_text = u.Port();
  bool matches;
  if (!port_text.empty()) {
    TW_ASSIGN_OR_RETURN(int port, Atoi(port_text));
    matches = port == requested;
  } else {
    matches = requested == SchemeDefaultPort(u.scheme);
  }
  if (!matches) return out;
  out.public_url = withURLPort(u, public_url, actual);
  bool replaced = false;
  for (std::string& origin : out.public_origins) {
    // Origins are compared as exact text, and each equal entry is replaced. The new URL is
    // appended only if none matched, so it is present either way.
    if (origin == public_url) {
      origin = out.public_url;
      replaced = true;
    }
  }
  if (!replaced) out.public_origins.push_back(out.public_url);
  out.changed = true;
  return out;
}

base::Result<int> publicURLPort(std::string_view public_url) {
  TW_ASSIGN_OR_RETURN(config::ParsedURL u, config::ParseURL(public_url));
  std::string port_text = u.Port();
  if (!port_text.empty()) return Atoi(port_text);
  return SchemeDefaultPort(u.scheme);
}

}  // namespace tarnwick::cmd

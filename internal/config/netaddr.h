// URL, query and network-address parsing for the configuration's public
// address, proxy subnets and PostgreSQL URL. The URL reader checks the
// scheme, authority, user information, host and port, path, query and
// fragment, and gives each rejection its own message ("missing protocol
// scheme", "invalid port ..."). Pure functions, safe from
// any thread.
#ifndef TARNWICK_INTERNAL_CONFIG_NETADDR_H_
#define TARNWICK_INTERNAL_CONFIG_NETADDR_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::config {

struct ParsedURL {
  std::string scheme;  // lower-cased
  std::string opaque;  // for "scheme:opaque" forms
  bool has_user = false;
  std::string host;           // host[:port], IPv6 in brackets
  std::string path;           // unescaped
  std::string raw_path_text;  // the path as written
  std::string raw_query;
  bool force_query = false;
  std::string fragment;  // unescaped
  bool has_fragment = false;

  // Host without port and brackets.
  std::string Hostname() const;
  // The port text after the host's colon, "" when none.
  std::string Port() const;
};

// Errors read "parse \"<text>\": <reason>".
base::Result<ParsedURL> ParseURL(std::string_view text);

// Query parameters in order of appearance; pairs with bad escapes dropped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);
// Sorted by key (stable for repeated keys), keys and values query-escaped.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params);

// Parses "addr/prefix" (IPv4 or IPv6) into its canonical network form
// ("192.168.1.5/24" -> "192.168.1.0/24"). Error: "invalid CIDR address: <text>".
base::Result<std::string> ParseCIDR(std::string_view text);

// True for an IPv4 address in 127.0.0.0/8, or IPv6 ::1 (also as an
// IPv4-mapped loopback address); false for anything that is not an address.
bool IsLoopbackIP(std::string_view text);

}  // namespace tarnwick::config

#endif  // TARNWICK_INTERNAL_CONFIG_NETADDR_H_

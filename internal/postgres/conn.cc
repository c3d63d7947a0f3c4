/*
 * Turns a connection string into a checked, pinged pool, with libpq's own parser deciding what the
 * string means. The host and TLS mode it yields, completed from the environment, drive both the
 * refusal and the warning about plaintext. Open checks the schema name and the TLS rule before it
 * creates the pool, then hands the pool a setup step for its connections and a function that masks
 * passwords in messages. That masking collects the password's possible spellings from the string
 * and replaces them only where the surrounding text marks them as a password.
 */
#include "internal/postgres/conn.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/config/netaddr.h"
#include "internal/postgres/libpq.h"

namespace tarnwick::postgres {

namespace {

constexpr std::chrono::seconds kPingLimit{10};

// The match is case-sensitive; a string with neither prefix is handled as the keyword form.
bool IsURLForm(std::string_view conn) {
  return conn.starts_with("postgres://") || conn.starts_with("postgresql://");
}

// Turns p%40ss into p@ss. A percent sign with fewer than two characters after it is copied
// unchanged.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      if (std::sscanf(std::string(s.substr(i + 1, 2)).c_str(), "%2x", &v) == 1) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Every form in which the string's password may show up.
std::set<std::string> Passwords(std::string_view conn) {
  std::set<std::string> out;
  if (IsURLForm(conn)) {
    std::string_view rest = conn.substr(conn.find("://") + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last @ ends the user information and the first colon inside it starts the password, so
    // both characters may occur in the password: u:a:b@host yields a:b.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        std::string_view pw = userinfo.substr(colon + 1);
        out.insert(std::string(pw));
        out.insert(PercentDecode(pw));
      }
    }
    // password=... in the query.
    static const RE2* const query_pw = new RE2(R"([?&]password=([^&#]*))");
    re2::StringPiece input(conn.data(), conn.size());
    std::string v;
    // Each match moves the input forward, so a repeated parameter contributes all its values, both
    // raw and decoded.
    while (RE2::FindAndConsume(&input, *query_pw, &v)) {
      out.insert(v);
      out.insert(PercentDecode(v));
    }
  } else {
    static const RE2* const kw_pw = new RE2(R"(password\s*=\s*('((?:[^'\\]|\\.)*)'|[^\s]+))");
    re2::StringPiece input(conn.data(), conn.size());
    std::string whole, quoted;
    while (RE2::FindAndConsume(&input, *kw_pw, &whole, &quoted)) {
      // A quoted value is stored with its quotes, because that is what follows the equals sign
      // when the string is echoed, and also without them, for an echo that shows only the inner
      // text. Backslash escapes stay as written.
      out.insert(whole);
      if (!quoted.empty()) out.insert(quoted);
    }
  }
  // An empty entry would match without moving RedactSecrets forward, and at a spot such as ":@"
  // its loop would never end.
  out.erase("");
  return out;
}

// Whether the `len` bytes at `at` in a message stand where a connection
// string puts its password, as libpq echoes pieces of the string back: the
// user information of a URL (":<pw>@"), the value of a "password=" keyword
// or query parameter, or a whole double-quoted token (the form in which
// libpq quotes a piece it could not parse). Elsewhere the same letters are
// the message's own words ("port", "support" for the password "p").
bool StandsAsPassword(std::string_view text, size_t at, size_t len) {
  const size_t end = at + len;
  // A NUL stands for the edge of the text, so a match at either end needs no separate bounds
  // check.
  const char before = at > 0 ? text[at - 1] : '\0';
  const char after = end < text.size() ? text[end] : '\0';
  if (before == ':' && after == '@') return true;
  if (before == '"' && after == '"') return true;
  // "password", optional spaces, "=", optional spaces, then the value.
  size_t p = at;
  while (p > 0 && text[p - 1] == ' ') --p;
  // From here the scan runs backwards from the value: over spaces to the equals sign, over spaces
  // again, then to the key itself.
  if (p == 0 || text[p - 1] != '=') return false;
  --p;
  while (p > 0 && text[p - 1] == ' ') --p;
  constexpr std::string_view kKey = "password";
  if (p < kKey.size() || text.substr(p - kKey.size(), kKey.size()) != kKey) return false;
  const size_t key_at = p - kKey.size();
  if (key_at == 0) return true;
  // The key must start the text or follow one of these separators; the tail of a longer word does
  // not count.
  const char lead = text[key_at - 1];
  return lead == ' ' || lead == '?' || lead == '&' || lead == '"' || lead == '\'' || lead == '\t' ||
         lead == '\n';
}

// A variable that is set but empty counts as unset.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

std::string RedactSecrets(std::string_view conn, std::string_view text) {
  // Longest first, so that a decoded form inside a longer raw one is caught whole.
  std::set<std::string> found = Passwords(conn);
  std::vector<std::string> pws(found.begin(), found.end());
  // The set is in alphabetical order, which would try a short password before a longer one that
  // begins with it and leave the rest of the longer one in the text.
  std::sort(pws.begin(), pws.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out;
  out.reserve(text.size());
  // After a hit the scan resumes behind the password, so replaced text is not examined again. With
  // the password p, "u:p@host port" becomes "u:xxxxx@host port".
  for (size_t i = 0; i < text.size();) {
    const std::string* hit = nullptr;
    for (const std::string& pw : pws) {
      if (text.substr(i).starts_with(pw) && StandsAsPassword(text, i, pw.size())) {
        hit = &pw;
        break;
      }
    }
    if (hit == nullptr) {
      out.push_back(text[i++]);
      continue;
    }
    out += "xxxxx";
    i += hit->size();
  }
  return out;
}

base::Result<ConnTarget> ParseConnString(std::string_view conn) {
  const base::Result<const LibPq*>& lib = LoadLibPq();
  if (!lib.ok()) return base::Status::Wrap(lib.status(), "parsing pg connection string");
  const LibPq& pq = **lib;
  char* err = nullptr;
  // libpq needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(conn);
  PQconninfoOption* opts = pq.PQconninfoParse(text.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err != nullptr ? err : "out of memory";
    // The message belongs to libpq and is released with its own function, after the copy above has
    // been made.
    if (err != nullptr) pq.PQfreemem(err);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return base::Status::Error("parsing pg connection string: " + RedactSecrets(conn, msg));
  }
  std::string host, hostaddr, sslmode;
  // The option array ends at a null keyword. An option the string does not mention has a null
  // value, because this parser fills in no defaults; the environment is therefore consulted below.
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view kw = o->keyword;
    if (kw == "host") host = o->val;
    if (kw == "hostaddr") hostaddr = o->val;
    if (kw == "sslmode") sslmode = o->val;
  }
  pq.PQconninfoFree(opts);
  // PGHOST applies only when the string gives neither host nor hostaddr. If it is unset too,
  // primary_host stays empty, which IsLoopback accepts as local.
  if (host.empty() && hostaddr.empty()) {
    if (const char* v = Env("PGHOST")) host = v;
  }
  if (sslmode.empty()) {
    if (const char* v = Env("PGSSLMODE")) sslmode = v;
  }
  // This is libpq's default. It may fall back to plaintext, so a remote host with no sslmode given
  // anywhere does not satisfy CheckSSL.
  if (sslmode.empty()) sslmode = "prefer";
  ConnTarget out;
  // host wins over hostaddr when both are given, and "db1,db2" yields db1.
  std::string_view list = !host.empty() ? host : hostaddr;
  out.primary_host = std::string(list.substr(0, list.find(',')));
  // Several hosts are fallbacks with the same sslmode, so one mode decides
  // every attempt: only these three never try plaintext.
  out.all_attempts_tls = sslmode == "require" || sslmode == "verify-ca" || sslmode == "verify-full";
  return out;
}

bool IsLoopback(std::string_view host) { return config::isLoopbackHost(host); }

base::Status CheckSSL(std::string_view conn) {
  TW_ASSIGN_OR_RETURN(ConnTarget t, ParseConnString(conn));
  if (IsLoopback(t.primary_host) || t.all_attempts_tls) return base::Status::OK();
  return base::Errorf(
      "remote host {} requires TLS; add ?sslmode=require to your URL, or set TARNWICK_PG_ALLOW_INSECURE=true "
      "to "
      "override",
      t.primary_host);
}

void WarnInsecureSSL(std::string_view conn) {
  base::Result<ConnTarget> t = ParseConnString(conn);
  // A string that does not parse is passed over silently here, so a caller that needs the error
  // has to parse first, as ValidateConfig does.
  if (!t.ok() || IsLoopback(t->primary_host) || t->all_attempts_tls) return;
  base::Logf(
      "warning: pg connection to {} permits plaintext; consider sslmode=require or verify-full for non-local "
      "hosts",
      t->primary_host);
}

base::Status ValidateConfig(std::string_view conn, bool allow_insecure) {
  if (!allow_insecure) return CheckSSL(conn);
  TW_RETURN_IF_ERROR(ParseConnString(conn));
  WarnInsecureSSL(conn);
  return base::Status::OK();
}

base::Result<std::string> QuoteIdentifier(std::string_view name) {
  if (name.empty()) return base::Status::Error("schema name must not be empty");
  static const RE2* const pattern = new RE2("^[a-zA-Z_][a-zA-Z0-9_]*$");
  if (!RE2::FullMatch(name, *pattern)) return base::Errorf("invalid schema name: {}", base::Quote(name));
  // The pattern admits no double quote, so the name needs no escaping. The quotes keep upper-case
  // letters, which PostgreSQL would otherwise fold to lower case.
  return "\"" + std::string(name) + "\"";
}

std::string RedactDSN(std::string_view conn) {
  if (!IsURLForm(conn)) {
    // The keyword form names its host as libpq reads it (host, else
    // hostaddr, else PGHOST): the first of a list is the one tried first.
    base::Result<ConnTarget> target = ParseConnString(conn);
    return target.ok() ? target->primary_host : "";
  }
  // The URL form is read without libpq, so the host can be named even when the library did not
  // load.
  base::Result<config::ParsedURL> u = config::ParseURL(conn);
  if (!u.ok()) return "";
  return u->Hostname();
}

base::Result<std::shared_ptr<Pool>> Open(std::string_view conn, std::string_view schema,
                                         bool allow_insecure) {
  if (conn.empty()) return base::Status::Error("postgres URL is required");
  base::Result<std::string> quoted = QuoteIdentifier(schema);
  if (!quoted.ok()) return base::Status::Wrap(quoted.status(), "invalid pg schema");
  if (allow_insecure) {
    WarnInsecureSSL(conn);
  } else {
    TW_RETURN_IF_ERROR(CheckSSL(conn));
  }
  const std::string search_path = *quoted;
  // The lambda owns its copy of the search path, since the pool may run it after Open has
  // returned. The false arguments make both settings last for the whole session rather than one
  // transaction.
  Pool::Setup setup = [search_path](Conn& c) -> base::Status {
    base::Status st =
        c.Exec("SELECT set_config('TimeZone', 'UTC', false), set_config('search_path', $1, false)",
               {Param::Text(search_path)});
    if (!st.ok()) return base::Status::Wrap(st, "setting connection params");
    TW_ASSIGN_OR_RETURN(Rows rows,
                        c.Query("SELECT current_setting('TimeZone'), current_setting('search_path')"));
    // The comparison is exact and includes the quotes that QuoteIdentifier added. A mismatch is an
    // error, so queries do not run against another schema or time zone.
    if (rows.size() != 1 || rows.Text(0, 0) != "UTC" || rows.Text(0, 1) != search_path) {
      return base::Errorf("setting connection params: session has TimeZone={} search_path={}",
                          rows.size() == 1 ? rows.Text(0, 0) : "?", rows.size() == 1 ? rows.Text(0, 1) : "?");
    }
    return base::Status::OK();
  };
  // The pool and its masking function outlive this call, while conn is only a view of the caller's
  // string.
  const std::string owned(conn);
  std::shared_ptr<Pool> pool = Pool::New(owned, PoolLimits{}, setup,
                                         [owned](std::string_view msg) { return RedactSecrets(owned, msg); });
  // The ping makes a bad host or login fail here rather than at the first query. The result of
  // closing is dropped so that the caller gets the ping's error, which names the host and has its
  // password masked.
  if (base::Status st = pool->Ping(base::Context::Background(), kPingLimit); !st.ok()) {
    (void)pool->Close();
    return base::Status::WrapWithText(
        st, fmt::format("pg ping (host={}): {}", RedactDSN(conn), RedactSecrets(conn, st.message())));
  }
  return pool;
}

}  // namespace tarnwick::postgres

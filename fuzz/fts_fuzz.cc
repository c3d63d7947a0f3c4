// Search input: the full-text query shaping run against a real index, LIKE
// escaping checked by SQLite itself, snippets and the literal prefix of a
// regular expression checked against RE2's own matches.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/base/context.h"
#include "internal/base/utf8.h"
#include "internal/db/db.h"
#include "internal/db/search.h"
#include "internal/db/sql/sqlite.h"

namespace {

void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

tarnwick::db::DB* Index() {
  static std::unique_ptr<tarnwick::db::DB> db = [] {
    auto opened = tarnwick::db::DB::Open(tarnwick::fuzz::ScratchDir() + "/index.db");
    if (!opened.ok()) Fail("open index", opened.status().message());
    return std::move(opened).value();
  }();
  return db.get();
}

tarnwick::db::sql::Conn& Side() {
  static tarnwick::db::sql::Conn conn = [] {
    auto c = tarnwick::db::sql::Conn::Open(tarnwick::fuzz::ScratchDir() + "/side.db", tarnwick::db::sql::ConnOptions{});
    if (!c.ok()) Fail("open side connection", c.status().message());
    return std::move(c).value();
  }();
  return conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tarnwick;
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  size_t nl = data.find('\n');
  std::string_view query = data.substr(0, nl);
  std::string_view text = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);

  // Whatever the client typed, the search answers or fails cleanly.
  db::SearchFilter f;
  f.query = db::PrepareFTSQuery(base::TrimSpace(query));
  f.limit = 10;
  if (!f.query.empty()) (void)Index()->Search(base::Context::Background(), f);

  // A LIKE pattern built from escaped text matches that text.
  if (query.find('\0') == std::string_view::npos) {
    std::string like = "%" + db::EscapeLike(query) + "%";
    auto hit = Side().QueryInt("SELECT ? LIKE ? ESCAPE '\\'", {db::sql::Value(std::string(query)), db::sql::Value(like)});
    if (hit.ok() && hit->value_or(0) != 1) Fail("escaped LIKE pattern misses its own text", query);
  }

  // Snippets stay inside the text and keep valid text valid.
  std::string_view rest = text;
  size_t start = fuzz::TakeNumber(&rest, 2);
  size_t end = start + fuzz::TakeNumber(&rest, 1);
  std::string snip = db::BuildSnippet(rest, start, end);
  if (snip.size() > rest.size()) Fail("snippet longer than its text", snip);
  if (base::ValidUtf8(rest) && !base::ValidUtf8(snip)) Fail("snippet cut a character", snip);
  (void)db::SubstringSnippet(text, query);

  // Every RE2 match of a pattern begins with its literal prefix.
  std::string prefix = db::RegexLiteralPrefix(query);
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(re2::StringPiece(query.data(), query.size()), opts);
  if (re.ok() && !prefix.empty()) {
    re2::StringPiece m;
    if (re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &m, 1) &&
        !std::string_view(m.data(), m.size()).starts_with(prefix)) {
      Fail("regex match without its literal prefix", query);
    }
  }
  return 0;
}

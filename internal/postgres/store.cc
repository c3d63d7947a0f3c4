/*
 * Opens the PostgreSQL-backed store and answers the cheap question of whether a session has
 * changed. New needs both the pool and a random cursor key before it hands a store out; the
 * destructor closes the pool through Close. The key may be replaced while other threads read it,
 * so both paths go through cursor_mu_, and CursorSecret returns a copy that outlives its lock.
 */
#include "internal/postgres/store.h"

#include <mutex>

#include "internal/base/crypto.h"
#include "internal/base/utf8.h"
#include "internal/postgres/conn.h"
#include "internal/postgres/timetext.h"

namespace tarnwick::postgres {

namespace {

constexpr size_t kCursorKeyBytes = 32;

}  // namespace

// Works on code points, not bytes: "ab" gives 97 * 31 + 98 = 3105, and empty text gives 0.
int64_t VersionHash(std::string_view text) {
  uint64_t v = 0;  // unsigned, so that the wrap-around is defined
  size_t i = 0;
  while (i < text.size()) {
    size_t n = 1;
    v = v * 31 + static_cast<uint64_t>(base::DecodeRune(text.substr(i), &n));
    i += n;
  }
  return static_cast<int64_t>(v);
}

base::Result<std::unique_ptr<Store>> Store::New(std::string_view url, std::string_view schema,
                                                bool allow_insecure) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Pool> pool, Open(url, schema, allow_insecure));
  std::unique_ptr<Store> s(new Store);
  s->pg_ = std::move(pool);
  // No command sets a key, so each process signs its cursors with its own.
  base::Result<std::string> key = base::RandomBytes(kCursorKeyBytes);
  if (!key.ok()) {
    (void)s->pg_->Close();
    return base::Status::Wrap(key.status(), "generating cursor key");
  }
  s->cursor_secret_ = std::move(key).value();
  return s;
}

Store::~Store() { (void)Close(); }

base::Status Store::Close() { return pg_ != nullptr ? pg_->Close() : base::Status::OK(); }

void Store::SetCursorSecret(std::string_view key) {
  std::unique_lock<std::shared_mutex> lock(cursor_mu_);
  cursor_secret_.assign(key.data(), key.size());
}

std::string Store::CursorSecret() const {
  std::shared_lock<std::shared_mutex> lock(cursor_mu_);
  return cursor_secret_;
}

db::SessionVersion Store::GetSessionVersion(std::string_view id) {
  base::Result<Rows> rows = pg_->Query(
      base::Context::Background(),
      "SELECT message_count, (EXTRACT(EPOCH FROM COALESCE(updated_at, created_at)) * 1000000)::bigint, "
      "COALESCE(updated_at, created_at) IS NULL FROM sessions WHERE id = $1 AND deleted_at IS NULL",
      {Param::Text(id)});
  // A failed query, no row and a row with neither time all give the same empty version, so a
  // caller cannot tell them apart.
  if (!rows.ok() || rows->size() == 0 || rows->Bool(0, 2)) return db::SessionVersion{};
  // The query yields whole microseconds; times 1000 makes nanoseconds.
  const timeutil::Time t = timeutil::Time::FromUnixNanos(rows->Int(0, 1) * 1000);
  return db::SessionVersion{rows->Int(0, 0), VersionHash(FormatISO8601(t)), true};
}

}  // namespace tarnwick::postgres

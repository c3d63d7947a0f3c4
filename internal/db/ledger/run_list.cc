// The run listing: newest first, keyset paging on (created_at, id) with one
// probe row beyond the page, and the signed run cursor.
//
// Cursor form: base64url({"s":"runs","c":created_at,"i":id}) "." base64url(
// HMAC-SHA-256 of those JSON bytes under the cursor secret), both unpadded.
// The scope "runs" keeps the session listing's cursors, signed with the same
// secret, out.
#include <algorithm>
#include <shared_mutex>

#include "internal/base/crypto.h"
#include "internal/base/json_writer.h"
#include "internal/db/db.h"
#include "internal/db/ledger/run_rows.h"
#include "internal/db/runs.h"
#include "internal/db/sql/pool.h"
#include "internal/parser/json/json_fields.h"

namespace tarnwick::db {

namespace {

constexpr int64_t kDefaultRunPageSize = 50;
constexpr int64_t kMaxRunPageSize = 500;
constexpr std::string_view kRunCursorScope = "runs";

// Keeps kErrInvalidCursor as the matchable cause while the text carries the detail. A caller can
// test with Is(kErrInvalidCursor) and still show, for example, "invalid cursor: run cursor
// signature mismatch".
base::Status RunCursorError(std::string_view detail) {
  return base::Status::WrapWithText(kErrInvalidCursor, fmt::format("invalid cursor: {}", detail));
}

// Go-style decoding into the three text fields: unknown keys are ignored,
// null leaves a field empty, any other non-text value is an error.
base::Result<RunCursor> ParseRunCursorJson(std::string_view json) {
  parser::JsonDoc doc;
  if (!doc.Parse(json)) return base::Status::Error("invalid character in run cursor payload");
  parser::JsonValue root = doc.Root();
  RunCursor c;
  // A payload of plain null is accepted here as an empty cursor. DecodeRunCursor then refuses it,
  // since an empty scope is not "runs".
  if (root.IsNull()) return c;
  if (!root.IsObject()) return base::Status::Error("cannot unmarshal run cursor payload: not an object");
  for (parser::JsonValue v : root.Children()) {
    std::string* field = nullptr;
    if (v.Key() == "s") field = &c.scope;
    if (v.Key() == "c") field = &c.created_at;
    if (v.Key() == "i") field = &c.id;
    if (field == nullptr || v.IsNull()) continue;
    if (!v.IsString()) return base::Errorf("cannot unmarshal run cursor field {}: not a string", v.Key());
    *field = std::string(v.Str());
  }
  return c;
}

}  // namespace

// The signature covers these exact bytes, so the key order s, c, i and the writer's escaping
// decide the cursor's text.
std::string RunLedger::EncodeRunCursor(std::string_view created_at, std::string_view id) {
  base::JsonWriter w;
  w.BeginObject();
  w.KV("s", kRunCursorScope);
  w.KV("c", created_at);
  w.KV("i", id);
  w.EndObject();
  const std::string payload = w.Take();
  const std::string secret = db_.CursorSecret();
  return base::Base64UrlEncode(payload) + "." + base::Base64UrlEncode(base::HmacSha256(secret, payload));
}

base::Result<RunCursor> RunLedger::DecodeRunCursor(std::string_view cursor) {
  // The base64url alphabet has no '.', so a cursor with exactly one dot splits in just one way.
  if (std::count(cursor.begin(), cursor.end(), '.') != 1) return RunCursorError("invalid run cursor format");
  const size_t dot = cursor.find('.');
  std::optional<std::string> payload = base::Base64UrlDecode(cursor.substr(0, dot));
  if (!payload) return RunCursorError("invalid run cursor payload: illegal base64 data");
  std::optional<std::string> sig = base::Base64UrlDecode(cursor.substr(dot + 1));
  if (!sig) return RunCursorError("invalid run cursor signature: illegal base64 data");
  const std::string secret = db_.CursorSecret();
  // ConstantTimeEqual takes the same time wherever the bytes differ.
  if (!base::ConstantTimeEqual(base::HmacSha256(secret, *payload), *sig)) {
    return RunCursorError("run cursor signature mismatch");
  }
  // The JSON is parsed only after the HMAC over the decoded bytes has matched, so the parser sees
  // nothing but payloads signed under the current secret.
  auto parsed = ParseRunCursorJson(*payload);
  if (!parsed.ok()) {
    return RunCursorError(fmt::format("invalid run cursor json: {}", parsed.status().message()));
  }
  // A cursor signed for another listing passes the HMAC and is stopped by its scope. Empty values
  // would break paging: no text is less than '', so an empty created_at would match no row.
  if (parsed->scope != kRunCursorScope || parsed->created_at.empty() || parsed->id.empty()) {
    return RunCursorError("invalid run cursor values");
  }
  return parsed;
}

// conds and args grow in step, one value for each '?', in the same order. Filter values are bound
// and never put into the SQL text; a new filter must add to both lists.
base::Result<RunPage> RunLedger::ListRuns(const RunFilter& filter) {
  std::vector<std::string> conds;
  std::vector<std::string> args;
  if (!filter.kind.empty()) {
    conds.emplace_back("kind = ?");
    args.push_back(filter.kind);
  }
  if (!filter.status.empty()) {
    conds.emplace_back("status = ?");
    args.push_back(filter.status);
  }
  if (!filter.agent_session_ref.empty()) {
    conds.emplace_back("agent_session_ref = ?");
    args.push_back(filter.agent_session_ref);
  }
  if (!filter.cursor.empty()) {
    TW_ASSIGN_OR_RETURN(RunCursor cur, DecodeRunCursor(filter.cursor));
    // Text comparison orders by time: every created_at has the fixed form.
    conds.emplace_back("(created_at < ? OR (created_at = ? AND id < ?))");
    // created_at fills two placeholders. After the row (10:00:00.123Z, "c"), the id half lets "b"
    // and "a" of the same millisecond through, and the first half lets the older rows through.
    args.push_back(cur.created_at);
    args.push_back(cur.created_at);
    args.push_back(cur.id);
  }
  std::string where;
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i > 0) where += " AND ";
    where += conds[i];
  }
  if (where.empty()) where = "1=1";
  int64_t page_size = filter.limit;
  // Zero and negative limits mean the default of 50; 501 is cut to 500.
  if (page_size < 1) page_size = kDefaultRunPageSize;
  if (page_size > kMaxRunPageSize) page_size = kMaxRunPageSize;

  auto lease = db_.AcquireReader(base::Context::Background());
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "list runs");
  auto stmt =
      lease->conn().Prepare(fmt::format("SELECT {} FROM runs WHERE {} ORDER BY created_at DESC, id DESC "
                                        "LIMIT ?",
                                        kRunColumns, where));
  if (!stmt.ok()) return base::Status::Wrap(stmt.status(), "list runs");
  base::Status st;
  // SQLite numbers parameters from 1, and the limit takes the place after the last argument. With
  // a kind and a cursor there are four arguments, so the limit is parameter 5.
  for (size_t i = 0; i < args.size() && st.ok(); ++i) st = stmt->Bind(static_cast<int>(i + 1), args[i]);
  if (st.ok()) st = stmt->Bind(static_cast<int>(args.size() + 1), page_size + 1);
  if (!st.ok()) return base::Status::Wrap(st, "list runs");
  RunPage page;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return base::Status::Wrap(row.status(), "list runs");
    if (!*row) break;
    Run run;
    st = ScanRunRow(*stmt, &run);
    if (!st.ok()) return base::Status::Wrap(st, "scan run");
    page.runs.push_back(std::move(run));
  }
  // A row beyond the page proves that more follow. It is dropped, and the cursor names the last
  // row kept, so the next page starts with the dropped one. With limit 2 and five rows, three are
  // read and two returned. If no extra row came, next_cursor stays empty.
  if (static_cast<int64_t>(page.runs.size()) > page_size) {
    page.runs.resize(static_cast<size_t>(page_size));
    page.next_cursor = EncodeRunCursor(page.runs.back().created_at, page.runs.back().id);
  }
  return page;
}

}  // namespace tarnwick::db

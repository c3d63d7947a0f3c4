// The tools' handlers: each turns its arguments into one store query, trims
// the rows for an agent's context window and writes the output record.
//
// The two search tools hide sessions active in the last ten minutes unless
// asked not to: the agent calling them is itself being recorded and would
// otherwise find its own conversation.
#include "internal/mcp/tools.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"
#include "internal/db/analytics_types.h"
#include "internal/db/search.h"
#include "internal/reports/report_table.h"

namespace tarnwick::mcp {

namespace {

using nlohmann::json;

// A newest-first read with no "from" starts here. The store reads downward from this ordinal, so
// it has to lie at or above the ordinals in use; a message with a higher ordinal would be left out
// of such a page.
constexpr int64_t kNewestOrdinal = 2147483647;
constexpr size_t kNameChars = 200;
constexpr size_t kOverviewChars = 500;
constexpr size_t kOverviewMessages = 3;
// The overview looks at this many of the newest messages for its conversation lines. When they are
// tool output or system messages throughout, it shows none, even if user messages lie further
// back.
constexpr int64_t kOverviewScan = 10;
// The longest query or pattern the two search tools take. The local index
// matches them with LIKE, and SQLite refuses a LIKE pattern over 50,000
// bytes ("LIKE or GLOB pattern too complex"); escaping "%", "_" and "\\"
// can double a text, so a bound of less than half that holds for all.
constexpr size_t kMaxSearchTextBytes = 20000;

// The error for a search text over kMaxSearchTextBytes; OK otherwise.
base::Status CheckSearchTextLength(std::string_view what, std::string_view text) {
  // The size is in bytes, not characters, and the bound is inclusive: 20000 bytes pass and 20001
  // are refused.
  if (text.size() <= kMaxSearchTextBytes) return base::Status();
  return base::Errorf("{} too long: {} bytes, at most {}", what, text.size(), kMaxSearchTextBytes);
}

// ---- argument reads (the arguments have passed the input check) ----

std::string Str(const json& args, const char* key) {
  // Absent, null and "" all read as the empty string, so a handler cannot tell them apart and
  // passes each to the store filter as "".
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Absence means false, so an argument read through here has to be named for the choice that is off
// by default, as "include_active" is.
bool Flag(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// An integer argument; nullopt when absent or null. The input check has
// held it to the int64 range (an integral double included), so it converts
// exactly.
std::optional<int64_t> Int(const json& args, const char* key) {
  // The optional keeps an explicit 0 apart from an absent argument, which GetMessages needs:
  // "from" 0 and no "from" start a newest-first page at opposite ends.
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  // Reached by an integral double such as 5.0. A cast from a double outside the int64 range is
  // undefined behaviour in C++, so this line depends on Validate having run first.
  return static_cast<int64_t>(it->get<double>());
}

// `value` when within [1, max], else `def`.
int64_t InRange(std::optional<int64_t> value, int64_t max, int64_t def) {
  // A value out of range falls back to the default and is not clamped: with max 30 and def 10, a
  // limit of 31 gives 10, not 30.
  return value && *value >= 1 && *value <= max ? *value : def;
}

std::vector<std::string> StrList(const json& args, const char* key) {
  std::vector<std::string> out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  // get<std::string>() throws on an element that is not a string; the input check in Toolset::Call
  // refuses such a list before the handler runs.
  for (const json& v : *it) out.push_back(v.get<std::string>());
  return out;
}

// The bound counts characters, so a multi-byte one is not split: 250 "é" cut to 200 leave 400
// bytes. The result owns its bytes, unlike the views the message handlers keep.
std::string Cut(std::string_view s, size_t max_chars) {
  return std::string(base::TruncateRunes(s, max_chars));
}

// Writes key: value unless the value is empty.
void OmitEmpty(base::JsonWriter& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.KV(key, value);
}
// Readers of the record must take a missing count as zero.
void OmitZero(base::JsonWriter& w, std::string_view key, int64_t value) {
  if (value != 0) w.KV(key, value);
}

// The activity time of sessions, each loaded at most once per call.
class ActivityCache {
 public:
  // Holds a pointer and a reference, so the cache must not outlive the store or the context. The
  // handlers create it as a local, which also keeps one call's activity times from going stale in
  // the next.
  ActivityCache(db::Store* store, const base::Context& ctx) : store_(store), ctx_(ctx) {}

  // The session's ended-at, else started-at, else creation time; nullopt
  // when the session is unknown or fails to load (neither is remembered).
  std::optional<std::string> Lookup(const std::string& session_id) {
    // Several hits of one page can belong to the same session; after the first load the others are
    // answered from the map.
    if (auto it = cache_.find(session_id); it != cache_.end()) return it->second;
    // A load error is not reported. The caller gets nullopt and picks its own fallback, so one
    // unreadable session does not fail the whole search.
    base::Result<std::optional<db::Session>> s = store_->GetSession(ctx_, session_id);
    if (!s.ok() || !s->has_value()) return std::nullopt;
    const db::Session& session = **s;
    std::string t = session.created_at;
    // An end or start time stored as an empty string counts as absent; otherwise it would hide the
    // next candidate and the session would never look active.
    if (session.ended_at && !session.ended_at->empty()) {
      t = *session.ended_at;
    } else if (session.started_at && !session.started_at->empty()) {
      t = *session.started_at;
    }
    cache_.emplace(session_id, t);
    return t;
  }

 private:
  db::Store* store_;
  const base::Context& ctx_;
  std::map<std::string, std::string> cache_;
};

// Writes one complete object, so the writer must stand where a value may follow: inside the
// "sessions" array or right after the "session" key. The name falls back to the first message when
// the display name is absent or empty.
void WriteSessionRow(base::JsonWriter& w, const db::Session& s) {
  std::string name =
      s.display_name && !s.display_name->empty() ? *s.display_name : s.first_message.value_or("");
  w.BeginObject();
  w.KV("session_id", s.id);
  OmitEmpty(w, "project", s.project);
  OmitEmpty(w, "machine", s.machine);
  w.KV("agent", s.agent);
  w.KV("name", Cut(name, kNameChars));
  // Both times are written even when empty, so the row has these keys in any case; project,
  // machine, token count and termination status are dropped instead.
  w.KV("started_at", s.started_at.value_or(""));
  w.KV("ended_at", s.ended_at.value_or(""));
  w.KV("message_count", s.message_count);
  w.KV("user_message_count", s.user_message_count);
  OmitZero(w, "output_tokens", s.total_output_tokens);
  OmitEmpty(w, "termination_status", s.termination_status.value_or(""));
  w.EndObject();
}

// Hiding active sessions happens after the store has cut its page. A page may thus hold fewer rows
// than the limit, or none, while more hits follow; "excluded_active" and "next_cursor" tell the
// agent so.
base::Result<std::string> SearchSessions(const Toolset& t, const base::Context& ctx, const json& args) {
  db::SearchFilter filter;
  const std::string query = Str(args, "query");
  // Measured on the text as typed, before PrepareFTSQuery rewrites it, so the length in the error
  // is the one the agent sent.
  TW_RETURN_IF_ERROR(CheckSearchTextLength("query", query));
  filter.query = db::PrepareFTSQuery(query);
  filter.project = Str(args, "project");
  filter.sort = Str(args, "sort");
  filter.cursor = Int(args, "cursor").value_or(0);
  filter.limit = InRange(Int(args, "limit"), 30, 10);
  base::Result<db::SearchPage> page = t.store()->Search(ctx, filter);
  if (!page.ok()) return page.status();
  const bool include_active = Flag(args, "include_active");
  // Read once, so that every row of the page is judged against the same instant.
  const timeutil::Time now = t.Now();
  ActivityCache activity(t.store(), ctx);
  int64_t excluded = 0;
  base::JsonWriter w;
  w.BeginObject().Key("results").BeginArray();
  for (const db::SearchResult& r : page->results) {
    if (!include_active) {
      // The hit's own end time spares a session load. Only a hit without one goes to the cache,
      // and if that finds nothing the empty text counts as not active, so the hit stays visible.
      std::string when = r.session_ended_at;
      if (when.empty()) when = activity.Lookup(r.session_id).value_or("");
      if (IsActiveSince(when, now)) {
        ++excluded;
        continue;
      }
    }
    w.BeginObject();
    w.KV("session_id", r.session_id);
    OmitEmpty(w, "project", r.project);
    w.KV("agent", r.agent);
    w.KV("name", Cut(r.name, kNameChars));
    w.KV("ended_at", r.session_ended_at);
    w.KV("snippet", r.snippet);
    w.KV("match_ordinal", r.ordinal);
    w.EndObject();
  }
  w.EndArray();
  // Tests the store's rows, not the rows written: a page whose hits were all hidden must still
  // hand out the cursor, or the agent would stop before the older hits.
  if (page->next_cursor > 0 && !page->results.empty()) w.KV("next_cursor", page->next_cursor);
  OmitZero(w, "excluded_active", excluded);
  OmitEmpty(w, "notice", page->notice);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> ListSessions(const Toolset& t, const base::Context& ctx, const json& args) {
  db::SessionFilter filter;
  filter.project = Str(args, "project");
  filter.agent = Str(args, "agent");
  filter.machine = Str(args, "machine");
  filter.date_from = Str(args, "date_from");
  filter.date_to = Str(args, "date_to");
  filter.active_since = Str(args, "active_since");
  // The arguments say include and this filter says exclude, hence the negation: an absent flag
  // reads as false and leaves such sessions out. SearchContent's filter says include and takes the
  // flags as they are.
  filter.exclude_one_shot = !Flag(args, "include_one_shot");
  filter.exclude_automated = !Flag(args, "include_automated");
  filter.cursor = Str(args, "cursor");
  filter.limit = InRange(Int(args, "limit"), 100, 20);
  base::Result<db::SessionPage> page = t.store()->ListSessions(ctx, filter);
  if (!page.ok()) return page.status();
  base::JsonWriter w;
  w.BeginObject().Key("sessions").BeginArray();
  for (const db::Session& s : page->sessions) WriteSessionRow(w, s);
  w.EndArray();
  // The store's count, not the number of rows in this page: two sessions listed with limit 1 give
  // a total of 2.
  w.KV("total", page->total);
  OmitEmpty(w, "next_cursor", page->next_cursor);
  w.EndObject();
  return w.Take();
}

// Loads the session first, so an unknown id ends in an error and not in an empty overview, then
// picks the newest conversation messages out of one short descending read.
base::Result<std::string> SessionOverview(const Toolset& t, const base::Context& ctx, const json& args) {
  const std::string id = Str(args, "session_id");
  base::Result<std::optional<db::Session>> session = t.store()->GetSession(ctx, id);
  if (!session.ok()) return session.status();
  if (!session->has_value()) return base::Errorf("session not found: {}", id);
  base::Result<std::vector<db::Message>> messages =
      t.store()->GetMessages(ctx, id, kNewestOrdinal, kOverviewScan, /*ascending=*/false);
  if (!messages.ok()) return messages.status();
  // Pointers into `messages`, which must stay alive and unchanged until the record is written.
  std::vector<const db::Message*> last;
  // Rows come newest first. With 11 a tool message and 9 a system one, the loop keeps 10, 8 and 7
  // and stops; the reversal below makes that 7, 8, 10, the order of reading.
  for (const db::Message& m : *messages) {
    if (last.size() == kOverviewMessages) break;
    if (m.is_system || (m.role != "user" && m.role != "assistant")) continue;
    last.push_back(&m);
  }
  std::reverse(last.begin(), last.end());
  const db::Session& s = **session;
  base::JsonWriter w;
  w.BeginObject().Key("session");
  WriteSessionRow(w, s);
  w.KV("is_automated", s.is_automated);
  w.KV("first_message", s.first_message.value_or(""));
  w.Key("last_messages");
  // No conversation message among those scanned gives null here, not an empty array.
  if (last.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const db::Message* m : last) {
      std::string_view content = base::TruncateRunes(m->content, kOverviewChars);
      w.BeginObject().KV("ordinal", m->ordinal).KV("role", m->role).KV("content", content);
      // Truncation only shortens the view, so fewer bytes than the original mean that something
      // was cut.
      if (content.size() < m->content.size()) w.KV("truncated", true);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

base::Result<std::string> GetMessages(const Toolset& t, const base::Context& ctx, const json& args) {
  const std::string id = Str(args, "session_id");
  // Only the exact text "desc" reverses the order; "DESC" or an absent direction reads oldest
  // first.
  const bool newest_first = Str(args, "direction") == "desc";
  const std::optional<int64_t> from = Int(args, "from");
  const int64_t start = from ? *from : (newest_first ? kNewestOrdinal : 0);
  const int64_t limit = InRange(Int(args, "limit"), 100, 20);
  // InRange yields at least 1, so the cast to the unsigned type cannot wrap a negative argument
  // into a huge cap.
  const size_t cap = static_cast<size_t>(InRange(Int(args, "max_chars_per_message"), 20000, 2000));
  const std::vector<std::string> roles = StrList(args, "roles");
  base::Result<std::vector<db::Message>> messages =
      t.store()->GetMessages(ctx, id, start, limit, !newest_first);
  if (!messages.ok()) return messages.status();
  // No messages may mean no such session: say so, as the overview does.
  if (messages->empty()) {
    base::Result<std::optional<db::Session>> session = t.store()->GetSession(ctx, id);
    if (!session.ok()) return session.status();
    if (!session->has_value()) return base::Errorf("session not found: {}", id);
  }
  // Counts the rows of this page that are dropped below. The limit applies before this filter, so
  // a page of 20 with 15 tool messages shows 5 and reports 15.
  int64_t filtered = 0;
  base::JsonWriter w;
  w.BeginObject().Key("messages").BeginArray();
  for (const db::Message& m : *messages) {
    bool keep = !m.is_system;
    // A given role list replaces the user/assistant default and is compared by exact case.
    // Messages flagged as system are out before either test, even if their role is listed.
    if (keep && !roles.empty()) {
      keep = std::find(roles.begin(), roles.end(), m.role) != roles.end();
    } else if (keep) {
      keep = m.role == "user" || m.role == "assistant";
    }
    if (!keep) {
      ++filtered;
      continue;
    }
    std::string_view content = base::TruncateRunes(m.content, cap);
    const bool truncated = content.size() < m.content.size();
    w.BeginObject().KV("ordinal", m.ordinal).KV("role", m.role).KV("content", content);
    OmitEmpty(w, "timestamp", m.timestamp);
    OmitEmpty(w, "model", m.model);
    if (m.has_tool_use) w.KV("has_tool_use", true);
    if (truncated) {
      // The length is in bytes while the cap counts characters: 2500 "ü" give 5000. A message
      // without a positive stored length falls back to the size of its text.
      w.KV("full_length", m.content_length > 0 ? m.content_length : static_cast<int64_t>(m.content.size()));
      w.KV("truncated", true);
    }
    w.EndObject();
  }
  w.EndArray();
  OmitZero(w, "filtered", filtered);
  // A full page suggests that more follow. Fetched rows are counted, not kept ones, so filtering
  // cannot end the paging early. A conversation that ends exactly at the limit still gets
  // "next_from", and the next call returns an empty page.
  if (!messages->empty() && static_cast<int64_t>(messages->size()) == limit) {
    const int64_t next = messages->back().ordinal + (newest_first ? -1 : 1);
    // Ordinal 0 is a real message: a page that stops at ordinal 1 going
    // newest first still says where to go on, even though the number is 0.
    if (next >= 0) w.KV("next_from", next);
  }
  w.EndObject();
  return w.Take();
}

base::Result<std::string> SearchContent(const Toolset& t, const base::Context& ctx, const json& args) {
  db::ContentSearchFilter filter;
  // The pattern goes to the store as typed, without PrepareFTSQuery, because this search reads it
  // literally or as a regular expression according to the mode.
  filter.pattern = Str(args, "pattern");
  TW_RETURN_IF_ERROR(CheckSearchTextLength("pattern", filter.pattern));
  filter.mode = Str(args, "mode");
  filter.sources = StrList(args, "sources");
  filter.project = Str(args, "project");
  filter.date_from = Str(args, "date_from");
  filter.date_to = Str(args, "date_to");
  filter.include_one_shot = Flag(args, "include_one_shot");
  filter.include_automated = Flag(args, "include_automated");
  filter.limit = InRange(Int(args, "limit"), 500, 50);
  filter.cursor = Int(args, "cursor").value_or(0);
  base::Result<db::ContentSearchPage> page = t.store()->SearchContent(ctx, filter);
  if (!page.ok()) return page.status();
  const bool include_active = Flag(args, "include_active");
  const timeutil::Time now = t.Now();
  ActivityCache activity(t.store(), ctx);
  int64_t excluded = 0;
  base::JsonWriter w;
  w.BeginObject().Key("matches").BeginArray();
  for (const db::ContentMatch& m : page->matches) {
    // A match carries no session end time, so its session is looked up. If that fails, the match's
    // own timestamp decides whether it is recent.
    if (!include_active && IsActiveSince(activity.Lookup(m.session_id).value_or(m.timestamp), now)) {
      ++excluded;
      continue;
    }
    w.BeginObject();
    w.KV("session_id", m.session_id);
    OmitEmpty(w, "project", m.project);
    w.KV("agent", m.agent);
    w.KV("location", m.location);
    OmitEmpty(w, "role", m.role);
    w.KV("ordinal", m.ordinal);
    w.KV("timestamp", m.timestamp);
    w.KV("snippet", m.snippet);
    w.EndObject();
  }
  w.EndArray();
  // As in SearchSessions, this depends on the matches fetched, so a page hidden in full still
  // leads on to the next.
  if (page->next_cursor > 0 && !page->matches.empty()) w.KV("next_cursor", page->next_cursor);
  OmitZero(w, "excluded_active", excluded);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> UsageSummary(const Toolset& t, const base::Context& ctx, const json& args) {
  // The range and scope as given; the machine's zone, no exclusions and no breakdowns.
  db::UsageFilter filter;
  filter.from = Str(args, "from");
  filter.to = Str(args, "to");
  filter.project = Str(args, "project");
  filter.agent = Str(args, "agent");
  base::Result<db::DailyUsageResult> result = reports::Run(reports::kDailyUsage, *t.store(), ctx, filter);
  if (!result.ok()) return result.status();
  base::JsonWriter w;
  // The report's own writer shapes this record; the handler adds no field and trims nothing.
  db::WriteJson(w, *result);
  return w.Take();
}

using Handler = base::Result<std::string> (*)(const Toolset&, const base::Context&, const json&);

// The names must agree with those in ToolSpecs: Call needs both a spec and a handler, and answers
// "unknown tool" when either is missing.
Handler HandlerOf(std::string_view name) {
  static const std::pair<std::string_view, Handler> kHandlers[] = {
      {"search_sessions", SearchSessions},       {"list_sessions", ListSessions},
      {"get_session_overview", SessionOverview}, {"get_messages", GetMessages},
      {"search_content", SearchContent},         {"get_usage_summary", UsageSummary},
  };
  for (const auto& [n, h] : kHandlers) {
    if (n == name) return h;
  }
  return nullptr;
}

}  // namespace

bool IsActiveSince(std::string_view text, timeutil::Time now) {
  if (text.empty()) return false;
  timeutil::Time t = timeutil::ParseRFC3339(text);
  // An unreadable text parses to the zero time. The early return keeps it from being measured as a
  // date.
  if (t.IsZero()) return false;
  // A strict comparison: exactly ten minutes is no longer active. A future time gives a negative
  // difference and so counts as active.
  return now.Sub(t) < kActiveWindowNanos;
}

Toolset::Toolset(db::Store* store, Clock clock) : store_(store), clock_(std::move(clock)) {}

// Calls may run on several threads, so a clock passed in must allow concurrent use.
timeutil::Time Toolset::Now() const { return clock_ ? clock_() : timeutil::Time::Now(); }

// The checks come first because the handlers' argument readers rely on them for types and integer
// range. Each failure, from an unknown name to a store error, comes back as a result with is_error
// set and not as an exception or a status.
ToolResult Toolset::Call(const base::Context& ctx, std::string_view name, const json& args,
                         const NumberTexts* too_large) const {
  const ToolSpec* tool = FindTool(name);
  Handler handler = HandlerOf(name);
  if (tool == nullptr || handler == nullptr) return {true, "unknown tool \"" + std::string(name) + "\""};
  if (std::string why = Validate(*tool->input, args, too_large); !why.empty()) {
    return {true, "invalid arguments for tool \"" + std::string(name) + "\": " + why};
  }
  base::Result<std::string> out = handler(*this, ctx, args);
  if (!out.ok()) return {true, out.status().message()};
  return {false, std::move(out).value()};
}

}  // namespace tarnwick::mcp

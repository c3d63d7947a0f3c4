// Where the time of one session's tool calls went: per call, per turn and
// per category, measured from result events where they exist and
// estimated from message boundaries otherwise.
#include <algorithm>
#include <map>
#include <set>

#include "internal/base/utf8.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/parser/json/jsonl.h"
#include "simdjson.h"

namespace tarnwick::db {

namespace {

// Applies to the measured and the estimated list separately, so a session can report up to twenty
// slow calls.
constexpr size_t kSlowestLimit = 10;
// Counted in characters, not bytes; the ellipsis of a shortened preview comes on top.
constexpr size_t kPreviewRunes = 100;

// The instant of a stored time text, or nullopt when it does not parse.
std::optional<timeutil::Time> parseTimingTimestamp(std::string_view text) {
  if (text.empty()) return std::nullopt;
  timeutil::Time t = parser::ParseTimestamp(text);
  // The parser reports failure as the zero time, which would otherwise enter the differences as a
  // real and very early instant.
  if (t.IsZero()) return std::nullopt;
  return t;
}

// Whole milliseconds from `a` to `b` when b is later by at least 1 ms.
std::optional<int64_t> Millis(timeutil::Time a, timeutil::Time b) {
  // The difference is in nanoseconds and the division drops the rest: 2.9 ms gives 2, while 0.9 ms
  // gives 0 and therefore no duration, as does a negative difference.
  int64_t ms = b.Sub(a) / 1000000;
  if (ms < 1) return std::nullopt;
  return ms;
}

// Gives nothing when either text is empty or does not parse, so a caller needs no check of its
// own.
std::optional<int64_t> durationBetween(std::string_view start, std::string_view end) {
  auto a = parseTimingTimestamp(start);
  auto b = parseTimingTimestamp(end);
  if (!a || !b) return std::nullopt;
  return Millis(*a, *b);
}

// Finds the latest end by comparing instants, since texts with different zones or precision do not
// sort by time. It returns the stored text unchanged, the first one among equal instants, and an
// empty string when no end parses.
std::string turnEnd(const std::vector<ToolTiming>& calls) {
  std::optional<timeutil::Time> best;
  std::string out;
  for (const auto& c : calls) {
    auto t = parseTimingTimestamp(c.ended_at);
    if (t && (!best || t->Sub(*best) > 0)) {
      best = t;
      out = c.ended_at;
    }
  }
  return out;
}

// The sources running and unavailable are neither measured nor estimated; BuildSessionTiming
// counts them as unmeasured.
bool IsEstimated(const TimingSource& s) { return s == "next_message" || s == "session_end"; }

// Takes the list by value, so sorting leaves the caller's data alone. The sort is stable: calls of
// equal length stay in call order, and the cut at ten is the same on every run.
std::vector<ToolTiming> Slowest(std::vector<ToolTiming> list) {
  std::stable_sort(list.begin(), list.end(), [](const ToolTiming& a, const ToolTiming& b) {
    return a.duration_ms.value_or(0) > b.duration_ms.value_or(0);
  });
  if (list.size() > kSlowestLimit) list.resize(kSlowestLimit);
  return list;
}

// Empty texts and a missing duration are left out, not written as null. A parallel call with an
// estimated source has no duration_ms, so a reader must not infer the duration from timing_source.
void WriteToolTiming(base::JsonWriter& w, const ToolTiming& c) {
  w.BeginObject().KV("ordinal", c.ordinal);
  if (!c.tool_use_id.empty()) w.KV("tool_use_id", c.tool_use_id);
  w.KV("tool_name", c.tool_name).KV("category", c.category);
  if (!c.started_at.empty()) w.KV("started_at", c.started_at);
  if (!c.ended_at.empty()) w.KV("ended_at", c.ended_at);
  if (c.duration_ms) w.KV("duration_ms", *c.duration_ms);
  w.KV("result_count", c.result_count);
  if (!c.subagent_session_id.empty()) w.KV("subagent_session_id", c.subagent_session_id);
  w.KV("timing_source", c.timing_source);
  if (!c.input_preview.empty()) w.KV("input_preview", c.input_preview);
  w.KV("is_parallel", c.is_parallel).EndObject();
}

void WriteToolList(base::JsonWriter& w, std::string_view key, const std::optional<std::vector<ToolTiming>>& l) {
  w.Key(key);
  // An unset list becomes null and an empty one becomes [], which a reader can tell apart.
  if (!l) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& c : *l) WriteToolTiming(w, c);
  w.EndArray();
}

}  // namespace

// Picks one telling field from a call's input. Empty input, invalid JSON and JSON that is not an
// object all give an empty preview, never an error, so one odd call cannot spoil the session's
// report.
std::string makeInputPreview(std::string_view category, std::string_view tool_name,
                             std::string_view input_json) {
  if (input_json.empty()) return "";
  // The parser owns the parsed document and the views taken from it, so it must outlive them; the
  // chosen text is copied into value for the return.
  simdjson::dom::parser p;
  simdjson::dom::element doc;
  if (p.parse(input_json.data(), input_json.size()).get(doc) != simdjson::SUCCESS) return "";
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return "";
  std::string kind(category);
  // A general category says nothing about the input's fields, so the tool's name decides: category
  // Other with tool Grep looks for pattern, then query.
  if (kind.empty() || kind == "Other" || kind == "Tool") kind = std::string(tool_name);
  // The order is the order of preference, as the loop below stops at the first match.
  std::vector<std::string_view> keys;
  if (kind == "Bash") {
    keys = {"command", "cmd"};
  } else if (kind == "Edit") {
    keys = {"file_path", "path", "filePath", "file"};
  } else if (kind == "Glob") {
    keys = {"pattern", "path"};
  } else if (kind == "Grep") {
    keys = {"pattern", "query"};
  } else if (kind == "Read") {
    keys = {"file_path", "path"};
  } else if (kind == "Write") {
    keys = {"file_path", "path", "file"};
  } else if (kind == "Skill" || kind == "skill") {
    keys = {"skill", "name"};
  } else {
    keys = {"file_path", "path", "pattern", "command", "cmd"};
  }
  std::string value;
  for (std::string_view k : keys) {
    std::string_view v;
    // Fields that are missing, empty or not strings are passed over: {"command":"","cmd":"ls"}
    // gives ls.
    if (obj.at_key(k).get_string().get(v) == simdjson::SUCCESS && !v.empty()) {
      value = std::string(v);
      break;
    }
  }
  if (value.empty()) return "";
  // Only the first line of a command is shown. A command that starts with a line break therefore
  // gives an empty preview.
  if (kind == "Bash") {
    size_t nl = value.find('\n');
    if (nl != std::string::npos) value.resize(nl);
  }
  // A text of exactly 100 characters stays whole; one of 101 becomes its first 100 and an
  // ellipsis. Cutting by characters never splits a multibyte one.
  if (base::RuneCount(value) > kPreviewRunes) return std::string(base::TruncateRunes(value, kPreviewRunes)) + "\u2026";
  return value;
}

// Works from its arguments alone, without the database. A first pass counts the calls of each
// turn, a second times each call and adds it to the totals, then each turn is closed from its
// calls, and last the categories are sorted and the quality is set. The calls of a turn and the
// ties in the sorted lists keep the order of rows.
SessionTiming BuildSessionTiming(const std::string& session_id, const std::string& started_at,
                                 bool has_started_at, const std::string& ended_at, bool has_ended_at,
                                 int64_t message_count, const std::vector<TimingToolRow>& rows) {
  SessionTiming t;
  t.session_id = session_id;
  t.message_count = message_count;
  t.tool_call_count = static_cast<int64_t>(rows.size());
  t.timing_quality = "unavailable";
  std::vector<ToolTiming> measured, estimated;
  std::vector<CategoryTiming> categories;
  // Finds or adds the entry for a name, with the empty name filed under Other. The reference
  // points into a vector that a later call may enlarge, so it must be used up before category is
  // called again.
  auto category = [&](const std::string& name) -> CategoryTiming& {
    std::string key = name.empty() ? "Other" : name;
    for (auto& c : categories) {
      if (c.category == key) return c;
    }
    categories.push_back(CategoryTiming{.category = key});
    return categories.back();
  };

  std::optional<timeutil::Time> session_start, session_end;
  if (has_started_at && !started_at.empty()) {
    t.started_at = started_at;
    session_start = parseTimingTimestamp(started_at);
  }
  // An absent start counts as a missing timestamp just like one that does not parse. For the end
  // below only the unreadable one counts, because an absent end means that the session is still
  // running.
  if (!session_start) ++t.missing_timestamp_count;
  if (has_ended_at && !ended_at.empty()) {
    t.ended_at = ended_at;
    session_end = parseTimingTimestamp(ended_at);
    if (!session_end) ++t.missing_timestamp_count;
  } else {
    t.is_running = true;
  }
  if (session_start && session_end) {
    if (auto d = Millis(*session_start, *session_end)) t.duration_ms = *d;
  }

  // Counted ahead of the main loop, since the first call of a turn must already know whether
  // others run beside it.
  std::map<int64_t, int64_t> calls_per_turn;
  for (const auto& r : rows) ++calls_per_turn[r.ordinal];
  // Keyed by ordinal, so the turns come out in ascending order whatever the order of rows.
  std::map<int64_t, TurnTiming> turns;
  // A set, because the calls of a turn share its start: three calls in a turn without a start add
  // one missing timestamp, not three.
  std::set<int64_t> missing_start_turns;
  std::set<std::string> subagents;

  for (const auto& r : rows) {
    // Only the first row of a turn fills in its message id and start; later rows find the entry
    // and just add their call.
    auto [it, opened] = turns.try_emplace(r.ordinal);
    TurnTiming& turn = it->second;
    if (opened) {
      turn.ordinal = r.ordinal;
      turn.message_id = r.message_id;
      turn.started_at = r.started_at;
      turn.timing_source = "unavailable";
    }
    bool single = calls_per_turn[r.ordinal] == 1;
    auto start = parseTimingTimestamp(r.started_at);
    if (!start) missing_start_turns.insert(r.ordinal);

    ToolTiming c;
    c.ordinal = r.ordinal;
    c.tool_use_id = r.tool_use_id;
    c.tool_name = r.tool_name;
    c.category = r.category;
    c.started_at = r.started_at;
    c.ended_at = r.ended_at;
    c.result_count = r.result_count;
    c.subagent_session_id = r.subagent_session_id;
    c.timing_source = "unavailable";
    c.is_parallel = !single;

    auto end = parseTimingTimestamp(r.ended_at);
    // The sources are tried from best to worst, starting with the result's own time. An end that
    // is unreadable, not after the start, or without a usable start counts as missing. A gap of,
    // say, 0.5 ms is in order, so it is not counted, but it gives no duration and the next source
    // is tried.
    if (start && end && end->Sub(*start) > 0) {
      if (auto d = Millis(*start, *end)) {
        c.duration_ms = d;
        c.timing_source = "result_event";
      }
    } else if (!r.ended_at.empty()) {
      ++t.missing_timestamp_count;
    }
    if (!c.duration_ms && start) {
      auto next = parseTimingTimestamp(r.next_message_at);
      if (next && next->Sub(*start) > 0) {
        if (auto d = Millis(*start, *next)) {
          c.timing_source = "next_message";
          c.ended_at = r.next_message_at;
          // Parallel calls share the gap to the next message and it cannot be divided among them.
          // With three calls and 6 s to the next message, each gets this source and end but no
          // duration; the turn as a whole gets the 6,000 ms.
          if (single) c.duration_ms = d;
        }
      } else if (!r.next_message_at.empty()) {
        ++t.missing_timestamp_count;
      }
    }
    // The check of the source keeps a parallel call that already has its end from the next message
    // from being moved to the end of the session.
    if (!c.duration_ms && c.timing_source == "unavailable" && start && session_end) {
      if (auto d = Millis(*start, *session_end)) {
        c.timing_source = "session_end";
        c.ended_at = ended_at;
        if (single) c.duration_ms = d;
      }
    }
    if (!c.duration_ms && c.timing_source == "unavailable" && t.is_running) c.timing_source = "running";
    c.input_preview = makeInputPreview(r.category, r.tool_name, r.input_json);

    t.missing_timestamp_count += r.missing_result_timestamp_count;
    CategoryTiming& cat = category(r.category);
    ++cat.call_count;
    // This source is set only together with a duration, which is why duration_ms can be read here
    // without a check.
    if (c.timing_source == "result_event") {
      ++t.measured_tool_call_count;
      // Sums the calls one by one, so measured calls that ran at the same time each count in full
      // and the total can exceed the time that passed.
      t.tool_duration_ms += *c.duration_ms;
      ++cat.measured_call_count;
      cat.duration_ms += *c.duration_ms;
      measured.push_back(c);
    } else if (IsEstimated(c.timing_source)) {
      ++t.estimated_tool_call_count;
      ++cat.estimated_call_count;
      // Parallel estimated calls are counted above but have no duration to be ranked by, so they
      // stay out of the slowest list.
      if (c.duration_ms) estimated.push_back(c);
    } else {
      ++t.unmeasured_tool_call_count;
    }
    if (!r.subagent_session_id.empty()) subagents.insert(r.subagent_session_id);
    // Moves the call away, so it has to be the last use of c; the lists above took copies.
    turn.calls.push_back(std::move(c));
  }
  t.missing_timestamp_count += static_cast<int64_t>(missing_start_turns.size());
  t.subagent_count = static_cast<int64_t>(subagents.size());

  t.slowest_tool_calls = Slowest(std::move(measured));
  t.slowest_estimated_calls = Slowest(std::move(estimated));
  // A measured call is preferred even when an estimated one is longer; an estimate is named only
  // if nothing was measured.
  if (!t.slowest_tool_calls->empty()) {
    t.slowest_call = t.slowest_tool_calls->front();
  } else if (!t.slowest_estimated_calls->empty()) {
    t.slowest_call = t.slowest_estimated_calls->front();
  }

  // Makes the list exist even without calls, so the JSON shows [] and not null.
  t.turns.emplace();
  for (auto& [ordinal, turn] : turns) {
    std::map<std::string, int64_t> counts;
    turn.primary_category = "Mixed";
    size_t n = turn.calls.size();
    bool all_measured = true, all_estimated = true, any_measured = false, any_estimated = false;
    std::optional<int64_t> longest;
    for (const auto& c : turn.calls) {
      // A category leads only with more than half of the turn's calls: 2 of 3 is enough (4 > 3), 1
      // of 2 is not (2 > 2 fails) and the turn stays Mixed. At most one category can pass, so
      // stopping at the first is right.
      if (static_cast<size_t>(++counts[c.category]) * 2 > n && turn.primary_category == "Mixed") {
        turn.primary_category = c.category;
      }
      bool m = c.timing_source == "result_event", e = IsEstimated(c.timing_source);
      all_measured = all_measured && m;
      all_estimated = all_estimated && e;
      any_measured = any_measured || m;
      any_estimated = any_estimated || e;
      if (c.duration_ms && (!longest || *c.duration_ms > *longest)) longest = c.duration_ms;
    }
    // A turn exists only because a row opened it, so it has at least one call and these flags are
    // never true for want of calls.
    if (all_measured) {
      turn.timing_source = "result_event";
    } else if (all_estimated) {
      turn.timing_source = "next_message";
    }
    // Uses the ends settled above, including those taken from the next message or the session, so
    // it must come after all calls have been timed.
    turn.ended_at = turnEnd(turn.calls);
    turn.duration_ms = durationBetween(turn.started_at, turn.ended_at);
    // When the turn's own start and end give no span, its longest call stands in.
    if (!turn.duration_ms) turn.duration_ms = longest;
    // Estimated time is added once per turn, not per call, so parallel calls do not multiply it.
    // Turns with a measured call are skipped, as that call's time is already in tool_duration_ms.
    // A Mixed turn puts its time under a category of that name, which may be added here with no
    // calls.
    if (turn.duration_ms && !any_measured && any_estimated) {
      t.estimated_tool_duration_ms += *turn.duration_ms;
      category(turn.primary_category).estimated_duration_ms += *turn.duration_ms;
    }
    t.turns->push_back(std::move(turn));
  }
  t.turn_count = static_cast<int64_t>(t.turns->size());

  // Has to follow the turns, which still add estimated time and perhaps the Mixed entry.
  // Categories with equal totals keep the order in which they first appeared.
  std::stable_sort(categories.begin(), categories.end(), [](const CategoryTiming& a, const CategoryTiming& b) {
    return a.duration_ms + a.estimated_duration_ms > b.duration_ms + b.estimated_duration_ms;
  });
  t.by_category = std::move(categories);

  // Pure cases need the other two counts at zero: three measured calls and one still running give
  // mixed. With nothing measured or estimated the initial unavailable stands.
  int64_t m = t.measured_tool_call_count, e = t.estimated_tool_call_count, u = t.unmeasured_tool_call_count;
  if (m > 0 && e == 0 && u == 0) {
    t.timing_quality = "measured";
  } else if (m == 0 && e > 0 && u == 0) {
    t.timing_quality = "estimated";
  } else if (m > 0 || e > 0) {
    t.timing_quality = "mixed";
  }
  return t;
}

base::Result<std::optional<SessionTiming>> GetSessionTiming(DB& handle, const base::Context& ctx,
                                                            std::string_view session_id) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  // Declared after the lease, so it is destroyed first, while the connection is still held.
  sql::ScopedContext scoped(lease.conn(), ctx);
  std::string id(session_id);
  std::optional<std::string> started_at, ended_at;
  int64_t message_count = 0;
  {
    auto stmt = lease->Prepare("SELECT started_at, ended_at, message_count FROM sessions WHERE id = ?");
    base::Status st = stmt.ok() ? stmt->BindAll({id}) : stmt.status();
    if (!st.ok()) return base::Status::Wrap(st, "querying session timing summary");
    auto row = stmt->Step();
    if (!row.ok()) return base::Status::Wrap(row.status(), "querying session timing summary");
    // An unknown session is no error and no empty optional: the result holds a SessionTiming with
    // nothing but the id filled in.
    if (!*row) {
      SessionTiming only;
      only.session_id = id;
      return std::optional<SessionTiming>(std::move(only));
    }
    // Read as optional, so that BuildSessionTiming can tell a null end, a running session, from a
    // stored text.
    started_at = stmt->OptText(0);
    ended_at = stmt->OptText(1);
    message_count = stmt->Int(2);
  }

  // Result events name their call by message ordinal and position, not by id, so calls numbers the
  // calls of each message from 0 in id order to match them. The next time is taken over all
  // messages, not just those with calls. The left join keeps calls without events, with a count of
  // 0, and empty times lose to any real one in MAX.
  auto stmt = lease->Prepare(R"sql(
WITH msgs AS (
  SELECT id, ordinal, timestamp,
         LEAD(timestamp) OVER (ORDER BY ordinal) AS next_ts
  FROM messages WHERE session_id = ?
),
calls AS (
  SELECT tc.id AS tc_id, tc.tool_use_id, tc.tool_name, tc.category, tc.subagent_session_id, tc.input_json,
         m.id AS msg_id, m.ordinal, m.timestamp, m.next_ts,
         ROW_NUMBER() OVER (PARTITION BY tc.message_id ORDER BY tc.id) - 1 AS call_index
  FROM tool_calls tc JOIN msgs m ON m.id = tc.message_id
  WHERE tc.session_id = ?
),
results AS (
  SELECT tool_call_message_ordinal AS ord, call_index,
         MAX(COALESCE(timestamp, '')) AS ended_at, COUNT(*) AS n,
         SUM(CASE WHEN timestamp IS NULL OR timestamp = '' THEN 1 ELSE 0 END) AS missing
  FROM tool_result_events WHERE session_id = ?
  GROUP BY session_id, tool_call_message_ordinal, call_index
)
SELECT c.ordinal, CAST(c.msg_id AS TEXT), c.tool_use_id, c.tool_name, c.category, c.timestamp,
       r.ended_at, COALESCE(r.n, 0), c.subagent_session_id, COALESCE(r.missing, 0), c.input_json, c.next_ts
FROM calls c LEFT JOIN results r ON r.ord = c.ordinal AND r.call_index = c.call_index
ORDER BY c.ordinal, c.tc_id)sql");
  // The same id three times, once for each part of the query that filters by session.
  base::Status st = stmt.ok() ? stmt->BindAll({id, id, id}) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "querying session timing tools");
  std::vector<TimingToolRow> rows;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return base::Status::Wrap(row.status(), "iterating session timing tools");
    if (!*row) break;
    TimingToolRow r;
    r.ordinal = stmt->Int(0);
    r.message_id = stmt->Text(1);
    r.tool_use_id = stmt->Text(2);
    st = stmt->RequiredText(3, &r.tool_name);
    // The second read runs only if the first succeeded, so the first error is the one reported.
    if (st.ok()) st = stmt->RequiredText(4, &r.category);
    if (!st.ok()) return base::Status::Wrap(st, "scanning session timing tool");
    r.started_at = stmt->Text(5);
    r.ended_at = stmt->Text(6);
    r.result_count = stmt->Int(7);
    r.subagent_session_id = stmt->Text(8);
    r.missing_result_timestamp_count = stmt->Int(9);
    r.input_json = stmt->Text(10);
    r.next_message_at = stmt->Text(11);
    rows.push_back(std::move(r));
  }
  // The has flags carry the difference between null and an empty text, which value_or would
  // otherwise wipe out.
  return std::optional<SessionTiming>(BuildSessionTiming(id, started_at.value_or(""), started_at.has_value(),
                                                         ended_at.value_or(""), ended_at.has_value(),
                                                         message_count, rows));
}

// Writes the fields in a fixed order. The counts are always present, while the session's times and
// the slowest call appear only when they are set.
void WriteSessionTiming(base::JsonWriter& w, const SessionTiming& t) {
  w.BeginObject().KV("session_id", t.session_id);
  if (!t.started_at.empty()) w.KV("started_at", t.started_at);
  if (!t.ended_at.empty()) w.KV("ended_at", t.ended_at);
  w.KV("is_running", t.is_running)
      .KV("duration_ms", t.duration_ms)
      .KV("message_count", t.message_count)
      .KV("turn_count", t.turn_count)
      .KV("tool_call_count", t.tool_call_count)
      .KV("measured_tool_call_count", t.measured_tool_call_count)
      .KV("estimated_tool_call_count", t.estimated_tool_call_count)
      .KV("unmeasured_tool_call_count", t.unmeasured_tool_call_count)
      .KV("tool_duration_ms", t.tool_duration_ms)
      .KV("estimated_tool_duration_ms", t.estimated_tool_duration_ms);
  WriteToolList(w, "slowest_tool_calls", t.slowest_tool_calls);
  WriteToolList(w, "slowest_estimated_calls", t.slowest_estimated_calls);
  if (t.slowest_call) {
    w.Key("slowest_call");
    WriteToolTiming(w, *t.slowest_call);
  }
  w.Key("by_category");
  if (!t.by_category) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : *t.by_category) {
      w.BeginObject()
          .KV("category", c.category)
          .KV("call_count", c.call_count)
          .KV("measured_call_count", c.measured_call_count)
          .KV("estimated_call_count", c.estimated_call_count)
          .KV("duration_ms", c.duration_ms)
          .KV("estimated_duration_ms", c.estimated_duration_ms)
          .EndObject();
    }
    w.EndArray();
  }
  w.Key("turns");
  if (!t.turns) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& turn : *t.turns) {
      w.BeginObject().KV("ordinal", turn.ordinal);
      if (!turn.message_id.empty()) w.KV("message_id", turn.message_id);
      if (!turn.started_at.empty()) w.KV("started_at", turn.started_at);
      if (!turn.ended_at.empty()) w.KV("ended_at", turn.ended_at);
      // Left out when neither the turn's span nor any of its calls gave a duration.
      if (turn.duration_ms) w.KV("duration_ms", *turn.duration_ms);
      w.KV("primary_category", turn.primary_category);
      // The parameter is an optional list, so the turn's calls are copied into a temporary one
      // here; the result is always an array, never null.
      WriteToolList(w, "calls", turn.calls);
      w.KV("timing_source", turn.timing_source).EndObject();
    }
    w.EndArray();
  }
  w.KV("subagent_count", t.subagent_count)
      .KV("missing_timestamp_count", t.missing_timestamp_count)
      .KV("timing_quality", t.timing_quality)
      .EndObject();
}

}  // namespace tarnwick::db

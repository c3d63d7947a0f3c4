// The per-session figures of the analytics reports (see session_facts.h):
// building them from a session's rows or from the messages about to be
// written, their blob encoding, and their table.
#include "internal/db/analytics/session_facts.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/db/analytics/analytics_build.h"
#include "internal/db/analytics/analytics_filter.h"
#include "internal/db/db.h"
#include "internal/db/db_impl.h"
#include "internal/db/pricing.h"
#include "internal/db/risky.h"
#include "internal/signals/signals.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {

// Each trigger deletes the stored row of a session as soon as one of its messages, tool calls or
// result events changes, so a row that is present describes the rows as they now stand. Code that
// writes both must therefore store the figures last. The update triggers name the old and the new
// session, because a row may move from one to the other. Every statement has IF NOT EXISTS, so the
// script can run again on a database that already has it.
const std::string_view kSessionFactsSchema = R"sql(
CREATE TABLE IF NOT EXISTS session_facts (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  usage_first TEXT,
  usage_last TEXT,
  usage_timeless INTEGER NOT NULL,
  core BLOB NOT NULL,
  calls BLOB NOT NULL,
  times BLOB NOT NULL,
  velocity BLOB NOT NULL,
  tokens BLOB NOT NULL,
  usage BLOB NOT NULL
);
-- Which sessions have current figures, read at every open without the
-- blobs that fill the table's pages.
CREATE INDEX IF NOT EXISTS idx_session_facts_version ON session_facts(session_id, version);
CREATE TRIGGER IF NOT EXISTS session_facts_message_insert AFTER INSERT ON messages BEGIN
  DELETE FROM session_facts WHERE session_id = new.session_id;
END;
CREATE TRIGGER IF NOT EXISTS session_facts_message_update AFTER UPDATE ON messages BEGIN
  DELETE FROM session_facts WHERE session_id IN (old.session_id, new.session_id);
END;
CREATE TRIGGER IF NOT EXISTS session_facts_message_delete AFTER DELETE ON messages BEGIN
  DELETE FROM session_facts WHERE session_id = old.session_id;
END;
CREATE TRIGGER IF NOT EXISTS session_facts_call_insert AFTER INSERT ON tool_calls BEGIN
  DELETE FROM session_facts WHERE session_id = new.session_id;
END;
CREATE TRIGGER IF NOT EXISTS session_facts_call_update AFTER UPDATE ON tool_calls BEGIN
  DELETE FROM session_facts WHERE session_id IN (old.session_id, new.session_id);
END;
CREATE TRIGGER IF NOT EXISTS session_facts_call_delete AFTER DELETE ON tool_calls BEGIN
  DELETE FROM session_facts WHERE session_id = old.session_id;
END;
CREATE TRIGGER IF NOT EXISTS session_facts_event_insert AFTER INSERT ON tool_result_events BEGIN
  DELETE FROM session_facts WHERE session_id = new.session_id;
END;
CREATE TRIGGER IF NOT EXISTS session_facts_event_update AFTER UPDATE ON tool_result_events BEGIN
  DELETE FROM session_facts WHERE session_id IN (old.session_id, new.session_id);
END;
CREATE TRIGGER IF NOT EXISTS session_facts_event_delete AFTER DELETE ON tool_result_events BEGIN
  DELETE FROM session_facts WHERE session_id = old.session_id;
END;
)sql";

// These must stay spelled as in the schema above, which holds the names as plain text.
const std::string_view kSessionFactsInsertTriggerNames[3] = {
    "session_facts_message_insert", "session_facts_call_insert", "session_facts_event_insert"};

namespace {

// The SQL in ReadSessionFacts cuts results at the same 4000 characters. Both have to change
// together, or a session's figures would depend on whether they came from messages or from stored
// rows.
constexpr size_t kFactsResultPrefixChars = 4000;
// Upper bound for a message's own output count, so that 2,500,000 is kept as 2,000,000 and the
// value fits the 32-bit field of a token row.
constexpr int64_t kFactsMaxTokenCount = 2'000'000;
// Sessions per transaction of the fill.
constexpr size_t kFactsFillBatch = 200;

// The tools and cuts of the call reports: the web tools of the security
// report, the shell and file tools of the governance report.
constexpr std::string_view kFactsFetchTools[] = {"WebFetch", "web_fetch", "read_web_page"};
// A tool name counts only when it matches an entry exactly, case included.
constexpr std::string_view kFactsSearchTools[] = {"WebSearch", "web_search", "zencoder-rag-mcp__web_search"};
constexpr std::string_view kFactsShellTools[] = {"Bash", "run_command", "shell", "execute_command",
                                                 "run_terminal_cmd"};
constexpr std::string_view kFactsFileTools[] = {"Read",      "Write",        "Edit",
                                                "MultiEdit", "NotebookEdit", "create_file"};
// Search queries are cut to this many bytes before they are counted, so two queries that agree up
// to the cut share one entry.
constexpr size_t kFactsQueryBytes = 100;

// A linear search is enough for lists of a few names.
bool IsFactsTool(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The categories whose calls are counted per path. Read adds to reads, the other two add to edits.
bool IsFactsPathCategory(std::string_view c) { return c == "Read" || c == "Edit" || c == "Write"; }

// Whether a report reads this call's input texts.
bool ReadsInputTexts(std::string_view tool, std::string_view category) {
  // This has to cover every tool and category for which CallFiguresOf looks at a command, path,
  // url or query. A case missed here leaves those texts unset, and the call drops out of the lists
  // without an error.
  return category == "Bash" || IsFactsPathCategory(category) || IsFactsTool(tool, kFactsFetchTools) ||
         IsFactsTool(tool, kFactsSearchTools) || IsFactsTool(tool, kFactsShellTools) ||
         IsFactsTool(tool, kFactsFileTools);
}

// The entry of `key` in a list kept in order of first sight, made on first
// sight; `index` finds it without walking the list.
template <typename List, typename Make>
auto& FirstSight(List& list, TextMap<size_t>& index, std::string_view key, Make&& make) {
  // The list size is taken before the push, so it is the index the new item will get. For a key
  // already known, emplace changes nothing and gives the old index. The reference returned points
  // into the list and must be used before the list grows again.
  auto [it, added] = index.emplace(std::string(key), list.size());
  if (added) list.push_back(make());
  return list[it->second];
}

// Result text is kept for these categories alone. The CASE in ReadSessionFacts names the same
// three and must stay in step.
bool IsFactsResultCategory(std::string_view category) {
  return category == "Bash" || category == "Edit" || category == "Write";
}

// ---- Blob encoding ----

class FactsBlobWriter {
 public:
  // Writes seven bits a byte, lowest first, with the high bit set on all but the last byte. 300
  // becomes 0xAC 0x02: its low seven bits are 0x2C, marked with 0x80, and 2 is left. Values below
  // 128 take one byte.
  void U(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // Folds the sign into the lowest bit, so that small negative numbers stay short: 0, -1, 1, -2
  // become 0, 1, 2, 3. Cast directly, -1 would take ten bytes.
  void S(int64_t v) { U((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  // Stores the eight bytes of the double as they lie in memory, so the value comes back bit for
  // bit. The byte order is that of the machine.
  void D(double v) {
    char b[8];
    std::memcpy(b, &v, 8);
    out_.append(b, 8);
  }
  // The length goes first and no terminator is used, so a text may hold any byte, NUL included.
  void Str(std::string_view s) {
    U(s.size());
    out_.append(s);
  }
  // Fixed width for numbers that may use all 64 bits, where the seven-bit form would take up to
  // ten bytes.
  void Raw(uint64_t v) {
    char b[8];
    std::memcpy(b, &v, 8);
    out_.append(b, 8);
  }
  // Moves the buffer out, so it is the last call on a writer.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads what FactsBlobWriter wrote, from a view the caller must keep alive. A failure sticks: the
// position jumps to the end, and each later read gives zero or an empty text. Decoders can
// therefore read a run of fields and test ok() once at the end.
class FactsBlobReader {
 public:
  explicit FactsBlobReader(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  // Stricter than ok(): every byte must have been used as well. Bytes left over mean that the blob
  // was not written in the layout being read.
  bool done() const { return ok_ && pos_ == data_.size(); }
  uint64_t U() {
    uint64_t v = 0;
    // Shifts run from 0 to 63, which allows ten bytes, enough for 64 bits. Input that ends early,
    // or a tenth byte that still announces another, is a failure.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return Fail();
      uint8_t b = static_cast<uint8_t>(data_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return Fail();
  }
  int64_t S() {
    uint64_t u = U();
    // Undoes the folding of the writer's S: 5 gives 2 xor -1, which is -3.
    return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  }
  double D() {
    double v = 0;
    // Need has already moved the position past the eight bytes, hence the step back.
    if (Need(8)) std::memcpy(&v, data_.data() + pos_ - 8, 8);
    return v;
  }
  uint64_t Raw() {
    uint64_t v = 0;
    if (Need(8)) std::memcpy(&v, data_.data() + pos_ - 8, 8);
    return v;
  }
  std::string Str() {
    uint64_t n = U();
    // The length is compared with what is left and not added to the position, since a huge length
    // could wrap the sum and pass. The position never exceeds the size, so the subtraction cannot
    // wrap.
    if (!ok_ || n > data_.size() - pos_) {
      Fail();
      return {};
    }
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // Str's bytes in place.
  std::string_view StrView() {
    // Same checks as in Str, but the result points into the blob and is good only as long as the
    // blob is.
    uint64_t n = U();
    if (!ok_ || n > data_.size() - pos_) {
      Fail();
      return {};
    }
    std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // A count of items of at least `min_bytes` each, checked against what is
  // left, so that a damaged blob cannot ask for a huge allocation.
  size_t Count(size_t min_bytes) {
    uint64_t n = U();
    // With 16 bytes left and items of at least 8, a count of 2 passes and 3 fails. The max keeps a
    // minimum of zero from dividing by zero.
    if (!ok_ || n > (data_.size() - pos_) / std::max<size_t>(min_bytes, 1)) {
      Fail();
      return 0;
    }
    return static_cast<size_t>(n);
  }

 private:
  uint64_t Fail() {
    // Returns zero so that readers can pass it straight on as their value.
    ok_ = false;
    pos_ = data_.size();
    return 0;
  }
  bool Need(size_t n) {
    // Checks and advances in one step. On failure the position goes to the end, so callers must
    // not touch the data unless this returned true.
    if (!ok_ || data_.size() - pos_ < n) {
      Fail();
      return false;
    }
    pos_ += n;
    return true;
  }

  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The blob carries no field names or tags: the order of the writes is the format. FactsDecodeCore
// has to read in the same order. Since loading asks for rows of kSessionFactsVersion alone, a
// change of layout needs a new version, or old blobs would be read by the new rules.
void FactsEncodeCore(const SessionFacts& f, FactsBlobWriter& w) {
  w.U(static_cast<uint64_t>(f.messages));
  w.U(static_cast<uint64_t>(f.user_messages));
  w.U(static_cast<uint64_t>(f.assistant_messages));
  w.U(static_cast<uint64_t>(f.thinking_messages));
  w.U(static_cast<uint64_t>(f.tool_using_assistant));
  w.U(static_cast<uint64_t>(f.tool_calls));
  const SignalFigures& s = f.signals;
  // Four yes-or-no values share one number. Bit 1 also tells the decoder whether a time follows: a
  // value of 9 means that latest_ns is present and has_calls is set.
  w.U((s.latest_ns ? 1u : 0u) | (s.gives_up ? 2u : 0u) | (s.any_context ? 4u : 0u) | (s.has_calls ? 8u : 0u));
  if (s.latest_ns) w.S(*s.latest_ns);
  w.Str(s.last_role);
  w.Str(s.model);
  // The decoder lists the same eight fields in the same order. Swapping two on one side alone
  // would exchange their values with no error.
  for (int64_t v : {s.loaded, s.compactions, s.mid_task_compactions, s.failures, s.retries, s.edit_churn,
                    s.consecutive_failure_max, s.final_failure_streak}) {
    w.U(static_cast<uint64_t>(v));
  }
}

// May leave the figures partly filled when it returns false, so a caller that goes on must discard
// them.
bool FactsDecodeCore(FactsBlobReader& r, SessionFacts* f) {
  f->messages = static_cast<int64_t>(r.U());
  f->user_messages = static_cast<int64_t>(r.U());
  f->assistant_messages = static_cast<int64_t>(r.U());
  f->thinking_messages = static_cast<int64_t>(r.U());
  f->tool_using_assistant = static_cast<int64_t>(r.U());
  f->tool_calls = static_cast<int64_t>(r.U());
  SignalFigures& s = f->signals;
  uint64_t flags = r.U();
  // Read only when its flag is set, as no byte was written otherwise.
  if (flags & 1) s.latest_ns = r.S();
  s.gives_up = (flags & 2) != 0;
  s.any_context = (flags & 4) != 0;
  s.has_calls = (flags & 8) != 0;
  s.last_role = r.Str();
  s.model = r.Str();
  for (int64_t* v : {&s.loaded, &s.compactions, &s.mid_task_compactions, &s.failures, &s.retries,
                     &s.edit_churn, &s.consecutive_failure_max, &s.final_failure_streak}) {
    *v = static_cast<int64_t>(r.U());
  }
  return r.ok();
}

// The turn times and the active time are stored as full doubles, so that figures loaded from the
// table equal freshly computed ones exactly.
void FactsEncodeVelocity(const VelocityFigures& v, FactsBlobWriter& w) {
  w.U(static_cast<uint64_t>(v.messages));
  w.U(v.turn_cycles.size());
  for (double d : v.turn_cycles) w.D(d);
  w.U(v.first_response ? 1 : 0);
  if (v.first_response) w.D(*v.first_response);
  w.D(v.active_sec);
  w.S(v.assistant_chars);
}

bool FactsDecodeVelocity(FactsBlobReader& r, VelocityFigures* v) {
  v->messages = static_cast<int64_t>(r.U());
  // Each turn time takes eight bytes, so the reserve below cannot exceed what the blob could
  // really hold.
  size_t n = r.Count(8);
  v->turn_cycles.reserve(n);
  for (size_t i = 0; i < n; ++i) v->turn_cycles.push_back(r.D());
  if (r.U() != 0) v->first_response = r.D();
  v->active_sec = r.D();
  v->assistant_chars = r.S();
  return r.ok();
}

// Stores the first time whole and then only the steps between neighbours. The times 1000, 1005,
// 1065 take five bytes: one for the count, two for 1000, one each for 5 and 60. The list must be
// ascending, as Finish leaves it; a step backwards would be written as a huge unsigned number of
// ten bytes.
void FactsEncodeTimes(const std::vector<int64_t>& seconds, FactsBlobWriter& w) {
  w.U(seconds.size());
  int64_t prev = 0;
  for (size_t i = 0; i < seconds.size(); ++i) {
    if (i == 0) {
      w.S(seconds[0]);
    } else {
      w.U(static_cast<uint64_t>(seconds[i] - prev));
    }
    prev = seconds[i];
  }
}

bool FactsDecodeTimes(FactsBlobReader& r, std::vector<int64_t>* seconds) {
  size_t n = r.Count(1);
  seconds->reserve(n);
  int64_t prev = 0;
  for (size_t i = 0; i < n; ++i) {
    // The first entry is signed because a time before 1970 is negative. Every later one is a step
    // added to the one before.
    prev = i == 0 ? r.S() : prev + static_cast<int64_t>(r.U());
    seconds->push_back(prev);
  }
  return r.ok();
}

// Model names are written once, and each row refers to its model by its index in that list.
void FactsEncodeTokens(const TokenFigures& t, FactsBlobWriter& w) {
  w.U(t.models.size());
  for (const std::string& m : t.models) w.Str(m);
  w.U(t.rows.size());
  for (const TokenFigureRow& row : t.rows) {
    // The presence bits keep an unreported count apart from a reported zero, which both hold 0 in
    // the number itself.
    w.U((row.key ? 1u : 0u) | (row.has_input ? 2u : 0u) | (row.has_output ? 4u : 0u));
    if (row.key) {
      w.Raw(row.key->hi);
      w.Raw(row.key->lo);
    }
    w.U(row.model);
    for (int32_t v : {row.output, row.input, row.cache_read, row.cache_creation, row.cache_creation_1h})
      w.S(v);
  }
  // Written without a count of its own, since there is exactly one number per model. Finish keeps
  // that true by growing both lists together.
  for (int64_t n : t.assistant_calls) w.U(static_cast<uint64_t>(n));
  w.U(t.other_calls.size());
  for (const auto& [model, n] : t.other_calls) {
    w.Str(model);
    w.U(static_cast<uint64_t>(n));
  }
}

bool FactsDecodeTokens(FactsBlobReader& r, TokenFigures* t) {
  size_t models = r.Count(1);
  for (size_t i = 0; i < models; ++i) t->models.push_back(r.Str());
  // A row takes at least seven bytes: the flags, the model index and five numbers.
  size_t rows = r.Count(7);
  t->rows.reserve(rows);
  for (size_t i = 0; i < rows && r.ok(); ++i) {
    TokenFigureRow row;
    uint64_t flags = r.U();
    if (flags & 1) {
      ResponseKey k;
      k.hi = r.Raw();
      k.lo = r.Raw();
      row.key = k;
    }
    row.has_input = (flags & 2) != 0;
    row.has_output = (flags & 4) != 0;
    uint64_t model = r.U();
    // Rejected here so that users of a decoded row can index the model list without a check.
    if (model >= models) return false;
    row.model = static_cast<uint32_t>(model);
    for (int32_t* v :
         {&row.output, &row.input, &row.cache_read, &row.cache_creation, &row.cache_creation_1h}) {
      *v = static_cast<int32_t>(r.S());
    }
    t->rows.push_back(row);
  }
  t->assistant_calls.reserve(models);
  // The number of entries is that of the models read above.
  for (size_t i = 0; i < models; ++i) t->assistant_calls.push_back(static_cast<int64_t>(r.U()));
  size_t others = r.Count(2);
  for (size_t i = 0; i < others && r.ok(); ++i) {
    std::string model = r.Str();
    int64_t n = static_cast<int64_t>(r.U());
    t->other_calls.emplace_back(std::move(model), n);
  }
  return r.ok();
}

// Keeps the order of the list, so order of first sight survives storing and loading.
void FactsEncodeCounts(const std::vector<std::pair<std::string, int64_t>>& list, FactsBlobWriter& w) {
  w.U(list.size());
  for (const auto& [name, n] : list) {
    w.Str(name);
    w.U(static_cast<uint64_t>(n));
  }
}

bool FactsDecodeCounts(FactsBlobReader& r, std::vector<std::pair<std::string, int64_t>>* list) {
  // An entry takes at least two bytes, one for the name's length and one for the number.
  size_t n = r.Count(2);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    std::string name = r.Str();
    int64_t count = static_cast<int64_t>(r.U());
    list->emplace_back(std::move(name), count);
  }
  return r.ok();
}

// The lists follow one another in a fixed order, each led by its own count. FactsDecodeCalls walks
// through them in the same order.
void FactsEncodeCalls(const CallFigures& c, FactsBlobWriter& w) {
  FactsEncodeCounts(c.categories, w);
  w.U(c.bash.size());
  for (const CallFigures::BashCommand& b : c.bash) {
    w.Str(b.command);
    w.Str(b.kind);
    w.U(static_cast<uint64_t>(b.count));
  }
  w.U(c.paths.size());
  for (const CallFigures::PathUse& p : c.paths) {
    w.Str(p.path);
    w.U(static_cast<uint64_t>(p.reads));
    w.U(static_cast<uint64_t>(p.edits));
  }
  FactsEncodeCounts(c.domains, w);
  FactsEncodeCounts(c.queries, w);
  FactsEncodeCounts(c.skills, w);
  w.U(c.risky.size());
  for (const CallFigures::Risky& r : c.risky) {
    w.Str(r.category);
    w.Str(r.command);
  }
  w.U(c.sensitive.size());
  for (const CallFigures::Sensitive& x : c.sensitive) {
    w.Str(x.tool);
    w.Str(x.kind);
    w.Str(x.path);
  }
}

// Appends to the lists, so it expects figures that are still empty.
bool FactsDecodeCalls(FactsBlobReader& r, CallFigures* c) {
  if (!FactsDecodeCounts(r, &c->categories)) return false;
  // The minimum of three is one byte for each of the two text lengths and one for the count.
  size_t n = r.Count(3);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    CallFigures::BashCommand b;
    b.command = r.Str();
    b.kind = r.Str();
    b.count = static_cast<int64_t>(r.U());
    c->bash.push_back(std::move(b));
  }
  n = r.Count(3);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    CallFigures::PathUse p;
    p.path = r.Str();
    p.reads = static_cast<int64_t>(r.U());
    p.edits = static_cast<int64_t>(r.U());
    c->paths.push_back(std::move(p));
  }
  // Chained so that the first list that fails to decode ends the work.
  if (!FactsDecodeCounts(r, &c->domains) || !FactsDecodeCounts(r, &c->queries) ||
      !FactsDecodeCounts(r, &c->skills)) {
    return false;
  }
  n = r.Count(2);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    CallFigures::Risky x;
    x.category = r.Str();
    x.command = r.Str();
    c->risky.push_back(std::move(x));
  }
  n = r.Count(3);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    CallFigures::Sensitive x;
    x.tool = r.Str();
    x.kind = r.Str();
    x.path = r.Str();
    c->sensitive.push_back(std::move(x));
  }
  return r.ok();
}

// The timestamps of all rows lie end to end in one text, written before the rows. A row holds only
// a start and a length in it, which lets a reader show times without a string per row.
void FactsEncodeUsage(const UsageFigures& u, FactsBlobWriter& w) {
  w.U(u.models.size());
  for (const std::string& m : u.models) w.Str(m);
  w.Str(u.texts);
  w.U(u.rows.size());
  for (const UsageFigureRow& r : u.rows) {
    // The first two bits are separate because a timestamp can be present as text and still not
    // parse as a time.
    w.U((r.has_time ? 1u : 0u) | (r.has_time_ns ? 2u : 0u) | (r.key ? 4u : 0u));
    w.S(r.ordinal);
    if (r.has_time) {
      w.U(r.time_at);
      w.U(r.time_len);
    }
    if (r.has_time_ns) w.S(r.time_ns);
    if (r.key) {
      w.Raw(r.key->hi);
      w.Raw(r.key->lo);
    }
    w.U(r.model);
    for (int64_t v : {r.input, r.output, r.cache_creation, r.cache_read, r.cache_creation_1h}) w.S(v);
  }
}

// Fills a view whose model names and texts point into the blob, so nothing but the rows and the
// list of names is allocated. The two lists are emptied first, which lets a caller use one view
// for many blobs and keep its memory.
bool FactsDecodeUsageView(FactsBlobReader& r, UsageFiguresView* u) {
  u->models.clear();
  u->rows.clear();
  size_t models = r.Count(1);
  for (size_t i = 0; i < models; ++i) u->models.push_back(r.StrView());
  u->texts = r.StrView();
  // The smallest row has eight bytes: the flags, the ordinal, the model index and five counters.
  size_t rows = r.Count(8);
  u->rows.reserve(rows);
  for (size_t i = 0; i < rows && r.ok(); ++i) {
    UsageFigureRow row;
    uint64_t flags = r.U();
    row.ordinal = r.S();
    if (flags & 1) {
      row.has_time = true;
      uint64_t at = r.U(), len = r.U();
      // Both bounds are checked without a sum that could wrap. In a text of 12 bytes, a start of
      // 10 with a length of 5 fails, since only 2 bytes are left.
      if (at > u->texts.size() || len > u->texts.size() - at) return false;
      row.time_at = static_cast<uint32_t>(at);
      row.time_len = static_cast<uint32_t>(len);
    }
    if (flags & 2) {
      row.has_time_ns = true;
      row.time_ns = r.S();
    }
    if (flags & 4) {
      ResponseKey k;
      k.hi = r.Raw();
      k.lo = r.Raw();
      row.key = k;
    }
    uint64_t model = r.U();
    if (model >= models) return false;
    row.model = static_cast<uint32_t>(model);
    for (int64_t* v : {&row.input, &row.output, &row.cache_creation, &row.cache_read, &row.cache_creation_1h})
      *v = r.S();
    u->rows.push_back(row);
  }
  return r.ok();
}

// Decodes through the view and then copies the texts, so the result no longer depends on the blob.
// The rows can be moved as they are, because they hold positions in the texts and not pointers.
bool FactsDecodeUsage(FactsBlobReader& r, UsageFigures* u) {
  UsageFiguresView view;
  if (!FactsDecodeUsageView(r, &view)) return false;
  u->models.assign(view.models.begin(), view.models.end());
  u->texts.assign(view.texts);
  u->rows = std::move(view.rows);
  return true;
}

}  // namespace

// The result points into the data given, which must stay alive and unchanged while the view is in
// use.
bool DecodeUsageFiguresView(std::string_view data, UsageFiguresView* out) {
  FactsBlobReader r(data);
  return FactsDecodeUsageView(r, out) && r.done();
}

// Compares the timestamps as text, not as parsed times, so stamps that do not parse take part too.
// Empty when no row has one.
std::optional<std::string> UsageFigures::first_time() const {
  std::optional<std::string_view> out;
  for (const UsageFigureRow& r : rows) {
    if (r.has_time && (!out || time(r) < *out)) out = time(r);
  }
  if (!out) return std::nullopt;
  return std::string(*out);
}

// The counterpart of first_time, with the same comparison by text.
std::optional<std::string> UsageFigures::last_time() const {
  std::optional<std::string_view> out;
  for (const UsageFigureRow& r : rows) {
    if (r.has_time && (!out || time(r) > *out)) out = time(r);
  }
  if (!out) return std::nullopt;
  return std::string(*out);
}

// Counts rows without any timestamp text. One whose text does not parse still has a time in this
// sense.
int64_t UsageFigures::timeless() const {
  int64_t n = 0;
  for (const UsageFigureRow& r : rows) n += r.has_time ? 0 : 1;
  return n;
}

// The parts are separate blobs so that a report can load the core and the one part it needs
// without decoding the rest.
std::string EncodeFactsPart(const SessionFacts& f, FactsPart part) {
  FactsBlobWriter w;
  switch (part) {
    case FactsPart::kCore:
      FactsEncodeCore(f, w);
      break;
    case FactsPart::kVelocity:
      FactsEncodeVelocity(f.velocity, w);
      break;
    case FactsPart::kTimes:
      FactsEncodeTimes(f.message_seconds, w);
      break;
    case FactsPart::kTokens:
      FactsEncodeTokens(f.tokens, w);
      break;
    case FactsPart::kCalls:
      FactsEncodeCalls(f.calls, w);
      break;
    case FactsPart::kUsage:
      FactsEncodeUsage(f.usage, w);
      break;
  }
  return w.Take();
}

// Demands that the part decodes and that nothing is left over. On false the figures may be partly
// filled.
bool DecodeFactsPart(std::string_view data, FactsPart part, SessionFacts* f) {
  FactsBlobReader r(data);
  bool ok = false;
  switch (part) {
    case FactsPart::kCore:
      ok = FactsDecodeCore(r, f);
      break;
    case FactsPart::kVelocity:
      ok = FactsDecodeVelocity(r, &f->velocity);
      break;
    case FactsPart::kTimes:
      ok = FactsDecodeTimes(r, &f->message_seconds);
      break;
    case FactsPart::kTokens:
      ok = FactsDecodeTokens(r, &f->tokens);
      break;
    case FactsPart::kCalls:
      ok = FactsDecodeCalls(r, &f->calls);
      break;
    case FactsPart::kUsage:
      ok = FactsDecodeUsage(r, &f->usage);
      break;
  }
  return ok && r.done();
}

// Gives what SQLite's substr(s, 1, chars) gives for a text: it counts characters and not bytes,
// and it stops at the first NUL. This keeps figures built from messages equal to those read back
// through SQL. The result points into the text given.
std::string_view SqliteSubstrPrefix(std::string_view s, size_t chars) {
  size_t i = 0, n = 0;
  // Most texts are ASCII: eight bytes at a time while they are ASCII and
  // none is a NUL, a character each.
  constexpr uint64_t kHigh = 0x8080808080808080ULL, kOnes = 0x0101010101010101ULL;
  // Both the characters still wanted and the bytes still left must be at least eight, so the load
  // stays inside the text and the count cannot overshoot.
  while (n + 8 <= chars && i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // The second test finds a zero byte: subtracting one from 0x00 sets its high bit, while 0x41
    // becomes 0x40 and does not. On the first block that fails either test, the loop below takes
    // over for the rest of the text.
    if ((w & kHigh) != 0 || ((w - kOnes) & ~w & kHigh) != 0) break;
    i += 8;
    n += 8;
  }
  for (; n < chars && i < s.size() && s[i] != '\0'; ++n) {
    // A lead byte takes all its continuation bytes with it, so the two bytes of an accented Latin
    // letter count as one character and are never split. A continuation byte with no lead counts
    // as one character by itself.
    if (static_cast<unsigned char>(s[i++]) >= 0xc0) {
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
    }
  }
  return s.substr(0, i);
}

// ---- Building ----

base::Status CallInputTexts(sql::Conn& conn, std::optional<std::string_view> input_json, FactsCallRow* row) {
  // Set before the early return, because CallFiguresOf needs to know that a call had an input even
  // where its texts are not read.
  row->has_input = input_json.has_value();
  if (!input_json || !ReadsInputTexts(row->tool_name, row->category)) return base::Status::OK();
  // The expressions of the call reports, over the bound input.
  constexpr std::string_view kTexts =
      "SELECT CASE WHEN json_valid(?1) THEN COALESCE(json_extract(?1, '$.command'), json_extract(?1, "
      "'$.cmd')) "
      "END, CASE WHEN json_valid(?1) THEN COALESCE(json_extract(?1, '$.file_path'), json_extract(?1, "
      "'$.path')) "
      "END, CASE WHEN json_valid(?1) THEN json_extract(?1, '$.url') END, COALESCE(NULLIF(CASE WHEN "
      "json_valid(?1) THEN json_extract(?1, '$.query') END, ''), CASE WHEN json_valid(?1) THEN "
      "json_extract(?1, '$.search_term') END)";
  // json_extract raises an error on malformed JSON, so each use stands behind json_valid, and bad
  // input yields NULLs and not a failed statement. The fallbacks differ: an empty query gives way
  // to search_term because of the NULLIF, while an empty command is kept and cmd is ignored.
  TW_ASSIGN_OR_RETURN(sql::Stmt stmt, conn.Prepare(kTexts));
  TW_RETURN_IF_ERROR(stmt.BindAll({*input_json}));
  TW_ASSIGN_OR_RETURN(bool found, stmt.Step());
  if (found) {
    // In the order of the columns of the SELECT.
    std::optional<std::string>* texts[] = {&row->command, &row->path, &row->url, &row->query};
    for (int i = 0; i < 4; ++i) {
      // A NULL column leaves its field unset, which keeps a missing text apart from an empty one.
      if (!stmt.IsNull(i)) *texts[i] = stmt.Text(i);
    }
  }
  return base::Status::OK();
}

namespace {

// Makes all the call lists in one pass. The counted lists are in order of first sight, so the
// order of the rows shows in the stored blob. The risky and sensitive lists are not counted: they
// get one entry for each call that matches.
CallFigures CallFiguresOf(std::span<const FactsCallRow> rows) {
  CallFigures c;
  TextMap<size_t> categories, bash, paths, domains, queries, skills;
  // Makes a zero entry for a new key, and the increment at each use brings it to one. The inner
  // function holds only a view of the key, which is enough because FirstSight calls it at once.
  auto count_of = [](std::string_view key) {
    return [key] { return std::pair<std::string, int64_t>(key, 0); };
  };
  for (const FactsCallRow& row : rows) {
    ++FirstSight(c.categories, categories, row.category, count_of(row.category)).second;
    if (row.category == "Bash" && row.command) {
      // The entry shows the normalized command, but the kind is judged from the whole one. Two
      // calls with the same normalized text can therefore differ in kind, which is why the key
      // below holds both, parted by a NUL.
      const std::string command = normalizeCommand(*row.command);
      const std::string_view kind = categorizeBash(*row.command);
      // Commands that differ only after the cut count as one of each kind.
      const std::string key = command + '\0' + std::string(kind);
      ++FirstSight(c.bash, bash, key, [&] {
          return CallFigures::BashCommand{command, std::string(kind), 0};
        }).count;
    }
    if (IsFactsPathCategory(row.category) && row.path && !row.path->empty()) {
      CallFigures::PathUse& use = FirstSight(c.paths, paths, *row.path, [&] {
        return CallFigures::PathUse{*row.path, 0, 0};
      });
      // One Read, one Edit and one Write of the same path give reads 1 and edits 2.
      ++(row.category == "Read" ? use.reads : use.edits);
    }
    if (row.has_input && IsFactsTool(row.tool_name, kFactsFetchTools)) {
      // A named copy, so that the text outlives the view of the domain taken from it.
      const std::string url = row.url.value_or("");
      std::string_view domain = extractDomain(url);
      if (!domain.empty()) ++FirstSight(c.domains, domains, domain, count_of(domain)).second;
    } else if (row.has_input && IsFactsTool(row.tool_name, kFactsSearchTools)) {
      std::string_view query = row.query ? std::string_view(*row.query) : std::string_view();
      // An empty or missing query is not counted.
      if (!query.empty()) {
        std::string_view cut = base::TruncateBytes(query, kFactsQueryBytes);
        ++FirstSight(c.queries, queries, cut, count_of(cut)).second;
      }
    }
    // Comes before the test for an input, since a skill is counted even when its call has none.
    if (row.skill_name && !row.skill_name->empty()) {
      ++FirstSight(c.skills, skills, *row.skill_name, count_of(*row.skill_name)).second;
    }
    if (!row.has_input) continue;
    // Goes by the tool's name, whereas the command list above goes by category, so one call can
    // appear in both. An input that yielded no command is judged as an empty text.
    if (IsFactsTool(row.tool_name, kFactsShellTools)) {
      std::string command = row.command.value_or("");
      std::string category = categorizeBashRisk(command);
      if (!category.empty()) c.risky.push_back({std::move(category), std::move(command)});
    } else if (IsFactsTool(row.tool_name, kFactsFileTools)) {
      std::string path = row.path.value_or("");
      std::string kind = classifySensitivePath(path);
      // An empty kind means that the path matched nothing and the call is left out.
      if (!kind.empty())
        c.sensitive.push_back({std::string(row.tool_name), std::move(kind), std::move(path)});
    }
  }
  return c;
}

}  // namespace

// Finds the last assistant message that is not a system one, so that the caller need fetch the
// content of that message alone. The messages must come in ordinal order for the last to be the
// latest. Only the span is kept, so the array must outlive the builder.
SessionFactsBuilder::SessionFactsBuilder(std::span<const FactsMessage> messages) : messages_(messages) {
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (messages_[i].is_system == 0 && messages_[i].role == "assistant") last_assistant_ = i;
  }
}

void SessionFactsBuilder::SetLastAssistantContent(std::string_view content) {
  // Only the verdict is kept, not the text. Call this before Finish, which passes the verdict on
  // to the signals.
  gives_up_ = signals::HasGiveUpPattern(content);
}

// The two lists serve different ends. The first holds calls placed on a message, in message order,
// and feeds the signals and the calls per model. The second holds every call of the session and
// gives the total and the call lists. Their lengths can differ when a call's message is gone.
SessionFacts SessionFactsBuilder::Finish(std::span<const FactsCall> calls,
                                         std::span<const FactsCallRow> call_rows) {
  SessionFacts f;
  f.messages = static_cast<int64_t>(messages_.size());
  f.tool_calls = static_cast<int64_t>(call_rows.size());
  f.calls = CallFiguresOf(call_rows);
  SignalShape shape;
  std::vector<VelocityMsg> velocity;
  velocity.reserve(messages_.size());
  TokenFigures& tokens = f.tokens;
  // The token row and model index of each message, for the calls.
  std::vector<int64_t> model_of(messages_.size(), -1);
  // (ordinal, message) by ordinal, the first message of an ordinal first:
  // a call's message is found by a search, with no node a message.
  std::vector<std::pair<int64_t, size_t>> position;
  position.reserve(messages_.size());
  for (size_t i = 0; i < messages_.size(); ++i) {
    const FactsMessage& m = messages_[i];
    position.emplace_back(m.ordinal, i);
    const bool user = m.role == "user", assistant = m.role == "assistant";
    // System messages are left out of this count, but not of the total or the three counts that
    // follow.
    f.user_messages += user && m.is_system == 0 ? 1 : 0;
    f.assistant_messages += assistant ? 1 : 0;
    f.thinking_messages += m.has_thinking != 0 ? 1 : 0;
    f.tool_using_assistant += assistant && m.has_tool_use == 1 ? 1 : 0;
    AddSignalMessage(&shape, static_cast<int64_t>(i), m.ordinal, m.role, m.timestamp, m.context_tokens,
                     m.has_context_tokens, m.model, m.is_system != 0);

    // Parsed once and used three times below. A stamp that does not parse gives a zero time: the
    // message still gets its velocity entry, marked not valid, but no entry in message_seconds.
    const timeutil::Time t = timeutil::ParseRFC3339(m.timestamp);
    velocity.push_back({.user = user,
                        .assistant = assistant,
                        .valid = !t.IsZero(),
                        .time = t,
                        .content_length = m.content_length});
    if (!m.timestamp.empty() && !t.IsZero()) f.message_seconds.push_back(t.Unix());

    // Takes messages of any role, unlike the token rows below, which are for assistant messages
    // only. A message without a usage text or a model gets no usage row, and neither does the
    // synthetic model.
    if (!m.token_usage.empty() && !m.model.empty() && m.model != "<synthetic>") {
      UsageFigures& usage = f.usage;
      UsageFigureRow row;
      row.ordinal = m.ordinal;
      auto known = std::find(usage.models.begin(), usage.models.end(), m.model);
      // The index is worked out before the list grows, because emplace_back can make the iterator
      // invalid. For a new model it equals the old size, which is the place the name is about to
      // take.
      row.model = static_cast<uint32_t>(known - usage.models.begin());
      if (known == usage.models.end()) usage.models.emplace_back(m.model);
      if (!m.timestamp.empty()) {
        row.has_time = true;
        // Taken before the append, so it is where this stamp will begin. With two stamps of 20
        // bytes, the second has a start of 20 and a length of 20.
        row.time_at = static_cast<uint32_t>(usage.texts.size());
        row.time_len = static_cast<uint32_t>(m.timestamp.size());
        usage.texts.append(m.timestamp);
        // A stamp that does not parse keeps its text but has no time in nanoseconds.
        if (!t.IsZero()) {
          row.has_time_ns = true;
          row.time_ns = t.UnixNanos();
        }
      }
      UsageCounters c = UsageTokenCountersWithPresence(m.token_usage);
      row.input = c.input;
      row.output = c.output;
      row.cache_creation = c.cache_creation;
      row.cache_read = c.cache_read;
      row.cache_creation_1h = c.cache_creation_1h;
      row.key = ResponseKeyOf(m.message_id, m.request_id);
      usage.rows.push_back(std::move(row));
    }
    if (assistant && !m.model.empty()) {
      TokenFigureRow row;
      auto known = std::find(tokens.models.begin(), tokens.models.end(), m.model);
      row.model = static_cast<uint32_t>(known - tokens.models.begin());
      if (known == tokens.models.end()) {
        tokens.models.emplace_back(m.model);
        // Grows with the model list, as the encoding relies on one number for each model.
        tokens.assistant_calls.push_back(0);
      }
      // Marks the message as having a token row. An entry left at -1 sends its calls to
      // other_calls further down.
      model_of[i] = row.model;
      // The message's own output count comes first and is only a fallback: if the usage text
      // reports an output, that replaces it below. With 500 here and 620 in the usage text, the
      // row ends with 620.
      if (m.has_output_tokens) {
        row.output = static_cast<int32_t>(std::clamp<int64_t>(m.output_tokens, 0, kFactsMaxTokenCount));
        row.has_output = true;
      }
      if (!m.token_usage.empty()) {
        UsageCounters c = UsageTokenCountersWithPresence(m.token_usage);
        // The number is taken only if the usage text reports one, so a missing input is not
        // mistaken for a real zero.
        if (c.has_input) {
          row.input = static_cast<int32_t>(c.input);
          row.has_input = true;
        }
        if (c.has_output) {
          row.output = static_cast<int32_t>(c.output);
          row.has_output = true;
        }
        row.cache_read = static_cast<int32_t>(c.cache_read);
        row.cache_creation = static_cast<int32_t>(c.cache_creation);
        row.cache_creation_1h = static_cast<int32_t>(c.cache_creation_1h);
      }
      row.key = ResponseKeyOf(m.message_id, m.request_id);
      tokens.rows.push_back(row);
    }
  }
  // Messages are in ordinal order, but their clocks may run backwards. The encoding of the times
  // needs them ascending.
  std::sort(f.message_seconds.begin(), f.message_seconds.end());
  // Sorting the pairs puts equal ordinals in message order, which the search below relies on.
  std::sort(position.begin(), position.end());

  std::vector<signals::ToolCallRow> rows;
  rows.reserve(calls.size());
  for (const FactsCall& c : calls) {
    // The signals see every placed call, also one that the lookup below skips. An event that
    // failed by cancellation is passed on as errored too, since failed_event no longer tells the
    // two apart.
    rows.push_back({.tool_name = std::string(c.tool_name),
                    .category = std::string(c.category),
                    .input_json = std::string(c.input_json),
                    .result_content = std::string(c.result_prefix),
                    .message_ordinal = c.ordinal,
                    .call_index = c.call_index,
                    .event_status = c.failed_event ? "errored" : ""});
    // Searching with message 0 lands on the first entry of the ordinal. Among (3,0), (5,1), (5,2),
    // a call at ordinal 5 finds (5,1).
    auto at = std::lower_bound(position.begin(), position.end(), std::pair<int64_t, size_t>(c.ordinal, 0));
    if (at == position.end() || at->first != c.ordinal) continue;
    const FactsMessage& m = messages_[at->second];
    if (model_of[at->second] >= 0) {
      // A call counts for the model of its message. If that message has no token row, the call
      // goes by model name into other_calls, and if it has no model at all, the call is counted
      // for none.
      ++tokens.assistant_calls[static_cast<size_t>(model_of[at->second])];
    } else if (!m.model.empty()) {
      auto other = std::find_if(tokens.other_calls.begin(), tokens.other_calls.end(),
                                [&](const auto& e) { return e.first == m.model; });
      if (other == tokens.other_calls.end()) {
        tokens.other_calls.emplace_back(std::string(m.model), 1);
      } else {
        ++other->second;
      }
    }
  }
  // The verdict on giving up is passed separately as gives_up_, so no content is needed here.
  shape.last_assistant_content.clear();
  f.signals = ComputeSignalFigures(shape, rows, gives_up_);
  f.velocity = VelocityBuilder::Figures(velocity);
  return f;
}

namespace {

// The texts of the result point into the message, which must outlive it. Flags become 0 or 1, the
// form in which they come from the table.
FactsMessage FactsMessageOf(const Message& m) {
  return {.ordinal = m.ordinal,
          .role = m.role,
          .timestamp = m.timestamp,
          .has_thinking = m.has_thinking ? 1 : 0,
          .has_tool_use = m.has_tool_use ? 1 : 0,
          .is_system = m.is_system ? 1 : 0,
          .content_length = m.content_length,
          .model = m.model,
          .token_usage = m.token_usage,
          .context_tokens = m.context_tokens,
          .has_context_tokens = m.has_context_tokens,
          .output_tokens = m.output_tokens,
          .has_output_tokens = m.has_output_tokens,
          .message_id = m.claude_message_id,
          .request_id = m.claude_request_id};
}

// The query on tool_result_events in ReadSessionFacts names the same two states and must stay in
// step.
bool IsFailingEventStatus(std::string_view status) { return status == "errored" || status == "cancelled"; }

}  // namespace

namespace {

// The in-memory connection of this thread on which the call reports' input
// texts of messages about to be written are read.
base::Result<sql::Conn*> ThreadTextsConn() {
  // Opened on first use and kept for the life of the thread, so threads need no lock among
  // themselves. It has no tables and serves only to run the JSON functions, so that messages and
  // stored rows are read by the same rules. If opening fails the pointer stays empty, and the next
  // call tries again.
  thread_local std::unique_ptr<sql::Conn> conn;
  if (!conn) {
    base::Result<sql::Conn> opened = sql::Conn::Open(":memory:", {});
    if (!opened.ok()) return base::Status::Wrap(opened.status(), "opening a connection for call texts");
    conn = std::make_unique<sql::Conn>(std::move(opened).value());
  }
  return conn.get();
}

}  // namespace

// Builds the figures from memory, with no need to write the rows first and read them back. To
// agree with ReadSessionFacts it follows the same rules: messages by ordinal, calls numbered
// within their message, results cut alike, and empty texts treated as NULL.
base::Result<SessionFacts> SessionFactsOfMessages(const std::vector<Message>& messages) {
  std::vector<const Message*> ordered;
  ordered.reserve(messages.size());
  for (const Message& m : messages) ordered.push_back(&m);
  // Sorts pointers, so no message is copied, and messages with equal ordinals stay in the order
  // given.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Message* a, const Message* b) { return a->ordinal < b->ordinal; });
  std::vector<FactsMessage> rows;
  rows.reserve(ordered.size());
  for (const Message* m : ordered) rows.push_back(FactsMessageOf(*m));
  SessionFactsBuilder builder(rows);
  // The rows were made from the sorted list one for one, so the builder's index fits it directly.
  if (auto last = builder.last_assistant()) builder.SetLastAssistantContent(ordered[*last]->content);
  std::vector<FactsCall> calls;
  for (const Message* m : ordered) {
    for (size_t j = 0; j < m->tool_calls.size(); ++j) {
      const ToolCall& c = m->tool_calls[j];
      bool failed = false;
      // One failing event is enough to mark the call, whatever the others say.
      for (const ToolResultEvent& e : c.result_events) failed = failed || IsFailingEventStatus(e.status);
      calls.push_back({.ordinal = m->ordinal,
                       .call_index = static_cast<int64_t>(j),
                       .tool_name = c.tool_name,
                       .category = c.category,
                       .input_json = c.input_json,
                       .result_prefix = IsFactsResultCategory(c.category)
                                            ? SqliteSubstrPrefix(c.result_content, kFactsResultPrefixChars)
                                            : std::string_view(),
                       .failed_event = failed});
    }
  }
  // Every call as its row will be, in the order the rows are written (the
  // messages as given, each message's calls in list order); empty texts are
  // stored as NULL.
  std::vector<FactsCallRow> call_rows;
  // Stays null until a call needs its input texts, so a session without such calls opens no
  // connection.
  sql::Conn* texts = nullptr;
  for (const Message& m : messages) {
    for (const ToolCall& c : m.tool_calls) {
      FactsCallRow row{.tool_name = c.tool_name, .category = c.category};
      if (!c.skill_name.empty()) row.skill_name = c.skill_name;
      std::optional<std::string_view> input;
      // An empty input is passed on as no input at all, which matches the NULL its row will hold.
      if (!c.input_json.empty()) input = c.input_json;
      if (input && ReadsInputTexts(c.tool_name, c.category) && texts == nullptr) {
        TW_ASSIGN_OR_RETURN(texts, ThreadTextsConn());
      }
      // Once the connection is there, calls that need no texts pass through here as well.
      // CallInputTexts then returns early and sets only has_input, the same result as in the other
      // branch.
      if (texts != nullptr) {
        TW_RETURN_IF_ERROR(CallInputTexts(*texts, input, &row));
      } else {
        row.has_input = input.has_value();
      }
      call_rows.push_back(std::move(row));
    }
  }
  return builder.Finish(calls, call_rows);
}

// Reads a session's rows in four steps: the messages without their content, the content of the
// last assistant message, the failing result events and the tool calls. It then brings them into
// the form the builder takes. The result is the same whether it is about to be stored or stands in
// for a row that is missing.
base::Result<SessionFacts> ReadSessionFacts(sql::Conn& conn, std::string_view session_id) {
  // Texts of the rows, owned here; FactsMessage and FactsCall point into them.
  struct StoredMessage {
    // The strings here own the text. The views inside row stay unset until all messages are read.
    int64_t id = 0;
    std::string role, timestamp, model, token_usage, message_id, request_id;
    FactsMessage row;
  };
  std::vector<StoredMessage> stored;
  TW_RETURN_IF_ERROR(
      ForEachRow(conn,
                 "SELECT id, ordinal, role, COALESCE(timestamp, ''), has_thinking, has_tool_use, is_system, "
                 "content_length, model, token_usage, context_tokens, has_context_tokens, output_tokens, "
                 "has_output_tokens, claude_message_id, claude_request_id FROM messages WHERE session_id = ? "
                 "ORDER BY ordinal",
                 std::vector<sql::Value>{session_id},
                 {"reading session messages", "scanning session message", ""}, [&](sql::Stmt& stmt) {
                   StoredMessage m;
                   m.id = stmt.Int(0);
                   m.row.ordinal = stmt.Int(1);
                   m.role = stmt.Text(2);
                   m.timestamp = stmt.Text(3);
                   m.row.has_thinking = stmt.Int(4);
                   m.row.has_tool_use = stmt.Int(5);
                   m.row.is_system = stmt.Int(6);
                   m.row.content_length = stmt.Int(7);
                   m.model = stmt.Text(8);
                   m.token_usage = stmt.Text(9);
                   m.row.context_tokens = stmt.Int(10);
                   m.row.has_context_tokens = stmt.Int(11) != 0;
                   m.row.output_tokens = stmt.Int(12);
                   m.row.has_output_tokens = stmt.Int(13) != 0;
                   m.message_id = stmt.Text(14);
                   m.request_id = stmt.Text(15);
                   stored.push_back(std::move(m));
                   return base::Status::OK();
                 }));
  std::vector<FactsMessage> rows;
  rows.reserve(stored.size());
  std::unordered_map<int64_t, int64_t> ordinal_of;  // message id -> ordinal
  ordinal_of.reserve(stored.size());
  for (StoredMessage& m : stored) {
    // The views are set only now that the vector has stopped growing. Growth moves the strings,
    // and a short string keeps its characters inside itself, so an earlier view would point at the
    // old place.
    m.row.role = m.role;
    m.row.timestamp = m.timestamp;
    m.row.model = m.model;
    m.row.token_usage = m.token_usage;
    m.row.message_id = m.message_id;
    m.row.request_id = m.request_id;
    rows.push_back(m.row);
    // Calls refer to their message by id, while the figures work with ordinals.
    ordinal_of.emplace(m.id, m.row.ordinal);
  }
  SessionFactsBuilder builder(rows);
  if (auto last = builder.last_assistant()) {
    auto stmt = conn.Prepare("SELECT content FROM messages WHERE id = ?");
    // Each step runs only if the one before succeeded, so the first error is the one reported.
    base::Status st = stmt.ok() ? stmt->BindAll({stored[*last].id}) : stmt.status();
    base::Result<bool> row = st.ok() ? stmt->Step() : base::Result<bool>(st);
    if (!row.ok()) return base::Status::Wrap(row.status(), "reading last assistant content");
    // The view belongs to the statement, which is still open here, and the builder does not keep
    // it.
    if (*row) builder.SetLastAssistantContent(stmt->TextView(0));
  }

  // Calls that mark a failure through a result event.
  std::vector<std::pair<int64_t, int64_t>> failed;
  TW_RETURN_IF_ERROR(ForEachRow(
      conn,
      "SELECT tool_call_message_ordinal, call_index FROM tool_result_events WHERE session_id = ? AND "
      "status IN ('errored', 'cancelled')",
      std::vector<sql::Value>{session_id},
      {"reading session result events", "scanning session result event", ""}, [&](sql::Stmt& stmt) {
        failed.emplace_back(stmt.Int(0), stmt.Int(1));
        return base::Status::OK();
      }));
  // Sorted for the binary search made for each call further down.
  std::sort(failed.begin(), failed.end());

  // Every call of the session, in id order.
  struct StoredCall {
    // An ordinal of -1 stands for a call whose message was not found.
    int64_t ordinal = -1, message_id = 0, id = 0;
    std::string tool_name, category, result_prefix;
    std::optional<std::string> skill_name, input_json;
  };
  std::vector<StoredCall> stored_calls;
  TW_RETURN_IF_ERROR(ForEachRow(
      conn,
      "SELECT message_id, id, tool_name, category, skill_name, input_json, CASE WHEN category IN ('Bash', "
      "'Edit', 'Write') THEN substr(COALESCE(result_content, ''), 1, 4000) ELSE '' END FROM tool_calls "
      "WHERE session_id = ? ORDER BY id",
      std::vector<sql::Value>{session_id}, {"reading session tool calls", "scanning session tool call", ""},
      [&](sql::Stmt& stmt) {
        // The fields are in the order of the struct while the numbers are those of the SELECT, so
        // result_prefix comes from column 6. A new column has to be fitted into both.
        StoredCall c{.message_id = stmt.Int(0),
                     .id = stmt.Int(1),
                     .tool_name = stmt.Text(2),
                     .category = stmt.Text(3),
                     .result_prefix = stmt.Text(6),
                     .skill_name = stmt.OptText(4),
                     .input_json = stmt.OptText(5)};
        // A call whose message is gone counts as a row, not in the signals.
        if (auto ordinal = ordinal_of.find(c.message_id); ordinal != ordinal_of.end())
          c.ordinal = ordinal->second;
        stored_calls.push_back(std::move(c));
        return base::Status::OK();
      }));
  std::vector<FactsCallRow> call_rows;
  call_rows.reserve(stored_calls.size());
  for (const StoredCall& c : stored_calls) {
    // These rows point into stored_calls, which must not change from here until Finish has run.
    FactsCallRow row{.tool_name = c.tool_name, .category = c.category};
    if (c.skill_name) row.skill_name = *c.skill_name;
    TW_RETURN_IF_ERROR(CallInputTexts(
        conn, c.input_json ? std::optional<std::string_view>(*c.input_json) : std::nullopt, &row));
    call_rows.push_back(std::move(row));
  }
  std::vector<const StoredCall*> placed;
  for (const StoredCall& c : stored_calls) {
    if (c.ordinal >= 0) placed.push_back(&c);
  }
  // The message id stands between the ordinal and the call id, so that the calls of two messages
  // with the same ordinal stay in separate runs. The numbering below depends on that.
  std::sort(placed.begin(), placed.end(), [](const StoredCall* a, const StoredCall* b) {
    return std::tie(a->ordinal, a->message_id, a->id) < std::tie(b->ordinal, b->message_id, b->id);
  });
  std::vector<FactsCall> calls;
  calls.reserve(placed.size());
  for (size_t i = 0; i < placed.size(); ++i) {
    const StoredCall& c = *placed[i];
    const bool same_message = i > 0 && placed[i - 1]->message_id == c.message_id;
    // Calls are numbered from zero within each message, by id. Calls 11 and 12 of one message and
    // 15 of the next get 0, 1 and 0. Together with the ordinal, this number is what the failing
    // events are matched by.
    const int64_t index = same_message ? calls.back().call_index + 1 : 0;
    calls.push_back({.ordinal = c.ordinal,
                     .call_index = index,
                     .tool_name = c.tool_name,
                     .category = c.category,
                     .input_json = c.input_json ? std::string_view(*c.input_json) : std::string_view(),
                     .result_prefix = c.result_prefix,
                     .failed_event = std::binary_search(failed.begin(), failed.end(),
                                                        std::pair<int64_t, int64_t>{c.ordinal, index})});
  }
  return builder.Finish(calls, call_rows);
}

// ---- Storing and loading ----

base::Status EnsureSessionFactsTable(sql::Conn& conn) {
  // The table as this program makes it: the small columns before the blobs
  // (a column after a long one is read through its overflow pages), the
  // usage blob last.
  auto have = conn.QueryInt("SELECT COUNT(*) FROM pragma_table_info('session_facts')");
  if (!have.ok()) return have.status();
  if (have->value_or(0) > 0) {
    // Column numbers start at zero: usage_first is the third column and usage the eleventh. Only
    // when both are in place is the count 2. A change to the column order in the schema must be
    // matched here, or the table would be dropped at each call.
    auto current = conn.QueryInt(
        "SELECT COUNT(*) FROM pragma_table_info('session_facts') WHERE (name = 'usage_first' AND cid = 2) OR "
        "(name = 'usage' AND cid = 10)");
    if (!current.ok()) return current.status();
    if (current->value_or(0) != 2) {
      base::Logf("migration: making session_facts again (an earlier layout)");
      // Only derived figures are lost, and FillMissingSessionFactsLocked can build them again. The
      // index goes with the table. The triggers belong to other tables and stay.
      TW_RETURN_IF_ERROR(conn.ExecScript("DROP TABLE session_facts"));
    }
  }
  return conn.ExecScript(kSessionFactsSchema);
}

// Run this after the session's messages, calls and events are written, since each of those writes
// deletes the row through the triggers. The session itself must exist, because the row refers to
// it.
base::Status StoreSessionFactsStep(sql::Conn& conn, std::string_view session_id, const SessionFacts& facts) {
  const std::string core = EncodeFactsPart(facts, FactsPart::kCore);
  const std::string velocity = EncodeFactsPart(facts, FactsPart::kVelocity);
  const std::string times = EncodeFactsPart(facts, FactsPart::kTimes);
  const std::string tokens = EncodeFactsPart(facts, FactsPart::kTokens);
  const std::string calls = EncodeFactsPart(facts, FactsPart::kCalls);
  const std::string usage = EncodeFactsPart(facts, FactsPart::kUsage);
  // Kept as columns beside the blob, so that a query can use them without decoding the usage rows.
  const std::optional<std::string> first = facts.usage.first_time(), last = facts.usage.last_time();
  base::Status st = conn.Exec(
      "INSERT OR REPLACE INTO session_facts (session_id, version, core, velocity, times, tokens, calls, "
      "usage, "
      "usage_first, usage_last, usage_timeless) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {session_id, kSessionFactsVersion, sql::Value::Blob(core), sql::Value::Blob(velocity),
       sql::Value::Blob(times), sql::Value::Blob(tokens), sql::Value::Blob(calls), sql::Value::Blob(usage),
       first, last, facts.usage.timeless()});
  if (!st.ok()) return base::Wrapf(st, "storing analytics figures of {}", session_id);
  return base::Status::OK();
}

base::Status RefreshSessionFactsStep(sql::Conn& conn, std::string_view session_id) {
  auto exists = conn.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = ?", {session_id});
  if (!exists.ok()) return base::Wrapf(exists.status(), "reading analytics figures of {}", session_id);
  // A session that is gone is no error: there is nothing to describe, and a row for it would break
  // the reference to sessions.
  if (exists->value_or(0) == 0) return base::Status::OK();
  base::Result<SessionFacts> facts = ReadSessionFacts(conn, session_id);
  if (!facts.ok()) return base::Wrapf(facts.status(), "reading analytics figures of {}", session_id);
  return StoreSessionFactsStep(conn, session_id, *facts);
}

// Returns how many sessions were listed and written, or zero when nothing was missing.
base::Result<int64_t> FillMissingSessionFactsLocked(sql::Conn& conn) {
  // Every open makes this check, so it counts first, from small indexes:
  // when every session has messages and there are as many current figures
  // as sessions, none is missing (a session has one row at most, removed
  // with it). Otherwise the search below, which probes an index once per
  // session, finds which.
  bool complete = false;
  TW_RETURN_IF_ERROR(ForEachRow(
      conn,
      "SELECT (SELECT COUNT(*) FROM sessions), (SELECT COUNT(*) FROM sessions WHERE message_count > 0), "
      "(SELECT COUNT(*) FROM session_facts WHERE version = ?)",
      std::vector<sql::Value>{kSessionFactsVersion}, {"counting sessions without analytics figures", "", ""},
      [&](sql::Stmt& stmt) {
        // The test that every session has messages matters. With 10 sessions, 9 of them with
        // messages, and 9 current figures, one of those figures might belong to the empty session
        // and hide a gap. Only three equal counts settle it.
        complete = stmt.Int(0) == stmt.Int(1) && stmt.Int(1) == stmt.Int(2);
        return base::Status::OK();
      }));
  if (complete) return int64_t{0};
  std::vector<std::string> ids;
  // Compared by row id, so that both sides are read from indexes alone (the
  // session's id is read only for the few that lack their figures).
  TW_RETURN_IF_ERROR(ForEachRow(
      conn,
      "SELECT id FROM sessions WHERE rowid IN (SELECT s.rowid FROM sessions s WHERE s.message_count > 0 AND "
      "s.rowid NOT IN (SELECT s2.rowid FROM session_facts f JOIN sessions s2 ON s2.id = f.session_id WHERE "
      "f.version = ?))",
      std::vector<sql::Value>{kSessionFactsVersion},
      {"listing sessions without analytics figures", "scanning session id", ""}, [&](sql::Stmt& stmt) {
        // The ids are gathered first and the writing starts afterwards, so the list is not read
        // from tables that are being changed.
        ids.push_back(stmt.Text(0));
        return base::Status::OK();
      }));
  if (ids.empty()) return int64_t{0};
  const auto started = std::chrono::steady_clock::now();
  // 450 sessions make batches of 200, 200 and 50. Batches already committed stay if a later one
  // fails, and the next run lists only what is still missing.
  for (size_t i = 0; i < ids.size(); i += kFactsFillBatch) {
    auto tx = sql::Tx::Begin(conn);
    if (!tx.ok()) return base::Status::Wrap(tx.status(), "writing analytics figures");
    for (size_t j = i; j < std::min(ids.size(), i + kFactsFillBatch); ++j) {
      TW_RETURN_IF_ERROR(RefreshSessionFactsStep(conn, ids[j]));
    }
    base::Status st = tx->Commit();
    if (!st.ok()) return base::Status::Wrap(st, "writing analytics figures");
  }
  base::Logf("db: wrote the analytics figures of {} session(s) in {}", ids.size(),
             base::FormatDuration(
                 std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)));
  return static_cast<int64_t>(ids.size());
}

namespace {

// The name is pasted into the SQL text, so it has to come from this fixed set and not from input.
// For the core part the query simply names that column twice.
std::string_view FactsColumn(FactsPart part) {
  return part == FactsPart::kVelocity ? "velocity"
         : part == FactsPart::kTimes  ? "times"
         : part == FactsPart::kTokens ? "tokens"
         : part == FactsPart::kCalls  ? "calls"
         : part == FactsPart::kUsage  ? "usage"
                                      : "core";
}

}  // namespace

// Fills out so that each entry answers the id at the same index. The blobs are read on the
// connection first, then decoded by several threads, and at last any session without usable
// figures is worked out from its rows on the calling thread.
base::Status ReadSessionFactsOf(sql::Conn& conn, std::span<const std::string> ids, FactsPart part,
                                int threads, std::vector<SessionFacts>* out) {
  out->assign(ids.size(), SessionFacts{});
  if (ids.empty()) return base::Status::OK();
  // The stored blobs, copied out of the statement: SQLite reads them on
  // this connection alone, the decoding of the copies is shared out below.
  struct Stored {
    std::string core, part;
    bool found = false;
  };
  std::vector<Stored> stored(ids.size());
  TextMap<size_t> position;
  position.reserve(ids.size());
  // If an id is repeated, emplace keeps its first place. The later places find no stored copy and
  // are worked out from the rows.
  for (size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
  // In chunks, because SQLite limits how many values one statement can bind. The version takes one
  // more beside the ids of the chunk.
  for (size_t i = 0; i < ids.size(); i += kAnalyticsChunk) {
    std::span<const std::string> chunk = ids.subspan(i, std::min(kAnalyticsChunk, ids.size() - i));
    std::vector<sql::Value> args;
    std::string in = inPlaceholders(chunk, &args);
    args.emplace_back(kSessionFactsVersion);
    TW_RETURN_IF_ERROR(ForEachRow(
        conn,
        fmt::format("SELECT session_id, core, {} FROM session_facts WHERE session_id IN {} AND version = ?",
                    FactsColumn(part), in),
        args, {"reading analytics figures", "scanning analytics figures", ""}, [&](sql::Stmt& stmt) {
          // Rows need not come in the order of the ids, so the place is looked up.
          auto it = position.find(stmt.TextView(0));
          if (it == position.end()) return base::Status::OK();
          Stored& s = stored[it->second];
          s.found = true;
          s.core.assign(stmt.BlobView(1));
          if (part != FactsPart::kCore) s.part.assign(stmt.BlobView(2));
          return base::Status::OK();
        }));
  }
  // What ForEachSessionFacts decodes, each session on one thread.
  std::vector<uint8_t> decoded(ids.size(), 0);
  // Each thread writes only to the entries of its own range. The flags in decoded are whole bytes
  // because threads set neighbouring ones at the same time, which the packed bits of a vector of
  // bool would not allow.
  auto decode = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      Stored& s = stored[i];
      if (!s.found) continue;
      SessionFacts& f = (*out)[i];
      // A blob that does not decode is treated like a missing one and falls to the rows below.
      if (DecodeFactsPart(s.core, FactsPart::kCore, &f) &&
          (part == FactsPart::kCore || DecodeFactsPart(s.part, part, &f))) {
        decoded[i] = 1;
      } else {
        // The failed decoding may have filled some fields, which must not show through.
        f = SessionFacts{};
      }
      // Swapping with a new string gives the memory back at once, where clear would keep it until
      // the end.
      std::string().swap(s.core);
      std::string().swap(s.part);
    }
  };
  // Zero or negative thread counts become one, and there are never more shares than ids. The list
  // is not empty here, so the upper bound is at least one, as clamp requires.
  const size_t n = std::clamp<size_t>(static_cast<size_t>(std::max(threads, 1)), 1, ids.size());
  // Rounded up so that the shares cover every id. Ten ids on four threads give 3 each, with 1 for
  // the last.
  const size_t per = (ids.size() + n - 1) / n;
  std::vector<std::thread> workers;
  for (size_t t = 1; t < n; ++t) {
    // Rounding up can use up the ids early. Five on four threads make shares of 2, 2 and 1, and
    // min turns the fourth into an empty range.
    const size_t from = std::min(ids.size(), t * per), to = std::min(ids.size(), (t + 1) * per);
    try {
      // When the system can start no more threads, the share is decoded here, so the work is
      // slower but complete.
      workers.emplace_back(decode, from, to);
    } catch (const std::system_error&) {
      decode(from, to);
    }
  }
  // The calling thread takes the first share itself.
  decode(0, std::min(ids.size(), per));
  // The threads write to locals of this function and to out, so all must have ended before the
  // results are read or the function returns.
  for (std::thread& w : workers) w.join();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (decoded[i] != 0) continue;
    // No current row: the same figures from the session's rows.
    base::Result<SessionFacts> live = ReadSessionFacts(conn, ids[i]);
    if (!live.ok()) return live.status();
    (*out)[i] = std::move(live).value();
  }
  return base::Status::OK();
}

// Calls back in the order of the ids, whatever order the rows arrive in. All ids go into one
// statement, so the caller must keep their number within what SQLite can bind. Decoding happens on
// the calling thread, unlike in ReadSessionFactsOf.
base::Status ForEachSessionFacts(sql::Conn& conn, std::span<const std::string> ids, FactsPart part,
                                 const std::function<void(size_t index, SessionFacts&)>& use) {
  if (ids.empty()) return base::Status::OK();
  const std::string_view column = FactsColumn(part);
  std::vector<sql::Value> args;
  std::string in = inPlaceholders(ids, &args);
  args.emplace_back(kSessionFactsVersion);
  TextMap<SessionFacts> found;
  found.reserve(ids.size());
  TW_RETURN_IF_ERROR(ForEachRow(
      conn,
      fmt::format("SELECT session_id, core, {} FROM session_facts WHERE session_id IN {} AND version = ?",
                  column, in),
      args, {"reading analytics figures", "scanning analytics figures", ""}, [&](sql::Stmt& stmt) {
        SessionFacts f;
        // A blob that does not decode is no error. The session stays out of the map and is worked
        // out from its rows below.
        if (!DecodeFactsPart(stmt.BlobView(1), FactsPart::kCore, &f)) return base::Status::OK();
        if (part != FactsPart::kCore && !DecodeFactsPart(stmt.BlobView(2), part, &f))
          return base::Status::OK();
        found.emplace(stmt.Text(0), std::move(f));
        return base::Status::OK();
      }));
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = found.find(ids[i]);
    if (it != found.end()) {
      // Called after the query has finished. The figures are handed over by plain reference, so
      // the callback may move them out. A repeated id would be given the same object again.
      use(i, it->second);
      continue;
    }
    // No current row: the same figures from the session's rows.
    base::Result<SessionFacts> live = ReadSessionFacts(conn, ids[i]);
    // An error ends the run here, when the callback may already have seen earlier sessions.
    if (!live.ok()) return live.status();
    use(i, *live);
  }
  return base::Status::OK();
}

base::Status DB::RefreshSessionFacts(std::string_view id) {
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  // Reading the rows and storing the figures share one transaction, so no other write can come
  // between them and leave figures that do not fit the rows.
  auto tx = sql::Tx::Begin(lease.conn());
  if (!tx.ok()) return base::Status::Wrap(tx.status(), "beginning transaction");
  TW_RETURN_IF_ERROR(RefreshSessionFactsStep(lease.conn(), id));
  return tx->Commit();
}

}  // namespace tarnwick::db

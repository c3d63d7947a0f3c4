// The usage-row query, its filter clauses and window, and the walk over the
// rows of a range.
#include "internal/db/analytics/usage_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/base/cores.h"
#include "internal/base/log.h"
#include "internal/db/analytics/analytics_filter.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/timeutil/time.h"
#include "internal/timeutil/zone.h"

namespace tarnwick::db {

timeutil::Zone UsageFilter::location() const {
  if (timezone.empty()) return timeutil::Zone::Machine();
  auto zone = timeutil::Zone::Load(timezone);
  return zone.ok() ? *zone : timeutil::Zone::Machine();
}

std::string paddedUTCBound(std::string_view bound, int hours) {
  timeutil::Time t = timeutil::ParseRFC3339(bound);
  if (t.IsZero()) return std::string(bound);
  return timeutil::Format(timeutil::Time::FromUnix(t.Unix() + int64_t{hours} * 3600));
}

void appendUsageFilterClauses(const UsageFilter& f, std::string* sql, std::vector<std::string>* args,
                              UsageTerms terms) {
  struct Term {
    const std::string& value;
    std::string_view column;
    bool include;
  };
  const Term all[] = {
      {f.agent, "s.agent", true},          {f.project, "s.project", true},
      {f.model, "m.model", true},          {f.exclude_project, "s.project", false},
      {f.exclude_agent, "s.agent", false}, {f.exclude_model, "m.model", false},
  };
  for (const Term& t : all) {
    if (t.value.empty()) continue;
    const bool of_message = t.column.starts_with("m.");
    if ((terms == UsageTerms::kSession && of_message) || (terms == UsageTerms::kMessage && !of_message))
      continue;
    size_t pieces = 0;
    for (size_t start = 0;;) {
      size_t comma = t.value.find(',', start);
      args->emplace_back(
          t.value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      ++pieces;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (pieces == 1) {
      *sql += fmt::format(" AND {} {} ?", t.column, t.include ? "=" : "!=");
    } else {
      *sql +=
          fmt::format(" AND {} {} ({})", t.column, t.include ? "IN" : "NOT IN", sql::Placeholders(pieces));
    }
  }
}

void BuildUsageRowQuery(const UsageFilter& f, std::string_view columns, std::string* sql,
                        std::vector<std::string>* args) {
  const bool bounded = !f.from.empty() || !f.to.empty();
  if (!bounded) {
    *sql = fmt::format(
        "SELECT {}, m.session_id, {} FROM messages m JOIN sessions s ON m.session_id = s.id "
        "WHERE m.token_usage != '' AND m.model != '' AND m.model != '<synthetic>' AND s.deleted_at IS NULL",
        kUsageRowTime, columns);
    appendUsageFilterClauses(f, sql, args);
    *sql += fmt::format(" ORDER BY {}, m.session_id, m.ordinal", kUsageRowTime);
    return;
  }
  // A row's time is its own when it has one, else its session's start. The
  // window's rows are thus those with their own time in it, and those
  // without one ('' or NULL) whose session started in it: three disjoint
  // parts, each found through idx_messages_usage_time, merged in row-time,
  // session id, ordinal order. The first, nearly every row, is read from
  // the index alone in that order (no sort, no message row, no session);
  // the rows without a time are looked up by their empty or missing time,
  // then joined to their session, rather than reading every message of the
  // window's sessions.
  std::string lo, hi;
  if (!f.from.empty()) lo = paddedUTCBound(f.from + "T00:00:00Z", -14);
  if (!f.to.empty()) hi = paddedUTCBound(f.to + "T23:59:59Z", 14);
  auto part = [&](std::string_view time, std::string_view from, std::string_view own, UsageTerms terms) {
    std::string q = fmt::format(
        "SELECT {0} AS usage_time, m.session_id AS usage_session, {1}, m.ordinal AS usage_ordinal FROM {2} "
        "WHERE m.token_usage != '' AND m.model != '' AND m.model != '<synthetic>' AND {3}",
        time, columns, from, own);
    if (!lo.empty()) {
      q += fmt::format(" AND {} >= ?", time);
      args->push_back(lo);
    }
    if (!hi.empty()) {
      q += fmt::format(" AND {} <= ?", time);
      args->push_back(hi);
    }
    appendUsageFilterClauses(f, &q, args, terms);
    return q;
  };
  *sql = part("m.timestamp", "messages m", "m.timestamp != ''", UsageTerms::kMessage);
  for (std::string_view timeless : {"m.timestamp = ''", "m.timestamp IS NULL"}) {
    *sql += " UNION ALL ";
    // CROSS JOIN keeps the messages as the outer loop.
    *sql +=
        part("s.started_at", "messages m CROSS JOIN sessions s ON m.session_id = s.id",
             fmt::format("{} AND s.started_at != '' AND s.deleted_at IS NULL", timeless), UsageTerms::kAll);
  }
  *sql += " ORDER BY usage_time, usage_session, usage_ordinal";
}

namespace {

// Numbers the sessions of the usage rows in the order they are met, reading
// each one's fields once; a session in the trash, outside the filter's
// agent and project terms, or not in the index gets kNone. The rows of one
// session mostly come together, so the last one is checked first.
class SessionNumbers {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  SessionNumbers(const UsageFilter& f, std::vector<UsageSession>* sessions) : sessions_(sessions) {
    sql_ =
        "SELECT COALESCE(s.display_name, s.id), s.agent, s.project, COALESCE(s.started_at, '') FROM sessions "
        "s "
        "WHERE s.id = ? AND s.deleted_at IS NULL";
    appendUsageFilterClauses(f, &sql_, &args_, UsageTerms::kSession);
  }

  base::Result<uint32_t> Of(sql::Conn& conn, std::string_view id) {
    if (has_last_ && id == last_id_) return last_;
    auto it = index_.find(id);
    if (it == index_.end()) {
      TW_ASSIGN_OR_RETURN(uint32_t number, Read(conn, id));
      it = index_.emplace(std::string(id), number).first;
    }
    last_id_ = it->first;
    last_ = it->second;
    has_last_ = true;
    return last_;
  }

 private:
  base::Result<uint32_t> Read(sql::Conn& conn, std::string_view id) {
    if (!stmt_) {
      auto stmt = conn.Prepare(sql_);
      if (!stmt.ok()) return stmt.status();
      stmt_ = std::move(*stmt);
    }
    stmt_->Reset();
    std::string bound(id);
    std::vector<sql::Value> values;
    values.reserve(args_.size() + 1);
    values.emplace_back(bound);
    values.insert(values.end(), args_.begin(), args_.end());
    TW_RETURN_IF_ERROR(stmt_->BindAll(values));
    auto row = stmt_->Step();
    if (!row.ok()) return row.status();
    if (!*row) return kNone;
    UsageSession s;
    s.id = std::move(bound);
    s.display_name = stmt_->Text(0);
    s.agent = stmt_->Text(1);
    s.project = stmt_->Text(2);
    s.started_at = stmt_->Text(3);
    stmt_->Reset();
    sessions_->push_back(std::move(s));
    return static_cast<uint32_t>(sessions_->size() - 1);
  }

  std::vector<UsageSession>* sessions_;
  std::string sql_;
  std::vector<std::string> args_;
  std::optional<sql::Stmt> stmt_;
  TextMap<uint32_t> index_;
  std::string_view last_id_;
  uint32_t last_ = kNone;
  bool has_last_ = false;
};

}  // namespace

base::Status WalkUsageRows(
    sql::Conn& conn, const UsageFilter& f, std::string_view columns, const UsageReportErrors& errors,
    std::vector<UsageSession>* sessions,
    const std::function<base::Status(sql::Stmt&, const std::string& day, uint32_t session)>& visit) {
  std::string query;
  std::vector<std::string> args;
  BuildUsageRowQuery(f, columns, &query, &args);
  auto stmt = conn.Prepare(query);
  if (!stmt.ok()) return base::Status::Wrap(stmt.status(), errors.querying);
  std::vector<sql::Value> values(args.begin(), args.end());
  if (base::Status st = stmt->BindAll(values); !st.ok()) return base::Status::Wrap(st, errors.querying);

  SessionNumbers numbers(f, sessions);
  timeutil::ZoneCursor zone(f.location());
  int64_t timeless = 0;
  std::string day;
  int64_t day_number = INT64_MIN;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return base::Status::Wrap(row.status(), errors.iterating);
    if (!*row) break;
    if (stmt->IsNull(0)) {
      // Neither the message nor its session has a time: no day holds it.
      ++timeless;
      continue;
    }
    std::string_view ts = stmt->TextView(0);
    timeutil::Time t = timeutil::ParseRFC3339(ts);
    if (!t.IsZero()) {
      // Rows come in time order: the day's text is made once per day.
      const int64_t days = zone.Civil(t).days;
      if (days != day_number) {
        day = timeutil::FormatDate(days);
        day_number = days;
      }
    } else {
      day.assign(ts.substr(0, std::min<size_t>(ts.size(), 10)));
      day_number = INT64_MIN;
    }
    if (!f.from.empty() && day < f.from) continue;
    if (!f.to.empty() && day > f.to) continue;
    auto session = numbers.Of(conn, stmt->TextView(1));
    if (!session.ok()) return base::Status::Wrap(session.status(), errors.querying);
    if (*session == SessionNumbers::kNone) continue;
    if (base::Status st = visit(*stmt, day, *session); !st.ok())
      return base::Status::Wrap(st, errors.scanning);
  }
  if (timeless > 0)
    base::Logf("usage: {} usage rows have no time and are left out of the range report", timeless);
  return base::Status::OK();
}

double RowSavings(const UsageCounters& c, const ModelRates& r) {
  return (r.input - r.cache_read) * static_cast<double>(c.cache_read) / 1'000'000.0 +
         r.input * static_cast<double>(c.cache_creation) / 1'000'000.0 -
         CacheWriteCost(c.cache_creation, c.cache_creation_1h, r);
}

namespace {

// Threads one usage walk uses at most.
constexpr int kWalkThreads = 4;
// A row without a response key: it counts alone.
constexpr uint32_t kNoResponse = UINT32_MAX;

// A term's comma-separated values; none for an empty term.
std::vector<std::string> TermValues(const std::string& v) {
  std::vector<std::string> out;
  if (v.empty()) return out;
  for (size_t start = 0;;) {
    size_t comma = v.find(',', start);
    out.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Whether `value` passes an including and an excluding term, as the
// clauses of appendUsageFilterClauses compare it (= / IN, != / NOT IN, on
// columns that are never NULL).
bool PassesTerms(std::string_view value, const std::vector<std::string>& in,
                 const std::vector<std::string>& out) {
  if (!in.empty() && std::find(in.begin(), in.end(), value) == in.end()) return false;
  return std::find(out.begin(), out.end(), value) == out.end();
}

}  // namespace

struct UsageRowSet {
  // Every row of every session in the index; else only those that the
  // walk of the scope it was read for may visit.
  bool whole = false;
  // The sessions that may have rows in the set, in the order read, and of
  // each the rows with no time at all (left out of `rows`).
  std::vector<UsageSession> sessions;
  std::vector<int64_t> timeless;
  // Numbered as the parts met them; which part read which session varies
  // from read to read, and no walk shows these numbers.
  std::vector<std::string> models;
  // A row with a time (its own, else its session's start), with what a
  // walk reads of it, so that a walk reads the rows one after the other.
  // `response` numbers its response key among the set's keys (kNoResponse:
  // none): equal keys, equal numbers. Plain fields without initialisers, so
  // that the rows are written once, by the threads that place them.
  struct Row {
    int64_t time_ns;  // with has_time_ns
    int64_t input, output, cache_creation, cache_read, cache_creation_1h;
    uint64_t key_hi, key_lo;  // with has_key
    uint32_t session, model;
    uint32_t response;
    uint32_t time_at, time_len;  // its own time in texts[text], with has_time
    uint8_t text;
    bool has_time, has_time_ns, has_key;
  };
  // In walk order: row time (byte order of the texts), session id, ordinal.
  std::unique_ptr<Row[]> row_data;
  std::span<Row> rows;
  std::vector<std::string> texts;
  uint32_t responses = 0;  // distinct response keys of the rows

  // A row's time text: its own, else its session's start.
  std::string_view time_of(const Row& r) const {
    return r.has_time ? std::string_view(texts[r.text]).substr(r.time_at, r.time_len)
                      : std::string_view(sessions[r.session].started_at);
  }
};

namespace {

// Ranges of sessions per reading thread: a thread that ends its range takes
// the next one, so that ranges of sessions without usage (of an agent that
// reports none) do not leave their thread idle.
constexpr size_t kRangesPerReader = 4;
// The size that WalkKey keeps of any time text longer than its prefix.
constexpr uint8_t kLongTime = 25;

// A usage row's place in walk order: the first 24 bytes of its time text
// (big-endian, so that integer order is byte order: an RFC 3339 time with
// milliseconds whole), the rank of its session's id and its ordinal; the
// full texts decide between equal prefixes of longer ones. `row` is the
// row in its part.
struct WalkKey {
  uint64_t prefix[3] = {0, 0, 0};
  int64_t ordinal = 0;
  uint32_t rank = 0;  // of the session id among the set's sessions
  uint32_t row = 0;
  uint8_t part = 0;
  uint8_t time_size = 0;  // the text's size, kLongTime for any longer than 24
};

void PrefixOf(std::string_view t, uint64_t out[3]) {
  unsigned char b[24] = {};
  std::memcpy(b, t.data(), std::min<size_t>(t.size(), 24));
  for (int w = 0; w < 3; ++w) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b[w * 8 + i];
    out[w] = v;
  }
}

// The rows of some of a set's sessions, in the order read (in blocks, so
// that no row is copied as they grow), with their keys (sorted once the
// part is read), their time texts and their models.
struct ReadPart {
  static constexpr size_t kBlockBits = 14;
  std::vector<std::unique_ptr<UsageRowSet::Row[]>> blocks;
  size_t size = 0;
  std::vector<WalkKey> keys;
  std::string texts;
  std::vector<std::string> models;  // numbered as first met in the part
  // The sessions the part has rows of, as (range, place in the range); a
  // row's session numbers them until the set's sessions are known.
  std::vector<std::pair<uint32_t, uint32_t>> sessions;
  base::Status status;

  UsageRowSet::Row& row(size_t i) { return blocks[i >> kBlockBits][i & ((size_t{1} << kBlockBits) - 1)]; }
  const UsageRowSet::Row& row(size_t i) const {
    return blocks[i >> kBlockBits][i & ((size_t{1} << kBlockBits) - 1)];
  }
  UsageRowSet::Row& add() {
    if ((size >> kBlockBits) == blocks.size())
      blocks.push_back(std::make_unique_for_overwrite<UsageRowSet::Row[]>(size_t{1} << kBlockBits));
    return row(size++);
  }
};

// What one reader reuses from session to session.
struct PartScratch {
  UsageFiguresView view;
  TextMap<uint32_t> model_index;   // the part's models
  std::vector<uint32_t> model_of;  // the session's models in the part
};

// Runs work(i) for i in [0, count): i = 0 on the calling thread, the others
// on threads of their own (on the caller's when one cannot be started).
template <typename Work>
void RunSideBySide(size_t count, Work&& work) {
  std::vector<std::thread> workers;
  for (size_t i = 1; i < count; ++i) {
    try {
      workers.emplace_back([&work, i] { work(i); });
    } catch (const std::system_error&) {
      work(i);
    }
  }
  if (count > 0) work(0);
  for (std::thread& w : workers) w.join();
}

}  // namespace

namespace {

// A session of the index as a read of a row set meets it, with whether it
// may have rows in the whole set and in the scope's: one without current
// figures may; one with them when its own times from first to last reach
// into the window, or when it has rows without a time of their own and its
// start lies in it.
struct SessionCandidate {
  UsageSession session;
  bool current = false;
  bool in_all = false, in_scope = false;
  bool decoded = false;       // its rows are in a part
  int64_t timeless_rows = 0;  // of those, the rows with no time at all
};

// Whether a session may have rows in the window [from, to] (empty: open):
// see SessionCandidate.
bool MayHaveRows(bool current, bool has_own, std::string_view first, std::string_view last, int64_t timeless,
                 std::string_view start, const std::string& from, const std::string& to) {
  if (!current) return true;
  if (has_own && (from.empty() || last >= from) && (to.empty() || first <= to)) return true;
  return timeless > 0 && !start.empty() && (from.empty() || start >= from) && (to.empty() || start <= to);
}

// The response keys are numbered in buckets by their first byte, whose
// order is theirs.
constexpr size_t kBuckets = 256;
size_t BucketOf(const UsageRowSet::Row& r) { return static_cast<size_t>(r.key_hi >> 56); }

// One read of a usage row set (ReadUsageRowSet), step by step: the
// sessions and the stored figures of those in the scope read in ranges side
// by side, the set's sessions chosen and ranked, the other figures read,
// each part's rows sorted, then merged into walk order, and the responses
// numbered.
class RowSetReader {
 public:
  RowSetReader(sql::Conn& conn, const UsageFilter* scope, bool widen, const UsageReportErrors& errors,
               std::span<sql::Conn* const> side, const UsageReadSplit& split)
      : conn_(conn),
        scope_(scope),
        widen_(widen),
        errors_(errors),
        side_(side),
        split_(split),
        set_(std::make_shared<UsageRowSet>()),
        rows_(*set_) {
    // The scope's window and session terms (none: every row of every session).
    if (scope != nullptr && !scope->from.empty()) lo_ = paddedUTCBound(scope->from + "T00:00:00Z", -14);
    if (scope != nullptr && !scope->to.empty()) hi_ = paddedUTCBound(scope->to + "T23:59:59Z", 14);
    if (scope != nullptr) {
      agents_in_ = TermValues(scope->agent);
      agents_out_ = TermValues(scope->exclude_agent);
      projects_in_ = TermValues(scope->project);
      projects_out_ = TermValues(scope->exclude_project);
    }
  }

  base::Result<std::shared_ptr<const UsageRowSet>> Read() {
    TW_RETURN_IF_ERROR(PlanReaders());
    TW_RETURN_IF_ERROR(ReadCandidates());
    ChooseSessions();
    RankSessions();
    // The whole set's sessions outside the scope, then every part finished.
    TW_RETURN_IF_ERROR(ReadOtherFigures());
    RunSideBySide(readers_, [this](size_t p) { FinishPart(p); });
    TW_RETURN_IF_ERROR(ReadFiguresFromRows());
    rows_.timeless.resize(n_);
    for (uint32_t j = 0; j < n_; ++j)
      rows_.timeless[j] = ranged_[candidate_of_[j].first][candidate_of_[j].second].timeless_rows;
    std::vector<std::vector<SessionCandidate>>().swap(ranged_);
    NumberModels();
    MergeParts();
    for (ReadPart& part : parts_) rows_.texts.push_back(std::move(part.texts));
    std::vector<ReadPart>().swap(parts_);
    NumberResponses();
    return std::shared_ptr<const UsageRowSet>(std::move(set_));
  }

 private:
  // The sessions are read in ranges of row ids on `conn` and the side
  // connections, one thread each; a thread decodes the stored figures of
  // every session that the set needs whatever the scope (those in the
  // scope's) as it reads them, into a part of its own.
  base::Status PlanReaders() {
    threads_ = split_.threads > 0 ? split_.threads : std::min(base::UsableCores(), kWalkThreads);
    if (!side_.empty() && threads_ > 1) {
      TW_RETURN_IF_ERROR(ForEachRow(conn_, "SELECT MIN(rowid), MAX(rowid) FROM sessions", {},
                                    {errors_.querying, errors_.scanning, errors_.iterating},
                                    [&](sql::Stmt& stmt) {
                                      first_id_ = stmt.Int(0);
                                      last_id_ = stmt.Int(1);
                                      return base::Status::OK();
                                    }));
      if (last_id_ >= first_id_ && static_cast<uint64_t>(last_id_ - first_id_) >= split_.sessions) {
        readers_ = std::min(side_.size() + 1, static_cast<size_t>(threads_));
        ranges_ = readers_ * kRangesPerReader;
      }
    }
    ranged_.resize(ranges_);
    // One part per reader, and one more for the sessions read from their rows.
    parts_.resize(readers_ + 1);
    scratches_.resize(readers_ + 1);
    return base::Status::OK();
  }

  sql::Conn& ConnOf(size_t reader) { return reader == 0 ? conn_ : *side_[reader - 1]; }

  // Appends the rows of `c` (range r, place i, started at `start`), its
  // stored usage part `data`, to part p; false when the data does not
  // decode. Each row is kept with its key but the rank, which waits for the
  // set's sessions.
  bool AddSession(size_t p, uint32_t r, uint32_t i, SessionCandidate& c, std::string_view start,
                  std::string_view data) {
    PartScratch& scratch = scratches_[p];
    UsageFiguresView& view = scratch.view;
    if (!DecodeUsageFiguresView(data, &view)) return false;
    ReadPart& part = parts_[p];
    scratch.model_of.clear();
    for (std::string_view name : view.models) {
      auto it = scratch.model_index.find(name);
      if (it == scratch.model_index.end()) {
        it = scratch.model_index.emplace(std::string(name), static_cast<uint32_t>(part.models.size())).first;
        part.models.emplace_back(name);
      }
      scratch.model_of.push_back(it->second);
    }
    const uint32_t session = static_cast<uint32_t>(part.sessions.size());
    part.sessions.emplace_back(r, i);
    const uint32_t text_base = static_cast<uint32_t>(part.texts.size());
    part.texts.append(view.texts);
    for (const UsageFigureRow& row : view.rows) {
      std::string_view time;
      if (row.has_time) {
        time = view.time(row);
      } else if (!start.empty()) {
        time = start;
      } else {
        // Neither the message nor its session has a time: no day holds it.
        ++c.timeless_rows;
        continue;
      }
      WalkKey k;
      PrefixOf(time, k.prefix);
      k.ordinal = row.ordinal;
      k.row = static_cast<uint32_t>(part.size);
      k.part = static_cast<uint8_t>(p);
      k.time_size = static_cast<uint8_t>(std::min<size_t>(time.size(), kLongTime));
      part.keys.push_back(k);
      part.add() = {.time_ns = row.has_time_ns ? row.time_ns : 0,
                    .input = row.input,
                    .output = row.output,
                    .cache_creation = row.cache_creation,
                    .cache_read = row.cache_read,
                    .cache_creation_1h = row.cache_creation_1h,
                    .key_hi = row.key ? row.key->hi : 0,
                    .key_lo = row.key ? row.key->lo : 0,
                    .session = session,                    // the part's number until merged
                    .model = scratch.model_of[row.model],  // the same
                    .response = kNoResponse,
                    .time_at = row.has_time ? text_base + row.time_at : 0,
                    .time_len = row.has_time ? row.time_len : 0,
                    .text = static_cast<uint8_t>(p),
                    .has_time = row.has_time,
                    .has_time_ns = row.has_time_ns,
                    .has_key = row.key.has_value()};
    }
    c.decoded = true;
    return true;
  }

  // Runs read(range, reader) for every range, each reader taking the next
  // range left when it is done with one; the first failure wins.
  template <typename Read>
  base::Status EachRange(Read&& read) {
    std::atomic<size_t> next{0};
    std::vector<base::Status> status(readers_);
    RunSideBySide(readers_, [&](size_t reader) {
      for (size_t r = next++; r < ranges_ && status[reader].ok(); r = next++)
        status[reader] = read(r, reader);
    });
    for (const base::Status& st : status) TW_RETURN_IF_ERROR(st);
    return base::Status::OK();
  }

  // Every session in the index as a candidate, with the stored figures of
  // those in the scope decoded as they are read.
  base::Status ReadCandidates() {
    return EachRange([&](size_t r, size_t reader) { return ReadCandidateRange(r, reader); });
  }

  base::Status ReadCandidateRange(size_t r, size_t reader) {
    std::string query =
        "SELECT s.id, COALESCE(s.display_name, s.id), s.agent, s.project, COALESCE(s.started_at, ''), "
        "f.version, f.usage_first, f.usage_last, f.usage_timeless, f.usage FROM sessions s LEFT JOIN "
        "session_facts f ON f.session_id = s.id WHERE s.deleted_at IS NULL";
    std::vector<sql::Value> args;
    // The first range has no lower bound and the last no upper one.
    const uint64_t span = static_cast<uint64_t>(last_id_ - first_id_) / ranges_ + 1;
    const int64_t from = first_id_ + static_cast<int64_t>(span * r);
    if (r > 0) {
      query += " AND s.rowid >= ?";
      args.emplace_back(from);
    }
    if (r + 1 < ranges_) {
      query += " AND s.rowid < ?";
      args.emplace_back(from + static_cast<int64_t>(span));
    }
    std::vector<SessionCandidate>& candidates = ranged_[r];
    return ForEachRow(
        ConnOf(reader), query, args, {errors_.querying, errors_.scanning, errors_.iterating},
        [&](sql::Stmt& stmt) {
          SessionCandidate& c = candidates.emplace_back();
          c.session = {stmt.Text(0), stmt.Text(1), stmt.Text(2), stmt.Text(3), stmt.Text(4)};
          c.current = !stmt.IsNull(5) && stmt.Int(5) == kSessionFactsVersion;
          const bool has_own = c.current && !stmt.IsNull(6);
          const std::string_view first = has_own ? stmt.TextView(6) : "",
                                 last = has_own ? stmt.TextView(7) : "";
          const int64_t timeless = c.current ? stmt.Int(8) : 0;
          const std::string_view start = c.session.started_at;
          c.in_all = MayHaveRows(c.current, has_own, first, last, timeless, start, "", "");
          c.in_scope = c.in_all;
          if (scope_ != nullptr) {
            c.in_scope = PassesTerms(c.session.agent, agents_in_, agents_out_) &&
                         PassesTerms(c.session.project, projects_in_, projects_out_) &&
                         MayHaveRows(c.current, has_own, first, last, timeless, start, lo_, hi_);
          }
          // A row that does not decode is read from the session's rows.
          if (c.current && c.in_scope) {
            (void)AddSession(reader, static_cast<uint32_t>(r), static_cast<uint32_t>(candidates.size() - 1),
                             c, start, stmt.BlobView(9));
          }
          return base::Status::OK();
        });
  }

  // The set: every session's rows when the scope's window holds at least
  // half of the sessions that have any (reading all costs at most twice
  // the scope's reading), else the scope's. Its sessions (those that may
  // have rows in it: the others have none to walk) are numbered in the
  // order read.
  void ChooseSessions() {
    size_t all = 0, scoped = 0;
    for (const std::vector<SessionCandidate>& candidates : ranged_) {
      for (const SessionCandidate& c : candidates) {
        all += c.in_all ? 1 : 0;
        scoped += c.in_scope ? 1 : 0;
      }
    }
    rows_.whole = scope_ == nullptr || (widen_ && scoped * 2 >= all);
    if (rows_.whole) {
      lo_.clear();
      hi_.clear();
    }
    bounded_ = !lo_.empty() || !hi_.empty();
    number_.resize(ranges_);
    for (size_t r = 0; r < ranges_; ++r) {
      number_[r].assign(ranged_[r].size(), UINT32_MAX);
      for (size_t i = 0; i < ranged_[r].size(); ++i) {
        SessionCandidate& c = ranged_[r][i];
        if (!(rows_.whole ? c.in_all : c.in_scope)) continue;
        number_[r][i] = static_cast<uint32_t>(rows_.sessions.size());
        candidate_of_.emplace_back(static_cast<uint32_t>(r), static_cast<uint32_t>(i));
        rows_.sessions.push_back(std::move(c.session));
      }
    }
    n_ = rows_.sessions.size();
  }

  // Each set session's rank by id.
  void RankSessions() {
    rank_.resize(n_);
    std::vector<uint32_t> order(n_);
    for (uint32_t c = 0; c < n_; ++c) order[c] = c;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return rows_.sessions[a].id < rows_.sessions[b].id; });
    for (uint32_t r = 0; r < n_; ++r) rank_[order[r]] = r;
    session_of_.resize(parts_.size());
  }

  std::string_view TimeOf(const WalkKey& k) const {
    const ReadPart& part = parts_[k.part];
    const UsageRowSet::Row& r = part.row(k.row);
    return r.has_time ? std::string_view(part.texts).substr(r.time_at, r.time_len)
                      : std::string_view(rows_.sessions[session_of_[k.part][r.session]].started_at);
  }

  // A total order (a session's rows have distinct ordinals), so that the
  // merged rows are the same however the read is split. Ranks among a
  // subset of the sessions keep their order, so the rows of any filter are
  // in this order too.
  bool Less(const WalkKey& a, const WalkKey& b) const {
    if (a.prefix[0] != b.prefix[0]) return a.prefix[0] < b.prefix[0];
    if (a.prefix[1] != b.prefix[1]) return a.prefix[1] < b.prefix[1];
    if (a.prefix[2] != b.prefix[2]) return a.prefix[2] < b.prefix[2];
    if (a.time_size == kLongTime || b.time_size == kLongTime) {
      if (int c = TimeOf(a).compare(TimeOf(b)); c != 0) return c < 0;
    } else if (a.time_size != b.time_size) {
      return a.time_size < b.time_size;
    }
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.ordinal < b.ordinal;
  }

  // Part p's keys with their ranks, those outside the window dropped, sorted.
  void FinishPart(size_t p) {
    ReadPart& part = parts_[p];
    session_of_[p].clear();
    for (const auto& [r, i] : part.sessions) session_of_[p].push_back(number_[r][i]);
    for (WalkKey& k : part.keys) k.rank = rank_[session_of_[p][part.row(k.row).session]];
    if (bounded_) {
      std::erase_if(part.keys, [&](const WalkKey& k) {
        const std::string_view t = TimeOf(k);
        return (!lo_.empty() && t < lo_) || (!hi_.empty() && t > hi_);
      });
    }
    std::sort(part.keys.begin(), part.keys.end(),
              [this](const WalkKey& a, const WalkKey& b) { return Less(a, b); });
  }

  // The stored figures of the set's sessions with current figures that the
  // first reading did not decode (those of the whole set outside the scope).
  base::Status ReadOtherFigures() {
    return EachRange([&](size_t r, size_t reader) { return ReadOtherFiguresOfRange(r, reader); });
  }

  base::Status ReadOtherFiguresOfRange(size_t r, size_t reader) {
    std::vector<std::string> ids;
    std::vector<uint32_t> places;
    for (size_t i = 0; i < ranged_[r].size(); ++i) {
      const SessionCandidate& c = ranged_[r][i];
      if (number_[r][i] != UINT32_MAX && c.current && !c.decoded) {
        ids.push_back(rows_.sessions[number_[r][i]].id);
        places.push_back(static_cast<uint32_t>(i));
      }
    }
    TextMap<uint32_t> place_of;
    for (size_t k = 0; k < ids.size(); ++k) place_of.emplace(ids[k], places[k]);
    for (size_t k = 0; k < ids.size(); k += kAnalyticsChunk) {
      std::span<const std::string> chunk(ids.data() + k, std::min(kAnalyticsChunk, ids.size() - k));
      std::vector<sql::Value> args;
      std::string in = inPlaceholders(chunk, &args);
      args.emplace_back(kSessionFactsVersion);
      base::Status st = ForEachRow(
          ConnOf(reader),
          fmt::format("SELECT session_id, usage FROM session_facts WHERE session_id IN {} AND version = ?",
                      in),
          args, {"reading analytics figures", "scanning analytics figures", ""}, [&](sql::Stmt& stmt) {
            auto it = place_of.find(stmt.TextView(0));
            if (it == place_of.end()) return base::Status::OK();
            const uint32_t i = it->second;
            (void)AddSession(reader, static_cast<uint32_t>(r), i, ranged_[r][i],
                             rows_.sessions[number_[r][i]].started_at, stmt.BlobView(1));
            return base::Status::OK();
          });
      if (!st.ok()) return base::Status::Wrap(st, errors_.querying);
    }
    return base::Status::OK();
  }

  // The sessions without a current stored row (or whose row does not
  // decode): the same figures from their rows, on `conn`, into the last
  // part, which is then finished.
  base::Status ReadFiguresFromRows() {
    const size_t live = readers_;
    for (uint32_t j = 0; j < n_; ++j) {
      const auto [r, i] = candidate_of_[j];
      SessionCandidate& c = ranged_[r][i];
      if (c.decoded) continue;
      const UsageSession& session = rows_.sessions[j];
      base::Result<SessionFacts> facts = ReadSessionFacts(conn_, session.id);
      if (!facts.ok()) return base::Status::Wrap(facts.status(), errors_.querying);
      if (!AddSession(live, r, i, c, session.started_at, EncodeFactsPart(*facts, FactsPart::kUsage)))
        return base::Status::Wrap(base::Status::Corruption(fmt::format(
                                      "the usage figures of session {} do not decode", session.id)),
                                  errors_.querying);
    }
    FinishPart(live);
    return base::Status::OK();
  }

  // The set's models: the parts' in part order.
  void NumberModels() {
    model_numbers_.resize(parts_.size());
    TextMap<uint32_t> model_indexes;
    for (size_t p = 0; p < parts_.size(); ++p) {
      for (const std::string& name : parts_[p].models) {
        auto [it, added] = model_indexes.emplace(name, static_cast<uint32_t>(rows_.models.size()));
        if (added) rows_.models.push_back(name);
        model_numbers_[p].push_back(it->second);
      }
    }
  }

  // The parts' sorted rows merged into walk order, in a few slices side by
  // side: each slice holds, of every part, the rows from the first at or
  // after its pivot to the last before the next slice's, and merges them.
  void MergeParts() {
    const auto less = [this](const WalkKey& a, const WalkKey& b) { return Less(a, b); };
    size_t total = 0, largest = 0;
    for (size_t p = 0; p < parts_.size(); ++p) {
      total += parts_[p].keys.size();
      if (parts_[p].keys.size() > parts_[largest].keys.size()) largest = p;
    }
    if (total >= split_.rows) slices_ = static_cast<size_t>(std::max(threads_, 1));
    // cuts[s][p]: where slice s begins in part p's rows.
    std::vector<std::vector<size_t>> cuts(slices_ + 1, std::vector<size_t>(parts_.size(), 0));
    for (size_t p = 0; p < parts_.size(); ++p) cuts[slices_][p] = parts_[p].keys.size();
    for (size_t s = 1; s < slices_; ++s) {
      const WalkKey pivot = parts_[largest].keys[parts_[largest].keys.size() * s / slices_];
      for (size_t p = 0; p < parts_.size(); ++p) {
        const std::vector<WalkKey>& keys = parts_[p].keys;
        cuts[s][p] =
            static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), pivot, less) - keys.begin());
      }
    }
    slice_at_.assign(slices_ + 1, 0);
    for (size_t s = 0; s <= slices_; ++s) {
      for (size_t p = 0; p < parts_.size(); ++p) slice_at_[s] += cuts[s][p];
    }
    keyed_.assign(slices_, std::vector<size_t>(kBuckets, 0));
    // Each row is written once, by the thread of its slice.
    rows_.row_data = std::make_unique_for_overwrite<UsageRowSet::Row[]>(total);
    rows_.rows = std::span<UsageRowSet::Row>(rows_.row_data.get(), total);
    RunSideBySide(slices_, [&](size_t s) {
      std::vector<size_t> at = cuts[s];
      size_t out = slice_at_[s];
      for (;;) {
        size_t next = parts_.size();
        for (size_t p = 0; p < parts_.size(); ++p) {
          if (at[p] == cuts[s + 1][p]) continue;
          if (next == parts_.size() || less(parts_[p].keys[at[p]], parts_[next].keys[at[next]])) next = p;
        }
        if (next == parts_.size()) break;
        const WalkKey& k = parts_[next].keys[at[next]++];
        UsageRowSet::Row& r = rows_.rows[out++];
        r = parts_[next].row(k.row);
        r.session = session_of_[next][r.session];
        r.model = model_numbers_[next][r.model];
        if (r.has_key) ++keyed_[s][BucketOf(r)];
      }
    });
  }

  // The copies of each response: their keys numbered, equal keys alike, in
  // the order of (key, row); each bucket is sorted on its own.
  void NumberResponses() {
    struct Keyed {
      uint64_t hi, lo;
      uint32_t slot;
    };
    // start[b]: where bucket b begins; keyed_[s][b] becomes where slice s
    // writes its keys of bucket b.
    std::vector<size_t> start(kBuckets + 1, 0);
    for (size_t b = 0; b < kBuckets; ++b) {
      size_t at = start[b];
      for (size_t s = 0; s < slices_; ++s) {
        const size_t n_keyed = keyed_[s][b];
        keyed_[s][b] = at;
        at += n_keyed;
      }
      start[b + 1] = at;
    }
    auto keys = std::make_unique_for_overwrite<Keyed[]>(start[kBuckets]);
    RunSideBySide(slices_, [&](size_t s) {
      std::vector<size_t>& at = keyed_[s];
      for (size_t i = slice_at_[s]; i < slice_at_[s + 1]; ++i) {
        const UsageRowSet::Row& r = rows_.rows[i];
        if (r.has_key) keys[at[BucketOf(r)]++] = {r.key_hi, r.key_lo, static_cast<uint32_t>(i)};
      }
    });
    // Of each bucket: its keys sorted, each row numbered within the bucket,
    // and how many differ.
    std::vector<uint32_t> distinct(kBuckets, 0);
    RunSideBySide(slices_, [&](size_t w) {
      for (size_t b = kBuckets * w / slices_; b < kBuckets * (w + 1) / slices_; ++b) {
        Keyed* first = keys.get() + start[b];
        Keyed* last = keys.get() + start[b + 1];
        std::sort(first, last, [](const Keyed& x, const Keyed& y) {
          if (x.hi != y.hi) return x.hi < y.hi;
          if (x.lo != y.lo) return x.lo < y.lo;
          return x.slot < y.slot;
        });
        uint32_t d = 0;
        for (Keyed* it = first; it != last; ++it) {
          if (it != first && (it->hi != (it - 1)->hi || it->lo != (it - 1)->lo)) ++d;
          rows_.rows[it->slot].response = d;
        }
        if (first != last) ++d;
        distinct[b] = d;
      }
    });
    std::vector<uint32_t> base(kBuckets, 0);
    for (size_t b = 0; b < kBuckets; ++b) {
      base[b] = rows_.responses;
      rows_.responses += distinct[b];
    }
    RunSideBySide(slices_, [&](size_t s) {
      for (size_t i = slice_at_[s]; i < slice_at_[s + 1]; ++i) {
        UsageRowSet::Row& r = rows_.rows[i];
        if (r.has_key) r.response += base[BucketOf(r)];
      }
    });
  }

  sql::Conn& conn_;
  const UsageFilter* scope_;
  const bool widen_;
  const UsageReportErrors& errors_;
  std::span<sql::Conn* const> side_;
  const UsageReadSplit& split_;
  std::shared_ptr<UsageRowSet> set_;
  UsageRowSet& rows_;

  std::string lo_, hi_;
  bool bounded_ = false;
  std::vector<std::string> agents_in_, agents_out_, projects_in_, projects_out_;

  int threads_ = 1;
  size_t readers_ = 1, ranges_ = 1;
  int64_t first_id_ = 0, last_id_ = 0;
  std::vector<std::vector<SessionCandidate>> ranged_;
  std::vector<ReadPart> parts_;
  std::vector<PartScratch> scratches_;

  // The set's number of each candidate (UINT32_MAX: not in the set), and
  // the candidate of each set session.
  std::vector<std::vector<uint32_t>> number_;
  std::vector<std::pair<uint32_t, uint32_t>> candidate_of_;
  size_t n_ = 0;
  std::vector<uint32_t> rank_;
  // Of each part, the set's number of each of its sessions.
  std::vector<std::vector<uint32_t>> session_of_;
  std::vector<std::vector<uint32_t>> model_numbers_;

  size_t slices_ = 1;
  // Where each slice's rows begin, and of each slice the keyed rows per
  // bucket.
  std::vector<size_t> slice_at_;
  std::vector<std::vector<size_t>> keyed_;
};

}  // namespace

base::Result<std::shared_ptr<const UsageRowSet>> ReadUsageRowSet(sql::Conn& conn, const UsageFilter* scope,
                                                                 bool widen, const UsageReportErrors& errors,
                                                                 std::span<sql::Conn* const> side,
                                                                 const UsageReadSplit& split) {
  return RowSetReader(conn, scope, widen, errors, side, split).Read();
}

bool IsWholeUsageRowSet(const UsageRowSet& rows) { return rows.whole; }

UsageCounters UsageWalk::counters(const Row& r) const {
  const UsageRowSet::Row& row = from->rows[r.at];
  return {.input = row.input,
          .output = row.output,
          .cache_creation = row.cache_creation,
          .cache_read = row.cache_read,
          .cache_creation_1h = row.cache_creation_1h};
}

std::optional<ResponseKey> UsageWalk::key(const Row& r) const {
  const UsageRowSet::Row& row = from->rows[r.at];
  if (!row.has_key) return std::nullopt;
  return ResponseKey{row.key_hi, row.key_lo};
}

UsageWalk WalkUsageRowSet(std::shared_ptr<const UsageRowSet> from, const UsageFilter& f) {
  const UsageRowSet& rows = *from;
  UsageWalk walk;
  std::vector<UsageSession>* sessions = &walk.sessions;
  // The window and the terms.
  const bool bounded = !f.from.empty() || !f.to.empty();
  std::string lo, hi;
  if (!f.from.empty()) lo = paddedUTCBound(f.from + "T00:00:00Z", -14);
  if (!f.to.empty()) hi = paddedUTCBound(f.to + "T23:59:59Z", 14);
  std::vector<uint8_t> model_kept(rows.models.size(), 1);
  {
    const std::vector<std::string> in = TermValues(f.model), out = TermValues(f.exclude_model);
    for (size_t m = 0; m < rows.models.size(); ++m) model_kept[m] = PassesTerms(rows.models[m], in, out);
  }
  std::vector<uint8_t> session_kept(rows.sessions.size(), 1);
  {
    const std::vector<std::string> agents_in = TermValues(f.agent), agents_out = TermValues(f.exclude_agent);
    const std::vector<std::string> projects_in = TermValues(f.project),
                                   projects_out = TermValues(f.exclude_project);
    for (size_t c = 0; c < rows.sessions.size(); ++c) {
      const UsageSession& s = rows.sessions[c];
      session_kept[c] =
          PassesTerms(s.agent, agents_in, agents_out) && PassesTerms(s.project, projects_in, projects_out);
    }
  }
  int64_t timeless = 0;
  if (!bounded) {
    for (size_t c = 0; c < rows.sessions.size(); ++c) {
      if (session_kept[c]) timeless += rows.timeless[c];
    }
  }
  // The rows are in byte order of their time texts: the window's are those
  // from the first at or after `lo` to the last at or before `hi`.
  auto first = rows.rows.begin(), last = rows.rows.end();
  if (!lo.empty()) {
    first =
        std::partition_point(first, last, [&](const UsageRowSet::Row& r) { return rows.time_of(r) < lo; });
  }
  if (!hi.empty()) {
    last =
        std::partition_point(first, last, [&](const UsageRowSet::Row& r) { return rows.time_of(r) <= hi; });
  }

  timeutil::ZoneCursor zone(f.location());
  std::vector<uint32_t> number(rows.sessions.size(), UINT32_MAX);
  std::vector<uint32_t> model_number(rows.models.size(), UINT32_MAX);
  std::string day;
  int64_t day_number = INT64_MIN;
  uint32_t day_index = 0;
  bool new_day = true;
  TextMap<uint32_t> day_indexes;
  walk.rows.reserve(static_cast<size_t>(last - first));
  for (auto it = first; it != last; ++it) {
    const UsageRowSet::Row& row = *it;
    if (!session_kept[row.session] || !model_kept[row.model]) continue;
    std::optional<int64_t> ns;
    if (row.has_time) {
      if (row.has_time_ns) ns = row.time_ns;
    } else if (timeutil::Time t = timeutil::ParseRFC3339(rows.time_of(row)); !t.IsZero()) {
      ns = t.UnixNanos();
    }
    if (ns) {
      const int64_t days = zone.LocalDays(timeutil::Time::FromUnixNanos(*ns));
      if (days != day_number) {
        day = timeutil::FormatDate(days);
        day_number = days;
        new_day = true;
      }
    } else {
      const std::string_view time = rows.time_of(row);
      day.assign(time.substr(0, std::min<size_t>(time.size(), 10)));
      day_number = INT64_MIN;
      new_day = true;
    }
    if (!f.from.empty() && day < f.from) continue;
    if (!f.to.empty() && day > f.to) continue;
    if (new_day) {
      auto [at, added] = day_indexes.emplace(day, static_cast<uint32_t>(walk.days.size()));
      if (added) walk.days.push_back(day);
      day_index = at->second;
      new_day = false;
    }
    uint32_t& session = number[row.session];
    if (session == UINT32_MAX) {
      session = static_cast<uint32_t>(sessions->size());
      sessions->push_back(rows.sessions[row.session]);
    }
    uint32_t& model = model_number[row.model];
    if (model == UINT32_MAX) {
      model = static_cast<uint32_t>(walk.models.size());
      walk.models.push_back(rows.models[row.model]);
    }
    walk.rows.push_back({.day = day_index,
                         .session = session,
                         .model = model,
                         .at = static_cast<uint32_t>(it - rows.rows.begin())});
  }
  // Of each response's copies, in walk order, the first counts until a
  // later one is preferred over it (CountedResponses's rule); a row without
  // a key counts alone.
  std::vector<uint32_t> counted_copy(rows.responses, UINT32_MAX);
  for (uint32_t i = 0; i < walk.rows.size(); ++i) {
    UsageWalk::Row& r = walk.rows[i];
    const UsageRowSet::Row& row = rows.rows[r.at];
    if (row.response == kNoResponse) {
      r.counted = true;
      continue;
    }
    uint32_t& counted = counted_copy[row.response];
    if (counted == UINT32_MAX) {
      counted = i;
      r.counted = true;
    } else if (parser::PreferUsage(row.output, rows.rows[walk.rows[counted].at].output)) {
      walk.rows[counted].counted = false;
      counted = i;
      r.counted = true;
    }
  }
  if (timeless > 0)
    base::Logf("usage: {} usage rows have no time and are left out of the range report", timeless);
  walk.from = std::move(from);
  return walk;
}

base::Result<UsageWalk> WalkUsageFacts(sql::Conn& conn, const UsageFilter& f,
                                       const UsageReportErrors& errors) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const UsageRowSet> rows,
                      ReadUsageRowSet(conn, &f, /*widen=*/false, errors));
  return WalkUsageRowSet(std::move(rows), f);
}

}  // namespace tarnwick::db

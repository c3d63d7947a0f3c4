// The full-text index of one lane of a bulk load, made without FTS5's
// insert path.
//
// FTS5 indexes a document by writing each of its tokens into a hash table
// of pending terms three times (the term, and its one- and two-character
// prefixes for the prefix indexes), flushes the table as a segment at
// every commit and every megabyte, and merges the segments. A lane knows
// its documents come in ascending id order and are only ever added, so it
// keeps one pending index of its own instead: per FTS5 key (the index's
// first byte and the term), the doclist in nearly FTS5's own encoding,
// appended to in pieces cut from large blocks of memory, found with one
// lookup per token (a term's entry points at its prefixes' entries). When
// the pending index passes a memory budget its keys are sorted and it is
// written to a scratch file as a run. At the end the runs are merged key
// by key (a key's doclist in a later run continues the one of the run
// before, as the ids ascend) into one segment, written as FTS5's
// 'optimize' writes its output (FtsSegmentWriter), with the table's
// averages and structure records: the table then holds what indexing
// every document through FTS5 and optimizing would have left, but for the
// segment's number and level.
//
// One thread at a time may use an FtsLaneIndex.
#ifndef TARNWICK_INTERNAL_DB_FULLTEXT_FTS_LANE_H_
#define TARNWICK_INTERNAL_DB_FULLTEXT_FTS_LANE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/env.h"
#include "internal/base/status.h"

namespace tarnwick::db {

namespace sql {
class Conn;
}
class FtsSegmentSink;

class FtsLaneIndex {
 public:
  // What the pending index may hold before it is written out as a run.
  static constexpr int64_t kDefaultMemoryBudget = int64_t{4} << 20;

  // `conn`: a database holding the schema's messages_fts table with
  // nothing indexed yet; it must outlive the object, and nothing else may
  // write the table's shadow tables meanwhile. `scratch_path`: a file
  // that is made for the runs and removed at once (what was there is
  // replaced); its space is given back when the object goes. The file is
  // made, removed and written through `env`, which must outlive the object.
  static base::Result<std::unique_ptr<FtsLaneIndex>> New(sql::Conn* conn, const std::string& scratch_path,
                                                         base::Env& env,
                                                         int64_t memory_budget = kDefaultMemoryBudget);
  ~FtsLaneIndex();
  FtsLaneIndex(const FtsLaneIndex&) = delete;
  FtsLaneIndex& operator=(const FtsLaneIndex&) = delete;

  // Indexes document `id`: its text, tokenized as the table would (from
  // `stream`, made by FtsTokenizer::Tokenize for exactly this text, or by
  // the tokenizer when the stream is empty or does not fit the text), and
  // writes its %_docsize row, inside the caller's transaction if one is
  // open. REQUIRES: ids strictly ascending across calls (another id fails
  // and indexes nothing).
  base::Status Add(int64_t id, std::string_view text, std::string_view stream);

  // Writes the index of every document added into the table, in a
  // transaction of its own. REQUIRES: no transaction open on the
  // connection; nothing is added afterwards.
  base::Status Finish();
  // The table's structure and averages records as Finish() leaves them;
  // none: the table's own record stays as it is.
  struct Records {
    std::optional<std::string> structure, averages;
  };
  // The same as Finish(), but nothing is written into the table (it is only
  // read, outside any transaction): the segment's records go to `out` as
  // the merge writes them (its %_data records, the leaves in ascending id
  // order, and its %_idx rows), and the structure and averages records into
  // `*records`. A failure of `out` ends the merge and is returned.
  base::Status Finish(FtsSegmentSink* out, Records* records);

  // Runs written so far.
  int runs() const;

 private:
  struct State;
  explicit FtsLaneIndex(std::unique_ptr<State> state);
  base::Status Merge(FtsSegmentSink* out, Records* records);
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_FULLTEXT_FTS_LANE_H_

// Token usage counted once per model response.
//
// One API response can reach a session file as several records: Claude Code
// writes a reply that runs tools in parallel as one line per tool call,
// interleaved with the tool results, and every line repeats the reply's
// usage; early streamed chunks of a reply carry partial figures (9 output
// tokens, then 258). Each such record stays a message of its own, but every
// sum of usage (a session's output tokens, its cost, a usage report) counts
// the response once:
//   - the key of a response is its message id and its request id; a record
//     without a request id is keyed by its message id alone; a record without
//     a message id is a response of its own (it has no key);
//   - of the records of one response, the one with the most output tokens is
//     counted (an earlier one on a tie), so a partial chunk never wins over
//     the final figures.
// Every reader that adds up usage uses ResponseUsageKey and PreferUsage, so
// that no report disagrees with the session row.
//
// Threads: pure functions and a plain value type.
#ifndef TARNWICK_INTERNAL_PARSER_RESPONSE_USAGE_H_
#define TARNWICK_INTERNAL_PARSER_RESPONSE_USAGE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/parser/model.h"

namespace tarnwick::parser {

// Addition that wraps around at 64 bits, for sums of counts read from records: a
// sum of hostile counts must not be undefined behaviour.
inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The key of the response a record came from; nullopt when `message_id` is
// empty (the record counts alone). Distinct (message id, request id) pairs
// give distinct keys.
std::optional<std::string> ResponseUsageKey(std::string_view message_id, std::string_view request_id);

// True when a record of a response with `output` output tokens replaces the
// one counted so far (`counted_output`): strictly more output tokens.
inline bool PreferUsage(int64_t output, int64_t counted_output) { return output > counted_output; }

// A session's token figures with each response counted once: the sum of the
// counted output tokens and the largest context.
struct SessionTokenTotals {
  int64_t total_output_tokens = 0;
  bool has_total_output_tokens = false;
  int64_t peak_context_tokens = 0;
  bool has_peak_context_tokens = false;
};

// Accumulates SessionTokenTotals message by message (in any order). An
// append starts from the stored totals and seeds the counted output of the
// stored responses that the appended records may continue; the totals then
// grow by what the appended records add.
class SessionTokenCounter {
 public:
  SessionTokenCounter() = default;
  explicit SessionTokenCounter(const SessionTokenTotals& start) : totals_(start) {}

  // Records that `output` tokens are already counted in the totals for the
  // response `key`.
  void Seed(const std::string& key, int64_t output);
  // Counts one message's figures; `key` is ResponseUsageKey of its ids.
  void Add(const std::optional<std::string>& key, bool has_output, int64_t output, bool has_context,
           int64_t context);
  // Counts a message by its token presence (TokenPresence) and ids.
  void Add(const ParsedMessage& m);

  const SessionTokenTotals& totals() const { return totals_; }
  // The output tokens counted so far for `key`; nullopt when none.
  std::optional<int64_t> CountedOutput(const std::string& key) const;

 private:
  SessionTokenTotals totals_;
  // key -> output tokens counted for that response.
  std::unordered_map<std::string, int64_t> counted_;
};

// SessionTokenCounter over `messages`.
SessionTokenTotals SumSessionTokens(std::span<const ParsedMessage> messages);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_RESPONSE_USAGE_H_

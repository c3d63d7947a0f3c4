/*
 * Turns the usage figures of parsed messages into session totals by remembering, per response key,
 * how much output is already counted. SumSessionTokens hands each message to the message form of
 * Add, which builds the key and passes the figures on to the keyed form, where the totals change.
 * Seed fills the key map but leaves the totals alone, so it has to run before the messages that
 * continue a stored response.
 */
#include "internal/parser/response_usage.h"

namespace tarnwick::parser {

std::optional<std::string> ResponseUsageKey(std::string_view message_id, std::string_view request_id) {
  if (message_id.empty()) return std::nullopt;
  // Length-prefixed, so that no two pairs join to the same text.
  std::string key = std::to_string(message_id.size());
  // ("ab", "c") gives "2:abc" and ("a", "bc") gives "1:abc"; joined plainly, both would be "abc".
  key += ':';
  key += message_id;
  key += request_id;
  return key;
}

void SessionTokenCounter::Seed(const std::string& key, int64_t output) {
  auto [it, inserted] = counted_.try_emplace(key, output);
  if (!inserted && PreferUsage(output, it->second)) it->second = output;
}

void SessionTokenCounter::Add(const std::optional<std::string>& key, bool has_output, int64_t output,
                              bool has_context, int64_t context) {
  if (has_context) {
    // The flag is tested first so that a first context of 0 is taken as a real peak.
    if (!totals_.has_peak_context_tokens || context > totals_.peak_context_tokens) {
      totals_.peak_context_tokens = context;
    }
    totals_.has_peak_context_tokens = true;
  }
  if (!has_output) return;
  totals_.has_total_output_tokens = true;
  // Without a key no later record can be matched to this one, so nothing is remembered and the
  // output is added whole.
  if (!key) {
    totals_.total_output_tokens += output;
    return;
  }
  auto [it, inserted] = counted_.try_emplace(*key, output);
  if (inserted) {
    totals_.total_output_tokens += output;
  } else if (PreferUsage(output, it->second)) {
    totals_.total_output_tokens += output - it->second;
    it->second = output;
  }
}

void SessionTokenCounter::Add(const ParsedMessage& m) {
  MessageTokenPresence presence = TokenPresence(m);
  if (!presence.has_output && !presence.has_context) return;
  Add(ResponseUsageKey(m.claude_message_id, m.claude_request_id), presence.has_output, m.output_tokens,
      presence.has_context, m.context_tokens);
}

std::optional<int64_t> SessionTokenCounter::CountedOutput(const std::string& key) const {
  auto it = counted_.find(key);
  if (it == counted_.end()) return std::nullopt;
  return it->second;
}

SessionTokenTotals SumSessionTokens(std::span<const ParsedMessage> messages) {
  SessionTokenCounter counter;
  for (const ParsedMessage& m : messages) counter.Add(m);
  return counter.totals();
}

}  // namespace tarnwick::parser

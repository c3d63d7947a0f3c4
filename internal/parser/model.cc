/*
 * Works out which token counts of a parsed session are really present and how its conversation
 * ended, without changing the records. TokenCoverage starts from the session's own aggregates and
 * adds what TokenPresence finds in the messages; where a message's flags are not final,
 * InferTokenPresence looks at its counts and raw usage JSON. Classify applies its tests in a fixed
 * order and relies on hasOrphanedToolCall to match call ids with later results.
 */
#include "internal/parser/model.h"

#include <string_view>
#include <unordered_set>

#include "internal/parser/json/json_fields.h"

namespace tarnwick::parser {

namespace {

bool IsContextUsageKey(std::string_view k) {
  return k == "input" || k == "cached" || k == "input_tokens" || k == "context_tokens" ||
         k == "cache_read_input_tokens" || k == "cache_creation_input_tokens";
}

bool IsOutputUsageKey(std::string_view k) { return k == "output" || k == "output_tokens"; }

// True when the last assistant message asked for a tool (by a non-empty id)
// that no later message answered. Results carried by that assistant message
// itself do not answer it.
bool hasOrphanedToolCall(std::span<const ParsedMessage> messages) {
  // The size is no valid index, so it stands for "no assistant message". The loop counts one above
  // the index because an unsigned index could not go below 0 to end it.
  size_t last = messages.size();
  for (size_t i = messages.size(); i > 0; --i) {
    if (messages[i - 1].role == kRoleAssistant) {
      last = i - 1;
      break;
    }
  }
  if (last == messages.size()) return false;
  const ParsedMessage& assistant = messages[last];
  if (assistant.tool_calls.empty()) return false;
  // The views point into `messages`, which outlives the set.
  std::unordered_set<std::string_view> answered;
  for (size_t i = last + 1; i < messages.size(); ++i) {
    for (const ParsedToolResult& r : messages[i].tool_results) {
      if (!r.tool_use_id.empty()) answered.insert(r.tool_use_id);
    }
  }
  // One unanswered call is enough: with calls c1 and c2 and a result for c1 alone, this returns
  // true. A call without an id cannot be matched and is passed over.
  for (const ParsedToolCall& call : assistant.tool_calls) {
    if (!call.tool_use_id.empty() && !answered.contains(call.tool_use_id)) return true;
  }
  return false;
}

}  // namespace

SessionTokenPresence AggregateTokenPresence(const ParsedSession& session) {
  // Final flags win over the numbers: a total of 120 with its flag unset still reads as absent.
  if (session.aggregate_token_presence_known) {
    return {session.has_total_output_tokens, session.has_peak_context_tokens};
  }
  return {session.has_total_output_tokens || session.total_output_tokens > 0,
          session.has_peak_context_tokens || session.peak_context_tokens > 0};
}

SessionTokenPresence TokenCoverage(const ParsedSession& session, std::span<const ParsedMessage> messages) {
  SessionTokenPresence out = AggregateTokenPresence(session);
  for (const ParsedMessage& m : messages) {
    // Presence only ever turns from false to true, so once both are set the remaining messages,
    // and parsing their usage, can be skipped.
    if (out.has_total_output && out.has_peak_context) break;
    MessageTokenPresence p = TokenPresence(m);
    out.has_total_output = out.has_total_output || p.has_output;
    out.has_peak_context = out.has_peak_context || p.has_context;
  }
  return out;
}

MessageTokenPresence TokenPresence(const ParsedMessage& message) {
  if (message.token_presence_known) return {message.has_context_tokens, message.has_output_tokens};
  return InferTokenPresence(message.token_usage, message.context_tokens, message.output_tokens,
                            message.has_context_tokens, message.has_output_tokens);
}

MessageTokenPresence InferTokenPresence(std::string_view usage, int64_t context_tokens, int64_t output_tokens,
                                        bool has_context, bool has_output) {
  MessageTokenPresence out{has_context || context_tokens != 0, has_output || output_tokens != 0};
  if (usage.empty() || (out.has_context && out.has_output)) return out;
  // A doc per thread: usage is read for every message written, and reusing
  // the parser's buffers keeps that free of allocations.
  thread_local JsonDoc doc;
  if (!doc.Parse(usage) || !doc.Root().IsObject()) return out;
  // The key alone decides: {"output_tokens":0} marks output as present although the count is 0.
  for (JsonValue member : doc.Root().Children()) {
    std::string_view key = member.Key();
    if (IsContextUsageKey(key)) {
      out.has_context = true;
    } else if (IsOutputUsageKey(key)) {
      out.has_output = true;
    }
  }
  return out;
}

TerminationStatus Classify(std::span<const ParsedMessage> messages, std::string_view stop_reason,
                           bool truncated) {
  if (truncated) return TerminationStatus(kTerminationTruncated);
  if (messages.empty()) return TerminationStatus(kTerminationUnknown);
  // Tested before the stop reason, so a last turn that ended with "end_turn" but left a call
  // unanswered is still pending.
  if (hasOrphanedToolCall(messages)) return TerminationStatus(kTerminationToolCallPending);
  if (messages.back().role == kRoleAssistant &&
      (stop_reason == "end_turn" || stop_reason == "task_complete")) {
    return TerminationStatus(kTerminationAwaitingUser);
  }
  return TerminationStatus(kTerminationClean);
}

}  // namespace tarnwick::parser

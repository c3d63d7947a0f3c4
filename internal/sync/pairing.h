// Conversion of parsed tool calls and result events into stored records, and
// the pairing of tool results with their calls. Plain functions over the
// lists they are given: no shared state, safe from any thread.
#ifndef TARNWICK_INTERNAL_SYNC_PAIRING_H_
#define TARNWICK_INTERNAL_SYNC_PAIRING_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/records.h"
#include "internal/parser/model.h"

namespace tarnwick::sync {

using CategorySet = std::set<std::string, std::less<>>;

std::vector<db::ToolCall> convertToolCalls(std::string_view session_id,
                                           const std::vector<parser::ParsedToolCall>& calls);
// The same for calls the caller is done with: their texts are moved, and
// `calls` is left empty.
std::vector<db::ToolCall> convertToolCalls(std::string_view session_id,
                                           std::vector<parser::ParsedToolCall>&& calls);
std::vector<db::ToolResultEvent> convertToolResultEvents(
    const std::vector<parser::ParsedToolResultEvent>& events);

// Attaches results to their calls, summarises result events, and drops user
// messages that carried only tool results (ordinals are kept, so gaps stay).
// Calls whose category is in `blocked` get lengths but no result text.
std::vector<db::Message> pairAndFilter(std::vector<db::Message> msgs, const CategorySet& blocked);
void pairToolResults(std::vector<db::Message>& msgs, const CategorySet& blocked);
void pairToolResultEventSummaries(std::vector<db::Message>& msgs, const CategorySet& blocked);
std::string summarizeToolResultEvents(const std::vector<db::ToolResultEvent>& events);

// Tool results of the new parsed messages whose calls are not among their
// converted list: calls stored by an earlier write.
std::vector<db::ToolResult> collectOrphanedResults(const std::vector<parser::ParsedMessage>& parsed,
                                                   const std::vector<db::Message>& converted);

}  // namespace tarnwick::sync

#endif  // TARNWICK_INTERNAL_SYNC_PAIRING_H_

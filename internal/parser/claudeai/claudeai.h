// The Claude.ai data-export reader.
//
// A Claude.ai export's conversations file is one JSON array of
// conversations; every message of a conversation becomes one message of the
// session, in the export's order, its content made of the message's text
// and thinking blocks. Conversations are decoded one at a time from a
// stream and handed to a callback as soon as they are read, so exports of
// any length are read with one conversation in memory.
//
// The functions keep no state; readings of different streams may run on
// any number of threads at once.
#ifndef TARNWICK_INTERNAL_PARSER_CLAUDEAI_CLAUDEAI_H_
#define TARNWICK_INTERNAL_PARSER_CLAUDEAI_CLAUDEAI_H_

#include <functional>

#include "internal/base/status.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

class ByteReader;

// Receives one conversation; an error stops the reading at once.
using ClaudeAIResultCallback = std::function<base::Status(ParseResult result)>;

// Reads the stream and hands each conversation that has messages to
// `callback` as session "claude-ai:<uuid>". A conversation without a uuid
// is passed over with a log line (every such conversation would otherwise
// share the id "claude-ai:" and overwrite the one before).
//
// Errors: "reading opening token: ...", "expected JSON array, got
// <token>", "decoding conversation: ..." (not JSON, a listed key of another
// type, larger than 256 MiB), "converting conversation <uuid>: parsing
// created_at: ..." (or updated_at) when a conversation with messages lacks
// a valid RFC 3339 time, and the callback's error unchanged. All but a
// read error and the callback's are InputErrors. Conversations handed over
// before an error stay handed over.
base::Status ParseClaudeAIExport(ByteReader* in, const ClaudeAIResultCallback& callback);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_CLAUDEAI_CLAUDEAI_H_

// The Pi session parser.
//
// Pi keeps one JSON Lines file per session: optional title lines, a session
// header, then one line per entry (user, assistant and tool-result messages,
// compactions, model changes, session information). Entries name their
// parent entry, which links them into a tree. The reader takes the agent name
// and the id prefix as parameters, so that any agent writing this format can
// be read with it. Discovery and lookup are in internal/parser/discovery.h.
//
// Every function reads only and keeps no state between calls; parses of
// different files may run on any number of threads at once.
#ifndef TARNWICK_INTERNAL_PARSER_PI_PI_H_
#define TARNWICK_INTERNAL_PARSER_PI_PI_H_

#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// Parses the file at `path` as a session of `agent` whose id is `id_prefix`
// followed by the header's id (else the file name less ".jsonl"). A file with
// a valid header always gives a session, even one without messages.
// `project` is a hint (empty: the project of the header's working directory).
// File.Hash is left empty.
//
// Errors: "stat <path>: <cause>", "open <path>: <cause>", "not a pi session:
// missing session header in <path>" (no line but blank and title lines, or
// a first such line that is not of type "session"), "not a pi session:
// invalid JSON header in <path>", "reading pi <path>: <cause>" (a read error
// after the header).
base::Result<ParseResult> parsePiLikeSession(const std::string& path, std::string_view project,
                                             std::string_view machine, std::string_view agent,
                                             std::string_view id_prefix);

// parsePiLikeSession for Pi itself: agent "pi", prefix "pi:".
base::Result<ParseResult> ParsePiSession(const std::string& path, std::string_view project,
                                         std::string_view machine);

// Sets the model and token fields of an assistant message from its entry
// line (`entry`: the whole line, with "message.model" and "message.usage"):
// the model is the entry's own, else `current_model`; the usage counts
// "input", "output", "cache.read" (else "cacheRead") and "cache.write" (else
// "cacheWrite", else "cacheCreation") become a usage object naming all four
// (0 for one not given), with the presence flags of those given. A usage
// without any of the four leaves the token fields empty. OpenClaw, which
// writes the same entries, reads its usage with it too.
void applyPiTokenUsage(ParsedMessage* m, const JsonValue& entry, std::string_view current_model);

// Tool-call arguments with the stated intent ("agent__intent", else "_i")
// moved to "description" and the keys sorted; the text unchanged when it is
// empty, already has "description", has no intent or is not a JSON object.
std::string normalizePiIntent(std::string_view arguments);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_PI_PI_H_

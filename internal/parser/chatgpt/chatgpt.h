// The ChatGPT data-export reader.
//
// An export folder holds "conversations-*.json" files (or one
// "conversations.json"), each a JSON array of conversations, beside image
// files. Each conversation is a tree of message nodes in which every edit
// and regeneration is a branch; the reader keeps the branch that ends at the
// conversation's current node, folds tool messages into the assistant
// message before them, renders every content type as text and turns image
// pointers into references through an AssetResolver. Conversations are
// decoded one at a time from a stream and handed to a callback as soon as
// they are read, so memory holds one conversation.
//
// The functions keep no state; readings of different exports may run on
// any number of threads at once (the resolver must allow that).
#ifndef TARNWICK_INTERNAL_PARSER_CHATGPT_CHATGPT_H_
#define TARNWICK_INTERNAL_PARSER_CHATGPT_CHATGPT_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/parser/model.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {

class ByteReader;

// Finds and copies the image files that messages point to.
class AssetResolver {
 public:
  virtual ~AssetResolver() = default;
  // The file of an asset pointer ("file-service://<id>"), nullopt when none.
  virtual std::optional<std::string> Resolve(std::string_view pointer) = 0;
  // Copies the file and returns the reference text a message shows.
  virtual base::Result<std::string> Copy(const std::string& path) = 0;
};

// Receives one conversation; an error stops the reading at once.
using ParseResultCallback = std::function<base::Status(ParseResult result)>;

// The project label of every ChatGPT session.
inline constexpr std::string_view kChatGPTProject = "chatgpt.com";

// Reads every conversations file of `folder` in byte order of the names
// ("conversations.json" only when no "conversations-*.json" exists) and
// hands each conversation with messages on its current branch to
// `callback` as session "chatgpt:<id>". `resolver` may be null (every
// image then shows as "[image unavailable]").
//
// Errors: "no conversation files found in <folder>", and "parsing <file>:
// <cause>" with the cause "opening file: ...", "reading opening token:
// ...", "expected JSON array, got <token>", "decoding conversation: ..." (not
// JSON, a listed key of another type, larger than 256 MiB) or the callback's
// error. Conversations handed over before an error stay handed over. The
// errors that the export's content causes (no conversation files, bytes
// that do not decode) are InputErrors; failures to open or read a file and
// the callback's errors are not.
base::Status ParseChatGPTExport(const std::string& folder, AssetResolver* resolver,
                                const ParseResultCallback& callback);

// One conversations file (the steps of ParseChatGPTExport after the file is
// chosen; errors without the "parsing <file>" context).
base::Status parseChatGPTStream(ByteReader* in, AssetResolver* resolver, const ParseResultCallback& callback);

// Unix seconds with a fraction: whole seconds cut toward zero, the rest in
// nanoseconds cut toward zero. Absent, 0, or outside the range of the
// session model's instants: the zero instant.
timeutil::Time unixFloatToTime(std::optional<double> seconds);

// The punctuation the service puts into prose, made plain: curly and heavy
// quotation marks to straight ones, en dash to "-", em dash to "--",
// ellipsis to "...".
std::string normalizeChatGPTText(std::string_view text);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_CHATGPT_CHATGPT_H_

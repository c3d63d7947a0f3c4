// The chat-export importer: writes the conversations of a Claude.ai or a
// ChatGPT export into the index as sessions of agent "claude-ai" or
// "chatgpt", one conversation at a time, while the readers stream the
// export.
//
// Each conversation's session row and messages, with their full-text
// entries, are written in one transaction, so a conversation that fails
// leaves nothing behind and the next import tries it again, and search finds
// every conversation written so far while the import runs. A first import
// (the index holds no message when it is about to write its first
// conversation) leaves the full-text entries out instead and makes them from
// the rows once at the end, on every way out, which is several times faster
// than writing them conversation by conversation: until then a search
// answers and finds none of the conversations written (nor the messages any
// other writer adds meanwhile), and a crash leaves an index whose next open
// makes the entries.
//
// An import runs on the caller's thread; its callbacks run there too. Any
// number of imports may run at once over one store (the store serialises
// its writes).
#ifndef TARNWICK_INTERNAL_IMPORTER_IMPORTER_H_
#define TARNWICK_INTERNAL_IMPORTER_IMPORTER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/records.h"
#include "internal/importer/assets.h"
#include "internal/parser/chatgpt/chatgpt.h"
#include "internal/parser/model.h"

namespace tarnwick::db {
class Store;
}
namespace tarnwick::parser {
class ByteReader;
}

namespace tarnwick::importer {

// The outcome counters of one import. JSON keys "imported", "updated",
// "skipped", "errors".
struct ImportStats {
  int64_t imported = 0;  // sessions written for the first time
  int64_t updated = 0;   // sessions rewritten
  int64_t skipped = 0;   // conversations left alone
  int64_t errors = 0;    // conversations whose writing failed
  bool operator==(const ImportStats&) const = default;
};

// {"imported":n,"updated":n,"skipped":n,"errors":n}
std::string ImportStatsJSON(const ImportStats& stats);

// Either may be empty.
struct ImportCallbacks {
  // After every conversation, with the counters so far.
  std::function<void(ImportStats)> on_progress;
  // Once, right before the full-text entries of a first import are made
  // from its rows (only when the import left them out).
  std::function<void()> on_indexing;
};

// Imports the conversations file of a Claude.ai export read from `in`. A
// conversation already stored with the same message count and end time is
// skipped; one that changed is rewritten (updated); a new one inserted.
// Errors: the reader's (the import ends there; what was written stays), the
// context's error once it is cancelled (checked before every
// conversation), and "importing <id>: <cause>" for a conversation that could
// not be written because the index cannot be (db::IsIndexFailure: a full
// disk, whose error sql::IsDiskFull tells, a failing or read-only file): the
// import stops there, counting it in `errors`. Any other conversation that
// fails to be written is counted in `errors` and logged ("import: skipping
// <id>: <cause>"); the import goes on. When the full-text entries of a
// first import cannot be made at its end, "rebuilding FTS index: <cause>"
// follows on a line after the import's error (alone when there was none);
// the error then tells a full disk as the cause does. The counters are
// returned with the error.
struct ImportResult {
  ImportStats stats;
  base::Status status;
};
ImportResult ImportClaudeAI(const base::Context& ctx, db::Store& store, parser::ByteReader* in,
                            const ImportCallbacks* callbacks);

// Imports the unpacked ChatGPT export in `export_folder`, copying its
// images into `assets_folder`. Conversations are skipped, rewritten or
// inserted as ImportClaudeAI's are, so one continued since the last import
// is updated. Errors as ImportClaudeAI's; a failed message write is logged
// as "import: skipping messages for <id>: <cause>".
ImportResult ImportChatGPT(const base::Context& ctx, db::Store& store, const std::string& export_folder,
                           const std::string& assets_folder, const ImportCallbacks* callbacks);

// The image pointers of a ChatGPT conversation resolved through the
// export's asset index and copied into the assets folder.
class AssetIndexResolver : public parser::AssetResolver {
 public:
  AssetIndexResolver(AssetIndex index, std::string assets_folder)
      : index_(std::move(index)), assets_folder_(std::move(assets_folder)) {}
  std::optional<std::string> Resolve(std::string_view pointer) override { return index_.Resolve(pointer); }
  base::Result<std::string> Copy(const std::string& path) override { return CopyAsset(path, assets_folder_); }

 private:
  AssetIndex index_;
  std::string assets_folder_;
};

// The stored records of a parsed conversation. Times become RFC 3339 text in
// UTC (absent, or "" for a message, when unset); a tool call's result is the
// first of its result events with content.
db::Session ToStoredSession(const parser::ParsedSession& s);
std::vector<db::Message> ToStoredMessages(const std::string& session_id,
                                          const std::vector<parser::ParsedMessage>& messages);

}  // namespace tarnwick::importer

#endif  // TARNWICK_INTERNAL_IMPORTER_IMPORTER_H_

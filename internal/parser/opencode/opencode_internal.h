// The pieces the OpenCode database reader, the storage tree reader and the
// storage sources share. Not for use outside internal/parser/opencode/ and
// its tests. Pure functions over plain values (apart from the file system
// where a function says so), safe from any thread.
#ifndef TARNWICK_INTERNAL_PARSER_OPENCODE_OPENCODE_INTERNAL_H_
#define TARNWICK_INTERNAL_PARSER_OPENCODE_OPENCODE_INTERNAL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/model.h"
#include "internal/parser/provider.h"

namespace tarnwick::parser {

class SQLiteDBSourceSet;

inline constexpr std::string_view kOpenCodeDBName = "opencode.db";

// ---- Row records (filled from the database or from storage files) -----------

struct openCodeSessionRow {
  std::string id;
  std::string project_id;  // empty for storage sessions
  std::string parent_id;
  std::string title;
  int64_t time_created = 0;  // Unix ms; 0: none
  int64_t time_updated = 0;
};

struct openCodeMessageRow {
  std::string id;
  std::string data;  // the message's raw JSON
  int64_t time_created = 0;
};

struct openCodePartRow {
  std::string id;
  std::string message_id;
  std::string data;  // the part's raw JSON
  int64_t time_created = 0;
};

// Message id -> that message's parts.
using openCodePartsMap = std::unordered_map<std::string, std::vector<openCodePartRow>>;

// ---- The session builder ----------------------------------------------------

// The session from its row and message rows (walked in the given order),
// each message's parts sorted by time, then id. nullopt when no message is
// kept. Never fails.
std::optional<ParseResult> buildOpenCodeParsedSession(const std::string& cwd, const std::string& source_path,
                                                      int64_t mtime_ns, const std::string& machine,
                                                      const openCodePartsMap& parts,
                                                      const openCodeSessionRow& row,
                                                      const std::vector<openCodeMessageRow>& messages);

// The title itself, or "" when it is empty or OpenCode's automatic title
// ("New session - <UTC time>", "Child session - <UTC time>").
std::string nonDefaultOpenCodeTitle(std::string_view title);

// A text or reasoning part's text: "content" when not empty, else "text".
std::string extractOpenCodeText(std::string_view part_data);
// A tool part's call; an empty name when the part does not decode.
ParsedToolCall extractOpenCodeToolCall(std::string_view part_data);

// Token counts gathered from several JSON sources, a later one overwriting.
struct openCodeTokenFields {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  bool has_input = false, has_output = false, has_cache_read = false, has_cache_write = false;
  bool found = false;
};
openCodeTokenFields collectOpenCodeTokenFields(const std::vector<std::string_view>& sources);

// Unix ms as an instant; zero for 0 and for values no instant can hold.
timeutil::Time openCodeMillis(int64_t ms);
// Unix ms as Unix ns; 0 for values that do not fit.
int64_t openCodeMillisToNanos(int64_t ms);

// ---- The storage tree -------------------------------------------------------

// The storage root of a path under ".../storage/session/", "." for a
// relative "storage/session/..." path, else "".
std::string openCodeStorageRootForSessionPath(std::string_view path);
// The session's message rows sorted by time, then id; a missing message
// directory gives none.
base::Result<std::vector<openCodeMessageRow>> loadOpenCodeStorageMessages(const std::string& root,
                                                                          const std::string& session_id);
// The part rows of each message, grouped by the directory they sit in.
base::Result<openCodePartsMap> loadOpenCodeStorageParts(const std::string& root,
                                                        const std::vector<openCodeMessageRow>& messages);
// "opencode-storage:v1:" + {"messages":[{"id","time","hash","parts":[...]}]}.
std::string buildOpenCodeStorageFingerprint(const std::vector<openCodeMessageRow>& messages,
                                            const openCodePartsMap& parts);
// Lower-case hex SHA-256 of the text.
std::string openCodeStorageFingerprintHash(std::string_view text);
// See OpenCodeSourceMtime.
base::Result<int64_t> openCodeStorageSessionMtime(const std::string& path);
// One entry of a storage directory listing.
struct openCodeDirEntry {
  std::string name;
  bool is_dir = false;   // a real directory (a link to one is not)
  int64_t mtime_ns = 0;  // the entry's own (links not followed); 0 unless asked for, or unreadable
};
// The entries of `dir` without "." and "..", in name order when `sorted`.
// Errors carry the errno, so a missing directory is base::IsNotExist.
base::Result<std::vector<openCodeDirEntry>> listOpenCodeStorageDir(const std::string& dir, bool with_mtime,
                                                                   bool sorted);
// The "sessionID" of a part file's text; "" when it has none or the text
// does not decode as a part file.
std::string openCodePartFileSessionID(std::string_view text);
// True when `id` can name a file in a storage directory.
bool isOpenCodeStorageFileName(std::string_view id);

// ---- Storage sources --------------------------------------------------------

// The opaque record of a storage session's SourceRef.
struct openCodeStorageSource : SourceOpaque {
  std::string root;        // the cleaned OpenCode directory it was found under
  std::string path;        // the cleaned session file path
  std::string session_id;  // the file's base name without ".json"
  int64_t mtime_ns = 0;    // OpenCodeSourceMtime when the reference was built; 0 when that failed
};

// The reference of `path` when it is a storage session file of `root`
// (storage/session/<dir>.../<id>.json); without `vouched` it must be a
// regular file (a symbolic link is not).
std::optional<SourceRef> openCodeStorageSourceRef(const std::string& root, const std::string& path,
                                                  bool vouched);
// The session a reference names: its id, and whether it is a storage source.
struct openCodeSourceSessionInfo {
  std::string session_id;
  bool storage = false;
};
std::optional<openCodeSourceSessionInfo> openCodeSourceSession(const SourceRef& ref);
// At most one reference per session, storage before database, each session
// at the place of its first reference.
void preferOpenCodeStorageSources(std::vector<SourceRef>* refs);
// The session a part file belongs to: its "sessionID", else the message
// directory holding <message id>.json. Errors: the part file exists but
// cannot be read.
base::Result<std::string> openCodeStorageSessionIDForPartPath(const std::string& root,
                                                              const std::string& path,
                                                              const std::string& message_id);
std::string findOpenCodeStorageSessionIDByMessageID(const std::string& root, const std::string& message_id);
// The first storage session file named <raw id>.json in the walk of
// storage/session.
std::optional<SourceRef> findOpenCodeStorageByRawSessionID(const std::string& root, const std::string& raw_id,
                                                           bool require_fresh);
// The storage tree as the provider's file sources.
std::shared_ptr<const SQLiteDBFileSources> newOpenCodeStorageSources();

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_OPENCODE_OPENCODE_INTERNAL_H_

// Internals of the changed-path sync (changed.cc), the single-session sync
// (single.cc) and the full resync (resync.cc), shared with their tests.
// Private to the sync package.
#ifndef TARNWICK_INTERNAL_SYNC_SYNC_OPS_H_
#define TARNWICK_INTERNAL_SYNC_SYNC_OPS_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/parser/discovery.h"
#include "internal/parser/provider.h"
#include "internal/sync/engine.h"

namespace tarnwick::sync {

// ---- Changed-path classification ----------------------------------------------

// Gemini root -> its project map, built on first use within one batch.
using GeminiProjectCache = std::map<std::string, parser::GeminiProjectMap>;

// The source a changed path stands for by the directory layout of the
// file-based agents with layout rules (agents and roots tried in a fixed
// order, first rule that holds decides); nullopt when no rule holds. Reads
// the file system only where a rule needs it (see changed.cc).
std::optional<parser::DiscoveredFile> classifyOnePath(const AgentDirs& dirs, const std::string& path,
                                                      GeminiProjectCache* gemini);
// classifyOnePath of every path, in order, with one Gemini cache; paths that
// match nothing are dropped.
std::vector<parser::DiscoveredFile> classifyPaths(const AgentDirs& dirs, const std::vector<std::string>& paths);
// A ".json" path whose ".jsonl" twin exists.
bool vscodeJSONLSiblingExists(const std::string& path);
// The project directory of a Cursor transcript path given relative to a
// Cursor root: "<project>/agent-transcripts/<name>.{txt,jsonl}" or
// "<project>/agent-transcripts/<name>/<name>.{txt,jsonl}".
std::optional<std::string> parseCursorTranscriptRelPath(std::string_view rel);

using SourceJob = std::pair<std::shared_ptr<parser::Provider>, parser::SourceRef>;

// The jobs of one batch of changed paths: first the classified files of the
// agents that have a provider, then the sources that the providers whose
// sources are not plain files name for the paths; one job per agent and
// source path.
std::vector<SourceJob> providerSourcesForChangedPaths(const Engine& engine, const AgentDirs& dirs,
                                                      const base::Context& ctx,
                                                      const std::vector<std::string>& paths);

// ---- Full resync ----------------------------------------------------------------

// Removes path + "-wal" and path + "-shm", ignoring failures.
void removeWAL(const std::string& path);

// A test seam: when set, the resync's own steps "close" (closing the live
// handle), "purge" (dropping excluded sessions from the rebuilt file),
// "rename" and "reopen" ask it first and fail with its error when it answers
// one. The carry-over copies have their seam in internal/db. Install only
// while no resync runs; an empty function removes it.
void SetResyncFaultForTesting(std::function<base::Status(std::string_view step)> fault);

}  // namespace tarnwick::sync

#endif  // TARNWICK_INTERNAL_SYNC_SYNC_OPS_H_

// The upload candidates of one cloud sync pass: every regular file that the
// file-based agents' discovery finds under the configured directories,
// except files whose manifest row shows that exactly this version (size and
// modification time) was already uploaded or blocked.
//
// Only files whose real path lies under the real path of the root they were
// found in are taken: a symbolic link out of an agent's directory is never
// followed to a file elsewhere. A walker is immutable; several may exist at
// once.
#ifndef TARNWICK_INTERNAL_CLOUDSYNC_WALKER_H_
#define TARNWICK_INTERNAL_CLOUDSYNC_WALKER_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/cloudsync/manifest.h"
#include "internal/parser/registry.h"

namespace tarnwick::cloudsync {

using AgentDirs = std::map<std::string, std::vector<std::string>>;

struct Candidate {
  std::string path;
  std::string agent_type;
  std::string session_id;
  std::string bucket_key;
  std::string sha256;
  int64_t size = 0;
  int64_t mtime_nanos = 0;
};

class Walker {
 public:
  // `lookup` may be null (no skip test) and must outlive the walker;
  // `registry` is the agent registry (the built-in one unless a test gives
  // its own).
  Walker(AgentDirs agent_dirs, std::string org_id, std::string user_id, const ManifestLookup* lookup,
         std::span<const parser::AgentDef> registry = parser::AgentRegistry());

  // The candidates in registry order, then root order, then discovery
  // order. On an error, the candidates found before it.
  base::Status Walk(const base::Context& ctx, std::vector<Candidate>* out) const;

  // The real path of `path` when it lies under the real path of one of
  // `agent_type`'s roots; an error otherwise.
  base::Result<std::string> Confine(const std::string& agent_type, const std::string& path) const;

  const std::string& org_id() const { return org_id_; }
  const std::string& user_id() const { return user_id_; }
  // "raw/<org>/<user>/": every key of this walker begins with it.
  std::string KeyPrefix() const;

 private:
  base::Status buildCandidate(const base::Context& ctx, const std::string& agent_type,
                              const std::string& real_root, const std::string& path,
                              std::vector<Candidate>* out) const;

  AgentDirs agent_dirs_;
  std::string org_id_;
  std::string user_id_;
  const ManifestLookup* lookup_;
  std::span<const parser::AgentDef> registry_;
};

// The session part of a key: for Copilot's events.jsonl the directory
// name, otherwise the file name without its extension.
std::string SessionIDFromPath(std::string_view agent_type, std::string_view path);
// A path element made safe for an object key (see walker.cc).
std::string SanitizeSegment(std::string_view text);
// Lower-case hexadecimal SHA-256 of the file, read as a stream.
base::Result<std::string> HashFile(const std::string& path);

}  // namespace tarnwick::cloudsync

#endif  // TARNWICK_INTERNAL_CLOUDSYNC_WALKER_H_

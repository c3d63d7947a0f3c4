// The agents' context files on the local disk (instruction files, settings,
// agent and skill definitions, commands, plans and rules), the project
// directories they are looked for in, and the routes that list and serve
// them.
//
// Project directories are the working directories of indexed sessions that
// still exist, except those of uploaded session files, and except "/", the
// home directory and its ancestors, and folders in the home's credential
// folders (~/.ssh, ~/.gnupg, ~/.aws, ~/.config/gcloud and the agents' token
// stores) or its agent folders; each is its real path. The content route
// serves only regular files that, with every link followed, lie inside a
// project directory or a global agent directory (~/.claude, ~/.codex,
// ~/.gemini, ~/.config/opencode, ~/.opencode) and outside the credential
// folders, never the agents' credential files (by device and inode, so no
// link reaches them) nor environment files (.env, .env.*), at most 1 MiB,
// and with whatever the secret scanner finds in them masked.
//
// Thread-safe: discovery keeps no state outside the server's cache.
#ifndef TARNWICK_INTERNAL_SERVER_LOCAL_CONTEXT_FILES_H_
#define TARNWICK_INTERNAL_SERVER_LOCAL_CONTEXT_FILES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/server/flight_cache.h"
#include "internal/server/http/http.h"

namespace tarnwick::server {

class Server;

struct ContextFile {
  std::string name;  // relative to the directory it was found from, "/"-separated
  std::string path;
  int64_t size = 0;
  int64_t mod_time = 0;  // Unix seconds
  std::string agent;
  std::string type;
  std::string project;
  std::string scope;  // "global", "project" or "absolute"
  // The YAML front matter as a JSON object text; only for agent and skill
  // definitions, absent when there is none or it is empty.
  std::optional<std::string> frontmatter;

  friend bool operator==(const ContextFile&, const ContextFile&) = default;
};

struct ResolvedProject {
  std::string name;
  std::string dir;  // real path

  friend bool operator==(const ResolvedProject&, const ResolvedProject&) = default;
};

// The cache of discoveries, one per server (30 s).
class ContextFilesCache : public FlightCache<std::vector<ContextFile>> {
 public:
  using FlightCache::FlightCache;
};

// "v1", "project", the project filter, "agent", the agent filter, "type",
// the type filter, "patterns", the user patterns joined by 0x1F, "projects",
// and the projects as name=dir joined by 0x1F; the eleven parts joined by NUL.
std::string ContextFilesCacheKey(std::string_view project, std::string_view agent, std::string_view type,
                                 const std::vector<std::string>& patterns,
                                 const std::vector<ResolvedProject>& projects);

// The front matter of an agent or skill definition: the YAML mapping between
// a first line "---" and the next line "---" within the first 8,192 bytes,
// as a JSON object text. None for a missing block, an empty block, a
// document that is not a mapping, one with anchors or aliases, or one whose
// JSON form exceeds 64 KiB.
std::optional<std::string> FrontmatterJSON(std::string_view head);
std::optional<std::string> ParseFrontmatter(const std::string& path);

// The project directories, most recently active first (see above).
std::vector<ResolvedProject> ResolveProjects(Server& s, const base::Context& ctx);

// Every context file that passes the filters, in discovery order. Fails
// only when `ctx` ends (a discovery cut short is never a full list).
base::Result<std::vector<ContextFile>> DiscoverContextFiles(Server& s, const base::Context& ctx,
                                                            std::string_view project, std::string_view agent,
                                                            std::string_view type);

// The discovery itself, without the cache, over a home directory ("" when
// unknown), the user patterns and the projects.
base::Result<std::vector<ContextFile>> DiscoverContextFilesUncached(
    const base::Context& ctx, const std::string& home, std::string_view project, std::string_view agent,
    std::string_view type, const std::vector<std::string>& patterns,
    const std::vector<ResolvedProject>& projects);

// The routes.
void handleListContextFiles(Server& s, ResponseWriter& w, const Request& r);
void handleGetContextFileContent(Server& s, ResponseWriter& w, const Request& r);
void handleListProjectDirs(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_LOCAL_CONTEXT_FILES_H_

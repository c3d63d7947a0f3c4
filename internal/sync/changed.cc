// The changed-path sync: the file watcher's batches of changed paths turned
// into provider sources and run through the same workers and collector as a
// full sync.
//
// Classification is lexical by each agent's directory layout and needs no
// index access, so a batch is classified (and the providers of non-file
// sources asked) before the sync lock is taken; only parsing and writing
// wait for a running sync. The agent roots are read through the engine's
// immutable snapshot, so a concurrent SetAgentDirs is seen whole or not at
// all.
#include <sys/stat.h>

#include <set>

#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/parser/zencoder/zencoder.h"
#include "internal/sync/internal.h"
#include "internal/sync/sync_ops.h"

namespace tarnwick::sync {

namespace {

// Empty parts are kept, so the number of parts is one more than the number of slashes: "a/b" gives
// two, "a/" gives "a" and "", and "" gives one empty part. The layout rules read this number as
// the depth below the root and test it before they index into the parts.
std::vector<std::string> splitParts(std::string_view rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound is <= so that an empty last part is not lost: for "a/" the start moves to 2, which
  // equals the size, and one more turn adds "".
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    parts.emplace_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Follows symbolic links, so a link to nothing counts as absent, while a directory counts as
// present. An error such as a refused permission also reads as absent.
bool statOK(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Removes the suffix once at most; a name without it comes back unchanged.
std::string trimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

// The name less its last extension.
std::string stem(std::string_view name) {
  // A name whose only dot comes first is kept whole, so ".txt" stays ".txt", while "a.b.jsonl"
  // becomes "a.b".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

bool endsWithAny(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  for (std::string_view suffix : suffixes) {
    if (s.ends_with(suffix)) return true;
  }
  return false;
}

// Size, time and fingerprint keep their defaults here, so a changed path carries no discovery time
// into its source. Rules that cannot tell a project from the path leave it empty.
parser::DiscoveredFile found(const std::string& path, std::string_view agent, std::string project = "") {
  parser::DiscoveredFile f;
  f.path = path;
  f.agent = std::string(agent);
  f.project = std::move(project);
  return f;
}

// One agent's layout rule for a path already known to lie under `root`,
// with R split into parts P.
using Rule = std::optional<parser::DiscoveredFile> (*)(const std::string& root, const std::string& path,
                                                       const std::string& rel,
                                                       const std::vector<std::string>& p,
                                                       GeminiProjectCache* gemini);

// Judges the path text alone, so a file that has since been deleted still classifies. The first
// part is the project folder in both accepted forms, proj/s1.jsonl and
// proj/s1/subagents/agent-x.jsonl.
std::optional<parser::DiscoveredFile> claudeRule(const std::string&, const std::string& path,
                                                 const std::string&, const std::vector<std::string>& p,
                                                 GeminiProjectCache*) {
  if (!path.ends_with(".jsonl")) return std::nullopt;
  // A session file, or an older release's sub-agent file beside it.
  const bool top = p.size() == 2;
  // Depth and folder are not enough: proj/s1/subagents/other.jsonl lacks the agent- prefix and is
  // refused.
  const bool sub = p.size() == 4 && p[2] == "subagents" && trimSuffix(p[3], ".jsonl").starts_with("agent-");
  if (!top && !sub) return std::nullopt;
  return found(path, parser::kAgentClaude, p[0]);
}

// Takes three folders of digits and then the log, as in 2024/05/01/rollout-a.jsonl; 2024/May/01
// fails on its second part. The path names no project, so none is set.
std::optional<parser::DiscoveredFile> codexRule(const std::string&, const std::string& path,
                                                const std::string&, const std::vector<std::string>& p,
                                                GeminiProjectCache*) {
  if (p.size() != 4 || !parser::IsDigits(p[0]) || !parser::IsDigits(p[1]) || !parser::IsDigits(p[2]) ||
      !p[3].ends_with(".jsonl")) {
    return std::nullopt;
  }
  return found(path, parser::kAgentCodex);
}

// Ignores the parts it is given and counts afresh from session-state, because both accepted forms
// lie below that folder.
std::optional<parser::DiscoveredFile> copilotRule(const std::string& root, const std::string& path,
                                                  const std::string&, const std::vector<std::string>&,
                                                  GeminiProjectCache*) {
  const std::string state = base::JoinPath(root, "session-state");
  std::optional<std::string> rel = isUnder(state, path);
  if (!rel) return std::nullopt;
  const std::vector<std::string> p = splitParts(*rel);
  if (p.size() == 1 && p[0].ends_with(".jsonl")) {
    // A flat session file counts only while no directory-form session of
    // the same name exists beside it.
    if (statOK(base::JoinPath({state, trimSuffix(p[0], ".jsonl"), "events.jsonl"}))) return std::nullopt;
    return found(path, parser::kAgentCopilot);
  }
  // The directory form needs no check for a twin, since it is the one that wins over the flat
  // file.
  if (p.size() == 2 && p[1] == "events.jsonl") return found(path, parser::kAgentCopilot);
  return std::nullopt;
}

// Needs exactly tmp/<folder>/chats/session-*, so a session file nested one level deeper does not
// match. The folder name is turned into a project through the map kept for this root.
std::optional<parser::DiscoveredFile> geminiRule(const std::string& root, const std::string& path,
                                                 const std::string&, const std::vector<std::string>& p,
                                                 GeminiProjectCache* gemini) {
  if (p.size() != 4 || p[0] != "tmp" || p[2] != "chats" || !p[3].starts_with("session-") ||
      !endsWithAny(p[3], {".json", ".jsonl"})) {
    return std::nullopt;
  }
  // A document migrated into a log beside it is read from the log (as
  // discovery does: any entry of that name but a directory).
  struct stat log;
  // Adding "l" turns session-1.json into session-1.jsonl, the log's name. lstat does not follow
  // links, so even a dangling link of that name hides the document.
  if (p[3].ends_with(".json") && ::lstat((path + "l").c_str(), &log) == 0 && !S_ISDIR(log.st_mode)) {
    return std::nullopt;
  }
  // The map is built only when a path has passed every test above, and then once per root for the
  // life of the cache; later paths under the same root reuse it.
  auto it = gemini->find(root);
  if (it == gemini->end()) it = gemini->emplace(root, parser::BuildGeminiProjectMap(root)).first;
  return found(path, parser::kAgentGemini, parser::ResolveGeminiProject(p[1], it->second));
}

// Hands the whole relative path to the shared transcript parser, which returns the encoded project
// folder. A folder that decodes to nothing is filed as "unknown", so the project is never empty
// here.
std::optional<parser::DiscoveredFile> cursorRule(const std::string&, const std::string& path,
                                                 const std::string& rel, const std::vector<std::string>&,
                                                 GeminiProjectCache*) {
  std::optional<std::string> project_dir = parseCursorTranscriptRelPath(rel);
  if (!project_dir) return std::nullopt;
  std::string project = parser::DecodeCursorProjectDir(*project_dir);
  return found(path, parser::kAgentCursor, project.empty() ? "unknown" : project);
}

std::optional<parser::DiscoveredFile> iflowRule(const std::string&, const std::string& path,
                                                const std::string&, const std::vector<std::string>& p,
                                                GeminiProjectCache*) {
  if (p.size() != 2 || !p[1].starts_with("session-") || !p[1].ends_with(".jsonl")) return std::nullopt;
  return found(path, parser::kAgentIflow, p[0]);
}

// The file name is the same for each session, so the folder above it tells sessions apart and the
// first part gives the project.
std::optional<parser::DiscoveredFile> kimiRule(const std::string&, const std::string& path,
                                               const std::string&, const std::vector<std::string>& p,
                                               GeminiProjectCache*) {
  if (p.size() != 3 || p[2] != "wire.jsonl") return std::nullopt;
  return found(path, parser::kAgentKimi, p[0]);
}

// Only files directly in the root count; sub/T-abc123.json has two parts and is refused whatever
// its name.
std::optional<parser::DiscoveredFile> ampRule(const std::string&, const std::string& path, const std::string&,
                                              const std::vector<std::string>& p, GeminiProjectCache*) {
  if (p.size() != 1 || !parser::IsAmpThreadFileName(base::BaseName(path))) return std::nullopt;
  return found(path, parser::kAgentAmp);
}

std::optional<parser::DiscoveredFile> zencoderRule(const std::string&, const std::string& path,
                                                   const std::string&, const std::vector<std::string>& p,
                                                   GeminiProjectCache*) {
  if (p.size() != 1 || !parser::IsZencoderSessionFileName(base::BaseName(path))) return std::nullopt;
  return found(path, parser::kAgentZencoder);
}

// Accepts two layouts, one tied to a workspace and one not. In both, a .json file is dropped while
// a .jsonl of the same name exists, so that one chat is not read from two files.
std::optional<parser::DiscoveredFile> vscodeRule(const std::string& root, const std::string& path,
                                                 const std::string&, const std::vector<std::string>& p,
                                                 GeminiProjectCache*) {
  if (p.size() == 4 && p[0] == "workspaceStorage" && p[2] == "chatSessions" &&
      endsWithAny(p[3], {".json", ".jsonl"}) && !vscodeJSONLSiblingExists(path)) {
    // The workspace folder's name is not used as the project; the manifest inside it is read
    // instead, which costs a disk access for each matching path.
    std::string project =
        parser::ReadVSCodeWorkspaceManifest(base::JoinPath({root, "workspaceStorage", p[1]}));
    return found(path, parser::kAgentVSCodeCopilot, project.empty() ? "unknown" : project);
  }
  // These chats belong to no workspace and have no manifest to read, so they share one fixed
  // project name.
  if (p.size() == 3 && p[0] == "globalStorage" &&
      (p[1] == "emptyWindowChatSessions" || p[1] == "transferredChatSessions") &&
      endsWithAny(p[2], {".json", ".jsonl"}) && !vscodeJSONLSiblingExists(path)) {
    return found(path, parser::kAgentVSCodeCopilot, "empty-window");
  }
  return std::nullopt;
}

// The name alone does not settle it, so the file itself is looked at. That test stands last, after
// the cheap checks of depth and suffix have turned other paths away.
std::optional<parser::DiscoveredFile> piRule(const std::string&, const std::string& path, const std::string&,
                                             const std::vector<std::string>& p, GeminiProjectCache*) {
  if (p.size() != 2 || !p[1].ends_with(".jsonl") || !parser::IsPiSessionFile(path)) return std::nullopt;
  return found(path, parser::kAgentPi);
}

// The agent folder's name is checked because it becomes the first half of the "agent:session" id
// used for the lookup below.
std::optional<parser::DiscoveredFile> openclawRule(const std::string& root, const std::string& path,
                                                   const std::string&, const std::vector<std::string>& p,
                                                   GeminiProjectCache*) {
  if (p.size() != 3 || p[1] != "sessions" || !parser::isValidSessionID(p[0]) ||
      !parser::IsOpenClawSessionFile(p[2])) {
    return std::nullopt;
  }
  if (p[2].ends_with(".jsonl")) return found(path, parser::kAgentOpenClaw);
  // An archived copy stands for the session only while the live file is
  // gone and the copy is the one a lookup would pick.
  const std::string id = parser::OpenClawSessionID(p[2]);
  // While live.jsonl exists, a change to live.jsonl.reset.2024-01-01 yields nothing, or the
  // archive would be taken as a source for a session that still has its live file.
  if (statOK(base::JoinPath({root, p[0], "sessions", id + ".jsonl"}))) return std::nullopt;
  // With several archived copies of one session only the lookup's choice passes, so a change to
  // another copy does not bring in a second source for the same session.
  if (parser::FindOpenClawSourceFile(root, p[0] + ":" + id) != path) return std::nullopt;
  return found(path, parser::kAgentOpenClaw);
}

// Can return a path other than the changed one. A history file is reported as its session file, so
// changes to both in one batch end as a single source.
std::optional<parser::DiscoveredFile> cortexRule(const std::string& root, const std::string& path,
                                                 const std::string&, const std::vector<std::string>& p,
                                                 GeminiProjectCache*) {
  if (p.size() != 1) return std::nullopt;
  const std::string name = base::BaseName(path);
  constexpr std::string_view kHistory = ".history.jsonl";
  // For c1.history.jsonl the suffix comes off and .json goes on, giving c1.json in the same root.
  // That file's existence is not tested here.
  if (name.ends_with(kHistory)) {
    const std::string session = trimSuffix(name, kHistory) + ".json";
    if (parser::IsCortexSessionFile(session))
      return found(base::JoinPath(root, session), parser::kAgentCortex);
  }
  if (!parser::IsCortexSessionFile(name)) return std::nullopt;
  return found(path, parser::kAgentCortex);
}

struct AgentRule {
  std::string_view agent;
  Rule rule;
};

// The order in which agents are tried; the first that matches decides.
constexpr AgentRule kRules[] = {
    {parser::kAgentClaude, claudeRule},
    {parser::kAgentCodex, codexRule},
    {parser::kAgentCopilot, copilotRule},
    {parser::kAgentGemini, geminiRule},
    {parser::kAgentCursor, cursorRule},
    {parser::kAgentIflow, iflowRule},
    {parser::kAgentKimi, kimiRule},
    {parser::kAgentAmp, ampRule},
    {parser::kAgentZencoder, zencoderRule},
    {parser::kAgentVSCodeCopilot, vscodeRule},
    {parser::kAgentPi, piRule},
    {parser::kAgentOpenClaw, openclawRule},
    {parser::kAgentCortex, cortexRule},
};

// Key, display path and fingerprint key are all set to the file's path, so the name used to tell
// sources apart is that path too.
parser::SourceRef sourceRefFromDiscoveredFile(const parser::DiscoveredFile& file) {
  parser::SourceRef ref;
  ref.provider = file.agent;
  ref.key = file.path;
  ref.display_path = file.path;
  ref.fingerprint_key = file.path;
  ref.project_hint = file.project;
  ref.discovery_mtime_ns = file.source_mtime;
  // A remote file's size, time and fingerprint travel with the source, in the opaque part its
  // provider receives; a local file leaves that part unset.
  if (file.IsRemote()) {
    auto s3 = std::make_shared<parser::S3DiscoveredSource>();
    s3->uri = file.path;
    s3->size = file.source_size;
    s3->mtime_ns = file.source_mtime;
    s3->fingerprint = file.source_fingerprint;
    ref.opaque = std::move(s3);
  }
  return ref;
}

}  // namespace

// The order sets the identity of a source: the fingerprint key is preferred, then the display
// path, then the key. The result can be empty, and the caller for non-file sources checks for
// that.
std::string sourcePathOf(const parser::SourceRef& source) {
  return firstNonEmptySync({source.fingerprint_key, source.display_path, source.key});
}

// Returns the encoded project folder for two forms: p/agent-transcripts/a.txt and
// p/agent-transcripts/a/a.jsonl.
std::optional<std::string> parseCursorTranscriptRelPath(std::string_view rel) {
  const std::vector<std::string> p = splitParts(rel);
  if (p.size() < 3 || p[0].empty() || p[1] != "agent-transcripts") return std::nullopt;
  if (p.size() == 3 && endsWithAny(p[2], {".txt", ".jsonl"})) return p[0];
  // In the nested form the file must bear its folder's name, so a/b.jsonl is refused: its stem "b"
  // differs from "a".
  if (p.size() == 4 && endsWithAny(p[3], {".txt", ".jsonl"}) && stem(p[3]) == p[2]) return p[0];
  return std::nullopt;
}

// A path that already ends in .jsonl gives false, so the log form is never hidden by itself. For
// a.json the file looked for is a.jsonl.
bool vscodeJSONLSiblingExists(const std::string& path) {
  if (!path.ends_with(".json")) return false;
  return statOK(path + "l");
}

// A root that contains the path does not settle the agent: when its rule refuses, the search goes
// on to the next root and then the next agent. This matters when roots of different agents
// overlap.
std::optional<parser::DiscoveredFile> classifyOnePath(const AgentDirs& dirs, const std::string& path,
                                                      GeminiProjectCache* gemini) {
  for (const AgentRule& entry : kRules) {
    auto roots = dirs.find(std::string(entry.agent));
    if (roots == dirs.end()) continue;
    for (const std::string& root : roots->second) {
      if (root.empty()) continue;
      std::optional<std::string> rel = isUnder(root, path);
      if (!rel) continue;
      std::optional<parser::DiscoveredFile> file = entry.rule(root, path, *rel, splitParts(*rel), gemini);
      if (file) return file;
    }
  }
  return std::nullopt;
}

// Unmatched paths are dropped without a trace, and order and duplicates are kept; the caller
// removes duplicates.
std::vector<parser::DiscoveredFile> classifyPaths(const AgentDirs& dirs,
                                                  const std::vector<std::string>& paths) {
  // The cache lives for one batch, so a change to the Gemini project files is seen by the next
  // batch.
  GeminiProjectCache gemini;
  std::vector<parser::DiscoveredFile> out;
  for (const std::string& path : paths) {
    if (std::optional<parser::DiscoveredFile> file = classifyOnePath(dirs, path, &gemini)) {
      out.push_back(std::move(*file));
    }
  }
  return out;
}

// Works in two passes: layout rules for file-based agents, then a question to each other provider
// about every path. Both passes share one set of keys, so a source found twice becomes one job, at
// the place where it was first found.
std::vector<SourceJob> providerSourcesForChangedPaths(const Engine& engine, const AgentDirs& dirs,
                                                      const base::Context& ctx,
                                                      const std::vector<std::string>& paths) {
  std::vector<SourceJob> jobs;
  std::set<std::string, std::less<>> keys;
  // providerForAgent builds a provider each time: one per agent per batch.
  std::map<std::string, std::shared_ptr<parser::Provider>, std::less<>> by_agent;
  for (parser::DiscoveredFile& file : classifyPaths(dirs, paths)) {
    auto it = by_agent.find(file.agent);
    if (it == by_agent.end()) it = by_agent.emplace(file.agent, engine.providerForAgent(file.agent)).first;
    // A null provider is cached as well, so the engine is asked about that agent only once, and
    // its files are passed over.
    if (it->second == nullptr) continue;
    parser::SourceRef source = sourceRefFromDiscoveredFile(file);
    // The agent is part of the key, so the same path under two agents would make two jobs. The key
    // must be built before the source is moved into the job.
    if (!keys.insert(file.agent + ":" + sourcePathOf(source)).second) continue;
    jobs.emplace_back(it->second, std::move(source));
  }

  for (const std::shared_ptr<parser::Provider>& provider : engine.providerInstances()) {
    const parser::AgentDef def = provider->Definition();
    if (def.file_based) continue;
    for (const std::string& path : paths) {
      // Leaves only the loop over paths; each later provider stops at the same test, and the jobs
      // gathered so far are still returned.
      if (ctx.Done()) break;
      if (path.empty()) continue;
      parser::ChangedPathRequest request;
      request.path = path;
      base::Result<std::vector<parser::SourceRef>> sources = provider->SourcesForChangedPath(ctx, request);
      // A failure costs this one path for this one provider; the others are still asked.
      if (!sources.ok()) {
        base::Logf("classify {} path {}: {}", def.type, path, sources.status().message());
        continue;
      }
      for (parser::SourceRef& source : *sources) {
        // Copied out before the move below. A source without any path has nothing to be told apart
        // by and is skipped.
        const std::string source_path = sourcePathOf(source);
        if (source_path.empty()) continue;
        if (!keys.insert(def.type + ":" + source_path).second) continue;
        jobs.emplace_back(provider, std::move(source));
      }
    }
  }
  return jobs;
}

// Runs on the caller's thread and returns after the batch is written or refused. The background
// context is never cancelled, so a batch once begun is not cut short through it.
void Engine::SyncPaths(const std::vector<std::string>& paths) {
  const base::Context ctx = base::Context::Background();
  // The roots are fetched once for the call, so every path in the batch is matched by the rules
  // against the same set.
  std::vector<SourceJob> jobs = providerSourcesForChangedPaths(*this, *agentDirs(), ctx, paths);
  // Returning here keeps a batch of unrelated paths from waiting for the lock or changing the
  // record of the last sync.
  if (jobs.empty()) return;

  // Held to the end of the function, so completing the index and writing the sources form one step
  // that no other holder of the lock can come between.
  std::lock_guard lock(sync_mu_);
  // A first sync's index that could not be completed is completed first
  // (an index open for reading only is opened for writing); while it cannot
  // be, the writes below are refused and their sources wait for a retry
  // (write_retry.cc).
  SyncStats not_completed;
  (void)completeIndexLocked(&not_completed);
  SyncStats stats = syncSourcesLocked(ctx, jobs);
  if (stats.synced > 0) base::Logf("sync: {} file(s) updated", stats.synced);
}

}  // namespace tarnwick::sync

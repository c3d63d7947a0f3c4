// The legacy provider: the Provider interface over the file-based agents'
// discover and find functions and their parsers, and the source operations
// that every provider shares.
//
// The provider keeps no mutable state: each call builds its own lists and
// seen-key sets, so calls may run at once on any threads. The context is
// consulted before each root and before fingerprinting, parsing and finding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/regular_file.h"
#include "internal/base/utf8.h"
#include "internal/parser/claude/claude.h"
#include "internal/parser/codex/codex.h"
#include "internal/parser/discovery.h"
#include "internal/parser/discovery_internal.h"
#include "internal/parser/provider.h"
#include "internal/parser/response_usage.h"
#include "internal/parser/s3_source.h"

namespace tarnwick::parser {

// ---- Shared source operations -----------------------------------------------

std::string firstNonEmptyJSONLString(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!base::TrimSpace(v).empty()) return std::string(v);
  }
  return "";
}

void addJSONLSource(std::vector<SourceRef>* out, std::unordered_set<std::string>* seen, SourceRef source) {
  std::string key = firstNonEmptyJSONLString({source.fingerprint_key, source.key, source.display_path});
  if (key.empty()) key = source.display_path;
  if (!seen->insert(std::move(key)).second) return;
  out->push_back(std::move(source));
}

void sortJSONLSources(std::vector<SourceRef>* sources) {
  auto before = [](const SourceRef& a, const SourceRef& b) {
    if (a.discovery_mtime_ns != b.discovery_mtime_ns) return a.discovery_mtime_ns > b.discovery_mtime_ns;
    return a.display_path < b.display_path;
  };
  // Discovery lists come sorted by path, and local files carry no time: the
  // common list is in order already.
  if (std::is_sorted(sources->begin(), sources->end(), before)) return;
  // Sort positions, then move each reference once: references are large.
  std::vector<uint32_t> order(sources->size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return before((*sources)[a], (*sources)[b]); });
  std::vector<SourceRef> sorted;
  sorted.reserve(sources->size());
  for (uint32_t i : order) sorted.push_back(std::move((*sources)[i]));
  *sources = std::move(sorted);
}

std::vector<std::string> cleanJSONLRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : roots) {
    std::string root(base::TrimSpace(raw));
    if (root.empty()) continue;
    const bool s3 = IsS3URI(root);
    if (!s3) root = base::CleanPath(root);
    // Local roots compare without regard to letter case: one directory written
    // two ways must not be scanned twice.
    if (!seen.insert(s3 ? root : base::AsciiLower(root)).second) continue;
    out.push_back(std::move(root));
  }
  return out;
}

bool samePath(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && base::CleanPath(a) == base::CleanPath(b);
}

std::optional<std::string> relUnder(std::string_view root, std::string_view path) {
  std::optional<std::string> rel = base::RelPath(base::CleanPath(root), base::CleanPath(path));
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return rel;
}

void applyFingerprintToFileInfo(const SourceFingerprint& fingerprint, FileInfo* file) {
  if (file->path.empty() && !fingerprint.key.empty()) file->path = fingerprint.key;
  if (fingerprint.size != 0) file->size = fingerprint.size;
  if (fingerprint.mtime_ns != 0) file->mtime = fingerprint.mtime_ns;
  if (fingerprint.inode != 0) file->inode = static_cast<int64_t>(fingerprint.inode);
  if (fingerprint.device != 0) file->device = static_cast<int64_t>(fingerprint.device);
  if (!fingerprint.hash.empty()) file->hash = fingerprint.hash;
}

base::Result<std::string> fileSHA256(const std::string& path) {
  base::Result<base::RegularFile> opened = base::OpenRegularFile(path);
  if (!opened.ok()) return base::Wrapf(opened.status().cause(), "open {} for hash", path);
  const base::UniqueFd fd_owner = std::move(opened->fd);
  const int fd = fd_owner.get();
  base::Sha256Hasher hasher;
  std::string buf(256 * 1024, '\0');
  for (int64_t budget = opened->size + base::kReadSlack; budget > 0;) {
    const ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(budget, buf.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return base::Wrapf(base::ErrnoStatus(err), "hash {}", path);
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    budget -= n;
  }
  return hasher.FinishHex();
}

// ---- Dispatch to the agents' parsers ----------------------------------------

namespace {

// Agents whose sessions are found by discovery but whose parsers are not part
// of this build yet.
// One agent per line, so that adding a parser touches one line.
// Every file-based agent is parsed now; the table stays (with its count kept
// in step with its lines) because the skip cache's key is derived from it.
// clang-format off
constexpr std::array<std::string_view, 0> kNotYetParsed = {
};
// clang-format on

}  // namespace

int64_t ParsedAgentSetKey() {
  // FNV-1a over the names of the agents not parsed yet, in table order. The
  // top bit is cleared so the key is a positive integer in any store.
  uint64_t h = 14695981039346656037ULL;
  for (std::string_view agent : kNotYetParsed) {
    for (char c : agent) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ULL;
    }
    h ^= 0xff;  // separator: ("ab","c") differs from ("a","bc")
    h *= 1099511628211ULL;
  }
  return static_cast<int64_t>(h & 0x7fffffffffffffffULL);
}

base::Result<LegacyParse> parseLegacyProviderSource(std::string_view agent, const std::string& path,
                                                    std::string_view project_hint,
                                                    const std::string& machine) {
  // Each file-based agent registers its parser with its registry row.
  for (const AgentDef& def : AgentRegistry()) {
    if (def.type != agent) continue;
    if (def.parse_func != nullptr) return def.parse_func(path, project_hint, machine);
    break;
  }
  for (std::string_view known : kNotYetParsed) {
    if (agent == known) return NotYetParsedError(agent);
  }
  LegacyParse out;
  out.skip_reason = SkipReason::kNoParser;
  return out;
}

bool IsIncrementalFullParseFallback(const base::Status& err) {
  if (err.ok()) return false;
  return err.Is(errCodexIncrementalNeedsFullParse()) || err.Is(errIncrementalNeedsFullParse());
}

// ---- The provider -----------------------------------------------------------

namespace {

SourceRef sourceRefForPath(std::string_view agent, const std::string& path) {
  SourceRef ref;
  ref.provider = std::string(agent);
  ref.key = path;
  ref.display_path = path;
  ref.fingerprint_key = path;
  return ref;
}

SourceRef sourceRefFromDiscoveredFile(std::string_view agent, DiscoveredFile&& file) {
  SourceRef ref;
  ref.provider = std::string(agent);
  ref.key = file.path;
  ref.display_path = file.path;
  ref.project_hint = std::move(file.project);
  ref.discovery_mtime_ns = file.source_mtime;
  if (!file.IsRemote()) {
    ref.fingerprint_key = std::move(file.path);
  } else {
    ref.fingerprint_key = file.path;
    auto s3 = std::make_shared<S3DiscoveredSource>();
    s3->uri = file.path;
    s3->size = file.source_size;
    s3->mtime_ns = file.source_mtime;
    s3->fingerprint = file.source_fingerprint;
    ref.opaque = std::move(s3);
  }
  return ref;
}

// The local file a parse reads: a materialised copy when there is one.
std::string FileToRead(const SourceRef& source) {
  if (auto* copy = dynamic_cast<const MaterializedFileSource*>(source.opaque.get());
      copy && !copy->path.empty()) {
    return copy->path;
  }
  return source.display_path;
}

// Totals of newly appended messages (a response split over several of them
// counts once).
void accumulateMessageTokenUsage(const std::vector<ParsedMessage>& messages, IncrementalOutcome* out) {
  const SessionTokenTotals totals = SumSessionTokens(messages);
  if (totals.has_total_output_tokens) {
    out->total_output_tokens += totals.total_output_tokens;
    out->has_total_output_tokens = true;
  }
  if (totals.has_peak_context_tokens) {
    out->peak_context_tokens = out->has_peak_context_tokens
                                   ? std::max(out->peak_context_tokens, totals.peak_context_tokens)
                                   : totals.peak_context_tokens;
    out->has_peak_context_tokens = true;
  }
}

int64_t countParsedUserMessages(const std::vector<ParsedMessage>& messages) {
  int64_t n = 0;
  for (const ParsedMessage& m : messages) {
    if (m.role == kRoleUser && !m.content.empty()) ++n;
  }
  return n;
}

class LegacyProvider : public ProviderBase {
 public:
  using ProviderBase::ProviderBase;

  base::Result<std::vector<SourceRef>> Discover(const base::Context& ctx) const override {
    std::vector<SourceRef> out;
    if (def().discover_func == nullptr) return out;
    std::unordered_set<std::string> seen;
    for (const std::string& root : config().roots) {
      // All or nothing: a cancellation between roots drops what was found.
      TW_RETURN_IF_ERROR(ctx.Err());
      std::vector<DiscoveredFile> files;
      if (IsS3URI(root)) {
        base::Result<std::vector<DiscoveredFile>> listed = DiscoverS3Sessions(ctx, def().type, root);
        if (!listed.ok()) {
          // The other roots are still synced; this one is a failed source.
          SourceRef failed;
          failed.provider = def().type;
          failed.key = root;
          failed.display_path = root;
          auto unlisted = std::make_shared<UnlistedRoot>();
          unlisted->err = listed.status();
          failed.opaque = std::move(unlisted);
          out.push_back(std::move(failed));
          continue;
        }
        files = std::move(listed).value();
      } else {
        files = def().discover_func(root);
      }
      out.reserve(out.size() + files.size());
      seen.reserve(seen.size() + files.size());
      for (DiscoveredFile& file : files) {
        addJSONLSource(&out, &seen, sourceRefFromDiscoveredFile(def().type, std::move(file)));
      }
    }
    sortJSONLSources(&out);
    return out;
  }

  base::Result<parser::WatchPlan> WatchPlan(const base::Context&) const override {
    parser::WatchPlan plan;
    if (!def().file_based) return plan;
    auto add = [&](std::string path) {
      WatchRoot root;
      root.debounce_key = def().type + ":" + path;
      root.path = std::move(path);
      root.recursive = true;
      plan.roots.push_back(std::move(root));
    };
    for (const std::string& root : config().roots) {
      if (root.empty() || IsS3URI(root)) continue;
      if (def().watch_subdirs.empty()) {
        add(root);
        continue;
      }
      for (const std::string& sub : def().watch_subdirs) add(base::JoinPath(root, sub));
    }
    return plan;
  }

  base::Result<std::vector<SourceRef>> SourcesForChangedPath(
      const base::Context& ctx, const ChangedPathRequest& request) const override {
    std::vector<SourceRef> out;
    if (request.path.empty()) return out;
    TW_ASSIGN_OR_RETURN(std::vector<SourceRef> discovered, Discover(ctx));
    std::unordered_set<std::string> seen;
    for (SourceRef& ref : discovered) {
      if (samePath(ref.display_path, request.path) || samePath(ref.fingerprint_key, request.path)) {
        addJSONLSource(&out, &seen, std::move(ref));
      }
    }
    if (!out.empty()) return out;
    // A deleted or moved file is no longer discovered; its stored path still
    // names it.
    for (const std::string& stored : request.stored_source_paths) {
      if (!stored.empty() && samePath(stored, request.path)) {
        addJSONLSource(&out, &seen, sourceRefForPath(def().type, stored));
      }
    }
    return out;
  }

  base::Result<std::optional<SourceRef>> FindSource(const base::Context& ctx,
                                                    const FindSourceRequest& in) const override {
    TW_RETURN_IF_ERROR(ctx.Err());
    const FindSourceRequest request = ProviderFindRequestWithRawSessionID(def(), in);
    // A stored path is trusted without a check unless a fresh source is required.
    for (const std::string* path : {&request.stored_file_path, &request.fingerprint_key}) {
      if (path->empty()) continue;
      if (IsS3URI(*path) || IsRegularFile(*path) || !request.require_fresh_source) {
        return std::optional<SourceRef>(sourceRefForPath(def().type, *path));
      }
    }
    if (def().find_source_func != nullptr && !request.raw_session_id.empty()) {
      for (const std::string& root : config().roots) {
        if (root.empty() || IsS3URI(root)) continue;
        std::string path = def().find_source_func(root, request.raw_session_id);
        if (path.empty()) continue;
        if (IsRegularFile(path) || !request.require_fresh_source) {
          return std::optional<SourceRef>(sourceRefForPath(def().type, path));
        }
      }
    }
    return std::optional<SourceRef>{};
  }

  base::Result<SourceFingerprint> Fingerprint(const base::Context& ctx,
                                              const SourceRef& source) const override {
    TW_RETURN_IF_ERROR(ctx.Err());
    SourceFingerprint fp;
    fp.key = firstNonEmptyJSONLString({source.fingerprint_key, source.key, source.display_path});
    if (auto* s3 = dynamic_cast<const S3DiscoveredSource*>(source.opaque.get()); s3 && !s3->uri.empty()) {
      fp.size = s3->size;
      fp.mtime_ns = s3->mtime_ns;
      fp.hash = s3->fingerprint;
      return fp;
    }
    if (IsS3URI(fp.key)) {
      TW_ASSIGN_OR_RETURN(S3Object object, StatS3URI(ctx, fp.key));
      fp.size = object.size;
      fp.mtime_ns = object.last_modified.UnixNanos();
      fp.hash = S3SourceFingerprint(object);
      return fp;
    }
    const std::string path = firstNonEmptyJSONLString({source.display_path, source.key, fp.key});
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) return fp;  // the source has nothing now; not an error
      return base::Wrapf(base::ErrnoStatus(err), "stat {}", path);
    }
    TW_ASSIGN_OR_RETURN(fp.hash, fileSHA256(path));
    fp.mtime_ns = MtimeNS(st);
    if (def().type == kAgentCodex) {
      // A rename recorded only in the thread-name index still changes the
      // fingerprint.
      fp.mtime_ns = std::max(fp.mtime_ns, CodexSessionIndexMtime(path));
    }
    fp.size = static_cast<int64_t>(st.st_size);
    return fp;
  }

  base::Result<ParseOutcome> Parse(const base::Context& ctx, const ParseRequest& request) const override {
    TW_RETURN_IF_ERROR(ctx.Err());
    std::string file = FileToRead(request.source);
    // An object in a bucket is parsed from a private local copy, removed on
    // every way out.
    std::string remote;
    S3TempCopy copy;
    struct Cleanup {
      S3TempCopy* copy;
      ~Cleanup() {
        if (copy->cleanup) copy->cleanup();
      }
    } cleanup{&copy};
    if (IsS3URI(file)) {
      TW_ASSIGN_OR_RETURN(copy, DownloadS3URIToTemp(ctx, file));
      remote = std::exchange(file, copy.path);
    }
    const std::string machine = firstNonEmptyJSONLString({request.machine, config().machine});
    TW_ASSIGN_OR_RETURN(LegacyParse parsed,
                        parseLegacyProviderSource(def().type, file, request.source.project_hint, machine));
    ParseOutcome outcome;
    outcome.result_set_complete = true;
    if (parsed.skip_reason != SkipReason::kNone) {
      outcome.skip_reason = parsed.skip_reason;
      return outcome;
    }
    const std::string& fingerprint_key = request.source.fingerprint_key;
    for (ParseResult& result : parsed.results) {
      // The index names the source, not a local copy of it.
      if (!fingerprint_key.empty() && (IsS3URI(fingerprint_key) || request.source.opaque != nullptr)) {
        result.session.file.path = fingerprint_key;
      } else if (!remote.empty()) {
        result.session.file.path = remote;
      }
      applyFingerprintToFileInfo(request.fingerprint, &result.session.file);
      ParseResultOutcome item;
      item.result = std::move(result);
      item.data_version = DataVersionState::kCurrent;
      outcome.results.push_back(std::move(item));
    }
    return outcome;
  }

  base::Status ParseIncremental(const base::Context& ctx, const IncrementalRequest& request,
                                IncrementalOutcome* outcome, IncrementalStatus* status) const override {
    *outcome = IncrementalOutcome{};
    *status = IncrementalStatus::kUnsupported;
    TW_RETURN_IF_ERROR(ctx.Err());
    const std::string file = FileToRead(request.source);
    if (file.empty() || IsS3URI(file)) return base::Status::OK();
    if (request.offset > 0 && request.fingerprint.size < request.offset) {
      // The file shrank: what is stored no longer matches its beginning.
      *status = IncrementalStatus::kNeedsFullParse;
      outcome->force_replace = true;
      return base::Status::OK();
    }
    if (request.fingerprint.size == request.offset) {
      *status = IncrementalStatus::kNoChange;
      return base::Status::OK();
    }
    std::vector<ParsedMessage> messages;
    timeutil::Time ended_at;
    int64_t consumed = 0;
    base::Status err;
    // Both agents' incremental results carry the same three facts.
    auto take = [&](auto r) {
      if (!r.ok()) {
        err = r.status();
        return;
      }
      messages = std::move(r->messages);
      ended_at = r->ended_at;
      consumed = r->consumed;
    };
    if (def().type == kAgentClaude) {
      auto r = ParseClaudeSessionFromWithLastEntryUUID(file, request.offset, request.start_ordinal,
                                                       request.last_entry_uuid);
      // The outcome can only add messages: a reply continued across the
      // offset, which replaces the stored last one, is parsed in full.
      if (r.ok() && r->replaces_last) r = base::Status(errIncrementalNeedsFullParse());
      take(std::move(r));
    } else if (def().type == kAgentCodex) {
      auto r = ParseCodexSessionFrom(file, request.offset, request.start_ordinal, false);
      // The outcome has no termination status: an append that moves it (a
      // lifecycle event) is parsed in full.
      if (r.ok() && !r->last_lifecycle_event.empty()) {
        r = base::Status(errCodexIncrementalNeedsFullParse());
      }
      take(std::move(r));
    } else {
      return base::Status::OK();
    }
    if (!err.ok()) {
      *status = IncrementalStatus::kNeedsFullParse;
      if (IsIncrementalFullParseFallback(err) || err.Is(errIncrementalDAGUUID())) {
        outcome->force_replace = true;
        return base::Status::OK();
      }
      return err;
    }
    outcome->session_id = request.session_id;
    outcome->ended_at = ended_at;
    outcome->consumed_bytes = consumed;
    if (messages.empty()) {
      *status = consumed < 1 ? IncrementalStatus::kNoChange : IncrementalStatus::kAppended;
      if (consumed < 1) *outcome = IncrementalOutcome{};
      return base::Status::OK();
    }
    *status = IncrementalStatus::kAppended;
    outcome->message_count = static_cast<int64_t>(messages.size());
    outcome->user_message_count = countParsedUserMessages(messages);
    accumulateMessageTokenUsage(messages, outcome);
    outcome->messages = std::move(messages);
    return base::Status::OK();
  }
};

class LegacyProviderFactory : public ProviderFactory {
 public:
  explicit LegacyProviderFactory(AgentDef def) : def_(std::move(def)) {}
  parser::Capabilities Capabilities() const override { return capabilitiesForDef(def_); }
  AgentDef Definition() const override { return cloneAgentDef(def_); }
  std::shared_ptr<Provider> NewProvider(const ProviderConfig& config) const override {
    return std::make_shared<LegacyProvider>(cloneAgentDef(def_), capabilitiesForDef(def_), config.Clone());
  }

 private:
  const AgentDef def_;
};

}  // namespace

std::unique_ptr<ProviderFactory> newLegacyProviderFactory(const AgentDef& def) {
  return std::make_unique<LegacyProviderFactory>(cloneAgentDef(def));
}

}  // namespace tarnwick::parser

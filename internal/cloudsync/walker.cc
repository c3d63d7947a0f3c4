/*
 * Turns the configured agent directories into upload candidates. Walk goes through the registry,
 * resolves the real path of each usable root and hands every discovered file to buildCandidate,
 * which drops what must not or need not be sent, hashes the rest and appends it with its object
 * key. Confine repeats the test of the real path for one file later, because a link may have been
 * put in its place since the walk. The methods change no state of the walker.
 */
#include "internal/cloudsync/walker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/regular_file.h"
#include "internal/parser/discovery.h"

namespace tarnwick::cloudsync {

namespace {

// Returns an empty string on failure and leaves the reason in errno, which Confine reads straight
// afterwards.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// Both arguments must be resolved paths. The separator test keeps /h/claude-old/x from counting as
// under /h/claude, and a root of "/" already ends in one. The root itself is not under itself.
bool under(const std::string& real, const std::string& real_root) {
  if (real_root.empty() || real.size() <= real_root.size()) return false;
  if (real.compare(0, real_root.size(), real_root) != 0) return false;
  return real_root.back() == '/' || real[real_root.size()] == '/';
}

// Spelled out as ASCII ranges, so the locale has no influence and the bytes of a multi-byte UTF-8
// character fail.
bool keyChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

std::string_view lastElement(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string SessionIDFromPath(std::string_view agent_type, std::string_view path) {
  const std::string_view name = lastElement(path);
  if (agent_type == "copilot" && name == "events.jsonl") {
    // For /h/7f3a/events.jsonl this leaves /h/7f3a/, then /h/7f3a without the separator, and so
    // 7f3a.
    std::string_view dir = path.substr(0, path.size() - name.size());
    if (!dir.empty()) dir.remove_suffix(1);
    return std::string(lastElement(dir));
  }
  // The last dot counts: archive.tar.gz gives archive.tar, and .jsonl gives an empty name, which
  // buildCandidate drops.
  const size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// Replaces each run of characters outside keyChar by one underscore, then trims dots, underscores
// and hyphens from both ends, so the result can't be "." or "..". "my session (1).jsonl" becomes
// my_session_1_.jsonl; "..." becomes empty, which callers must handle.
std::string SanitizeSegment(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return "";
  std::string out;
  bool in_run = false;
  for (unsigned char c : text) {
    if (keyChar(c)) {
      out.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  auto trim = [](char c) { return c == '.' || c == '_' || c == '-'; };
  size_t b = 0, e = out.size();
  while (b < e && trim(out[b])) ++b;
  while (e > b && trim(out[e - 1])) --e;
  return out.substr(b, e - b);
}

base::Result<std::string> HashFile(const std::string& path) {
  base::Result<base::RegularFile> opened = base::OpenRegularFile(path);
  if (!opened.ok()) return opened.status().cause();
  const base::UniqueFd fd = std::move(opened->fd);
  base::Sha256Hasher h;
  std::string buf(256u << 10, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A signal that interrupts the read is no failure: the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoStatus(errno);
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return h.FinishHex();
}

// The registry is a span, so its entries must outlive the walker, as the lookup must.
Walker::Walker(AgentDirs agent_dirs, std::string org_id, std::string user_id, const ManifestLookup* lookup,
               std::span<const parser::AgentDef> registry)
    : agent_dirs_(std::move(agent_dirs)),
      org_id_(std::move(org_id)),
      user_id_(std::move(user_id)),
      lookup_(lookup),
      registry_(registry) {}

// The closing slash matters to the prefix test in buildCandidate: without it, keys of user u_20
// would match user u_2.
std::string Walker::KeyPrefix() const { return "raw/" + org_id_ + "/" + user_id_ + "/"; }

base::Status Walker::Walk(const base::Context& ctx, std::vector<Candidate>* out) const {
  if (org_id_.empty() || user_id_.empty())
    return base::Status::Error("walker: org_id and user_id are required");
  for (const parser::AgentDef& def : registry_) {
    if (!def.file_based || def.discover_func == nullptr) continue;
    auto it = agent_dirs_.find(def.type);
    if (it == agent_dirs_.end()) continue;
    for (const std::string& root : it->second) {
      if (root.empty() || parser::IsS3URI(root)) continue;
      if (ctx.Done()) return ctx.Err();
      const std::string real_root = realPath(root);
      if (real_root.empty()) continue;  // a missing root has nothing to find
      // Discovery gets the root as configured, so candidates keep that spelling of the path; the
      // real root serves the containment test alone.
      for (const parser::DiscoveredFile& f : def.discover_func(root)) {
        TW_RETURN_IF_ERROR(buildCandidate(ctx, def.type, real_root, f.path, out));
      }
    }
  }
  return base::Status();
}

base::Status Walker::buildCandidate(const base::Context& ctx, const std::string& agent_type,
                                    const std::string& real_root, const std::string& path,
                                    std::vector<Candidate>* out) const {
  // Follows links, so size and time are the target's. They are taken before the hashing: a file
  // that changes meanwhile carries its old time, which a later walk won't match.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Gone since discovery: skipped, while other errors end the walk.
    if (errno == ENOENT || errno == ENOTDIR) return base::Status();
    return base::Wrapf(base::ErrnoStatus(errno), "stat {}", path);
  }
  if (!S_ISREG(st.st_mode)) return base::Status();
  // A link (or a linked directory on the way) that leads out of the root.
  if (!under(realPath(path), real_root)) return base::Status();
  const int64_t size = st.st_size;
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  if (lookup_ != nullptr) {
    // A failed lookup isn't an error here; the file is simply hashed and listed.
    base::Result<std::optional<Entry>> row = lookup_->GetByPath(ctx, path);
    // A row keyed under another account (a sign-in since) was not sent
    // for this one.
    if (row.ok() && row->has_value() && (*row)->size == size && (*row)->mtime_nanos == mtime &&
        ((*row)->status == kStatusUploaded || (*row)->status == kStatusBlocked) &&
        (*row)->bucket_key.rfind(KeyPrefix(), 0) == 0) {
      return base::Status();
    }
  }
  base::Result<std::string> hash = HashFile(path);
  if (!hash.ok()) return base::Wrapf(hash.status(), "hash {}", path);
  const std::string session = SessionIDFromPath(agent_type, path);
  // An empty element would spoil the key, so such files are left out without an error. "...."
  // passes here with session "..." but is dropped at the next test.
  if (session.empty()) return base::Status();
  const std::string file_seg = SanitizeSegment(lastElement(path));
  if (file_seg.empty()) return base::Status();
  const std::string session_seg = SanitizeSegment(session);
  if (session_seg.empty()) return base::Status();
  Candidate c;
  c.path = path;
  c.agent_type = agent_type;
  c.session_id = session_seg;
  c.bucket_key = KeyPrefix() + agent_type + "/" + session_seg + "/" + file_seg;
  c.sha256 = std::move(hash).value();
  c.size = size;
  c.mtime_nanos = mtime;
  out->push_back(std::move(c));
  return base::Status();
}

// Returns the resolved path for the caller to open. Roots are resolved anew on each call, and one
// that is missing resolves to an empty string, which under() refuses.
base::Result<std::string> Walker::Confine(const std::string& agent_type, const std::string& path) const {
  const std::string real = realPath(path);
  if (real.empty()) return base::ErrnoStatus(errno);
  auto it = agent_dirs_.find(agent_type);
  if (it != agent_dirs_.end()) {
    for (const std::string& root : it->second) {
      if (root.empty() || parser::IsS3URI(root)) continue;
      if (under(real, realPath(root))) return real;
    }
  }
  return base::Errorf("{} lies outside the {} directories", path, agent_type);
}

}  // namespace tarnwick::cloudsync

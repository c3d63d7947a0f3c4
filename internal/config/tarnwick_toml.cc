#include "internal/config/tarnwick_toml.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/config/detail.h"
#include "internal/config/toml_doc.h"

namespace tarnwick::config {
namespace {

using base::Errorf;
using base::Result;
using base::Status;

// `unknown` gets the dotted paths of the keys the record has no field for
// ("colour", "skills[1].icon").
Result<TarnwickConfig> Decode(const TomlTable& doc, std::vector<std::string>* unknown) {
  TarnwickConfig cfg;
  TomlFieldReader r(doc, "");
  r.String("agent", &cfg.agent);
  r.String("model", &cfg.model);
  if (const TomlArray* skills = r.TableArray("skills")) {
    for (size_t i = 0; i < skills->size(); ++i) {
      TomlFieldReader s((*skills)[i].as_table(), "skills[" + std::to_string(i) + "]");
      SkillDef def;
      s.String("slug", &def.slug);
      s.String("name", &def.name);
      s.String("description", &def.description);
      s.Boolean("builtin", &def.builtin);
      s.String("category", &def.category);
      s.String("instruction", &def.instruction);
      if (!s.status().ok()) return s.status();
      r.AddUnread(s.UnreadKeys());
      cfg.skills.push_back(std::move(def));
    }
  }
  if (!r.status().ok()) return r.status();
  *unknown = r.UnreadKeys();
  return cfg;
}

// The record keeps only the keys it has fields for, and every save writes
// the record: a key of the user's own is gone from the file after the next
// save (the server saves at start when it adds the built-in skills). Each
// such key is named once, with its file, for the life of the process, as the
// file is loaded again before every save.
void WarnUnknownTarnwickKeys(const std::string& path, const std::vector<std::string>& keys) {
  static std::mutex mu;
  static auto* warned = new std::set<std::pair<std::string, std::string>>();
  std::lock_guard<std::mutex> lock(mu);
  for (const std::string& key : keys) {
    if (!warned->emplace(path, key).second) continue;
    base::Logf("warning: tarnwick.toml: unknown key {} in {} is ignored and not kept when the file is saved",
               base::Quote(key), path);
  }
}

// A temporary file of its own for every save (O_EXCL on a random name), so
// that two saves at the same moment cannot write into one file and rename a
// mixture of both over tarnwick.toml. Created 0666 before the umask.
Result<std::pair<int, std::string>> CreateTemp(const std::string& data_dir) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    Result<std::string> raw = base::RandomBytes(6);
    if (!raw.ok()) return raw.status();
    std::string path = base::JoinPath(data_dir, "tarnwick.toml.tmp-" + base::HexEncode(*raw));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(fd, path);
    if (errno != EEXIST) return PathError("open", path, errno);
  }
  return Errorf("no unused temporary file name in {}", data_dir);
}

}  // namespace

SkillDef* TarnwickConfig::FindSkillDef(std::string_view slug) {
  auto it = std::find_if(skills.begin(), skills.end(), [&](const SkillDef& s) { return s.slug == slug; });
  return it == skills.end() ? nullptr : &*it;
}

const SkillDef* TarnwickConfig::FindSkillDef(std::string_view slug) const {
  return const_cast<TarnwickConfig*>(this)->FindSkillDef(slug);
}

void TarnwickConfig::UpsertSkillDef(const SkillDef& skill) {
  if (SkillDef* existing = FindSkillDef(skill.slug)) {
    *existing = skill;
    return;
  }
  skills.push_back(skill);
}

bool TarnwickConfig::RemoveSkillDef(std::string_view slug) {
  auto it = std::find_if(skills.begin(), skills.end(), [&](const SkillDef& s) { return s.slug == slug; });
  if (it == skills.end()) return false;
  skills.erase(it);
  return true;
}

std::string EncodeTarnwick(const TarnwickConfig& cfg) {
  std::string out;
  out += "agent = " + QuoteTomlString(cfg.agent) + "\n";
  out += "model = " + QuoteTomlString(cfg.model) + "\n";
  for (const SkillDef& s : cfg.skills) {
    out += "\n[[skills]]\n";
    out += "  slug = " + QuoteTomlString(s.slug) + "\n";
    out += "  name = " + QuoteTomlString(s.name) + "\n";
    out += "  description = " + QuoteTomlString(s.description) + "\n";
    out += std::string("  builtin = ") + (s.builtin ? "true" : "false") + "\n";
    out += "  category = " + QuoteTomlString(s.category) + "\n";
    out += "  instruction = " + QuoteTomlString(s.instruction) + "\n";
  }
  return out;
}

Result<TarnwickConfig> LoadTarnwick(const std::string& data_dir) {
  const std::string path = base::JoinPath(data_dir, kTarnwickFileName);
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) {
    if (base::IsNotExist(text.status())) return TarnwickConfig{};
    return Status::Wrap(text.status(), "reading " + path);
  }
  Result<TomlTable> doc = ParseToml(*text);
  if (!doc.ok()) return Status::Wrap(doc.status(), "parsing " + path);
  std::vector<std::string> unknown;
  Result<TarnwickConfig> cfg = Decode(*doc, &unknown);
  if (!cfg.ok()) return Status::Wrap(cfg.status(), "parsing " + path);
  WarnUnknownTarnwickKeys(path, unknown);
  return cfg;
}

const Status& ErrTarnwickInvalid() {
  static const Status* const err = new Status(base::NewSentinel("existing tarnwick.toml invalid"));
  return *err;
}

Status CheckTarnwickReplaceable(const std::string& data_dir) {
  Result<TarnwickConfig> current = LoadTarnwick(data_dir);
  if (current.ok()) return Status::OK();
  return Status::WrapWithText(ErrTarnwickInvalid(),
                              "existing tarnwick.toml invalid: " + current.status().message());
}

Result<std::string> SetAsideTarnwick(const std::string& data_dir) {
  const std::string path = base::JoinPath(data_dir, kTarnwickFileName);
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const std::string base_name = path + ".invalid-" + stamp;
  for (int n = 1; n <= 100; ++n) {
    const std::string target = n == 1 ? base_name : base_name + "-" + std::to_string(n);
    // RENAME_NOREPLACE: a file set aside earlier in the same second is kept.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    return Status::Wrap(PathError("rename", path, errno), "moving " + path + " aside");
  }
  return Status::Wrap(Errorf("every name up to {}-100 is taken", base_name), "moving " + path + " aside");
}

Status SaveTarnwick(const std::string& data_dir, const TarnwickConfig& cfg) {
  if (Status s = MkdirAll(data_dir, 0755); !s.ok()) return Status::Wrap(s, "creating data dir");
  // Checked before every save rather than once at the load: a file that a
  // person edits while the server runs may stop loading at any time.
  TW_RETURN_IF_ERROR(CheckTarnwickReplaceable(data_dir));
  auto created = CreateTemp(data_dir);
  if (!created.ok()) return Status::Wrap(created.status(), "creating temp file");
  // Named copies rather than a structured binding: lambdas below use them.
  base::UniqueFd file(created->first);
  const int fd = file.get();
  const std::string tmp_path = created->second;

  const std::string data = EncodeTarnwick(cfg);
  auto fail = [&](int err, std::string_view op, std::string_view context) {
    ::unlink(tmp_path.c_str());
    return Status::Wrap(PathError(op, tmp_path, err), context);
  };
  // The encoder itself cannot fail; the writes can. Written in pieces of at
  // most 4096 bytes, like a buffered writer.
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), std::min<size_t>(rest.size(), 4096));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write", "encoding tarnwick.toml");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Synced before the rename so that a crash cannot leave an empty
  // tarnwick.toml in place of the user's skills.
  if (::fsync(fd) != 0) return fail(errno, "sync", "closing temp file");
  if (int err = file.Close(); err != 0) return fail(err, "close", "closing temp file");
  const std::string path = base::JoinPath(data_dir, kTarnwickFileName);
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    return fail(errno, "rename", "renaming temp file");
  }
  return Status::OK();
}

}  // namespace tarnwick::config

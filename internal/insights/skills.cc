/*
 * Keeps two stores in step: the list of entries in the caller's settings record and one text file
 * per skill. Saving, deleting and resetting first ask whether the settings file may be replaced,
 * then change a skill's file before its entry, and save the record last. A failure part way
 * therefore leaves the earlier steps in place. Reading starts from the entry and opens the file
 * only when the entry holds no instruction of its own. Files are built and taken apart by a
 * matching pair of functions, so the text header never reaches a reader of the instruction.
 */
#include "internal/insights/skills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/env.h"
#include "internal/base/fd.h"
#include "internal/base/gotext.h"
#include "internal/base/oserror.h"
#include "internal/base/utf8.h"
#include "re2/re2.h"

namespace tarnwick::insights {

namespace {

// The error number is a parameter because MakeDirs also reports ENOTDIR after a stat that
// succeeded, when errno says nothing useful.
base::Status PathError(std::string_view op, const std::string& path, int err) {
  return base::Status::Wrap(base::ErrnoStatus(err), std::string(op) + " " + path);
}

// Creates `dir` (and its parents) with mode 0755 when missing.
base::Status MakeDirs(const std::string& dir) {
  struct stat st;
  // stat follows links, so a link to a directory counts as the directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Status::OK();
    return PathError("mkdir", dir, ENOTDIR);
  }
  const size_t slash = dir.find_last_of('/');
  // Parents come first: for "a/b/skills" the calls make "a", then "a/b", then the whole path. The
  // recursion ends at an existing directory, at a name without a slash, or at a path directly
  // under the root.
  if (slash != std::string::npos && slash > 0) TW_RETURN_IF_ERROR(MakeDirs(dir.substr(0, slash)));
  // EEXIST is accepted because another process may make the directory between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return base::Status::OK();
}

base::Result<std::string> ReadWhole(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    // A read may return fewer bytes than asked for, so only 0 ends the loop. A 20000-byte file can
    // arrive as 8192, 8192 and 3616 bytes, then 0.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Replaces `path` whole with `data` (mode 0644): a temporary file beside it,
// then a rename, so a reader never sees half a file. Through `env`, whose
// errors name the operation and the file ("write <tmp>: <cause>").
base::Status WriteWhole(base::Env& env, const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  // O_TRUNC clears what an interrupted write left under this name, and O_NOFOLLOW refuses a
  // symbolic link there. The name is fixed for each target, so two writes of one path must not
  // overlap.
  base::Result<base::UniqueFd> opened = env.Open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!opened.ok()) return opened.status();
  base::UniqueFd fd = std::move(opened).value();
  // Each failure after the open ends here, so no temporary file stays behind. The target still has
  // its old content, since the rename is the last step.
  auto fail = [&](base::Status st) {
    fd.reset();
    ::unlink(tmp.c_str());
    return st;
  };
  // The mode given to open is cut by the umask and ignored for a file that already exists; with
  // umask 077 a new file would get 0600.
  if (::fchmod(fd.get(), 0644) != 0) return fail(PathError("chmod", tmp, errno));
  if (base::Status st = env.Write(fd.get(), tmp, data); !st.ok()) return fail(st);
  // Closed before the rename, so that an error reported only on close still keeps the old file in
  // place.
  if (base::Status st = env.Close(std::move(fd), tmp); !st.ok()) return fail(st);
  if (base::Status st = env.Rename(tmp, path); !st.ok()) return fail(st);
  return base::Status::OK();
}

base::Status InvalidSlug(std::string_view slug) {
  return base::Errorf("invalid skill slug: {}", base::Quote(slug));
}

// The pointer leads into `defs` and is good only until that vector changes. With duplicate slugs
// the first entry wins.
const config::SkillDef* FindDef(const std::vector<config::SkillDef>& defs, std::string_view slug) {
  for (const config::SkillDef& d : defs) {
    if (d.slug == slug) return &d;
  }
  return nullptr;
}

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The instruction is looked up by slug, because the rows of the default table carry an empty one.
base::Status WriteDefault(base::Env& env, std::string_view data_dir, const config::SkillDef& row) {
  return WriteWhole(env, SkillPath(data_dir, row.slug),
                    BuildSkillFile(row.name, row.description, row.category, DefaultInstruction(row.slug)));
}

}  // namespace

void WriteJson(base::JsonWriter& w, const SkillMeta& m) {
  w.BeginObject()
      .KV("slug", m.slug)
      .KV("name", m.name)
      .KV("description", m.description)
      .KV("builtin", m.builtin);
  if (!m.category.empty()) w.KV("category", m.category);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Skill& s) {
  w.BeginObject()
      .KV("slug", s.meta.slug)
      .KV("name", s.meta.name)
      .KV("description", s.meta.description)
      .KV("builtin", s.meta.builtin);
  if (!s.meta.category.empty()) w.KV("category", s.meta.category);
  w.KV("instruction", s.instruction).EndObject();
}

bool ValidSkillSlug(std::string_view slug) {
  // Compiled once, on the first call, and never destroyed, so it stays usable during program exit.
  // PartialMatch covers the whole text only because the pattern has both anchors; in RE2's default
  // mode "$" does not match before a trailing line feed.
  static const RE2* const kPattern = new RE2(std::string(kSkillSlugPattern));
  return RE2::PartialMatch(slug, *kPattern);
}

std::string SkillsDir(std::string_view data_dir) { return std::string(data_dir) + "/skills"; }

// Does not check the slug. Callers run ValidSkillSlug first or pass a slug from the default table.
std::string SkillPath(std::string_view data_dir, std::string_view slug) {
  return SkillsDir(data_dir) + "/" + std::string(slug) + ".md";
}

std::string YamlQuote(std::string_view value) {
  if (value.empty()) return "\"\"";
  constexpr std::string_view kSpecial = "\n\r:\"#'\\{}[],&*!|>%@`";
  // front() and back() need a non-empty value, which the return above guarantees.
  const bool edge_blank =
      value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t';
  if (value.find_first_of(kSpecial) == std::string_view::npos && !edge_blank) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      // Tabs and the bytes of multi-byte UTF-8 characters are copied as they are; no such byte
      // equals one of the escaped characters.
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// YamlQuote escapes line feeds, so no header value can form a "---" line of its own. The first
// closing marker StripFrontmatter finds is thus the real one, even if the instruction contains
// another.
std::string BuildSkillFile(std::string_view name, std::string_view description, std::string_view category,
                           std::string_view instruction) {
  std::string out = "---\nname: " + YamlQuote(name) + "\n";
  if (!description.empty()) out += "description: " + YamlQuote(description) + "\n";
  if (!category.empty()) out += "category: " + YamlQuote(category) + "\n";
  out += "---\n\n";
  out += instruction;
  return out;
}

std::string StripFrontmatter(std::string_view text) {
  if (!text.starts_with("---\n")) return std::string(text);
  // The search starts after the four opening bytes. In "---\nname: x\n---\n\nBody" it finds the
  // marker at 11, and the text after its five bytes starts at 16.
  const size_t close = text.find("\n---\n", 4);
  if (close == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(close + 5);
  while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  return std::string(rest);
}

std::vector<SkillMeta> ListSkills(const std::vector<config::SkillDef>& defs) {
  std::vector<SkillMeta> out;
  out.reserve(defs.size());
  for (const config::SkillDef& d : defs)
    out.push_back({d.slug, d.name, d.description, d.builtin, d.category});
  // The stable sort keeps entries with equal flag and slug in the order of the settings.
  std::stable_sort(out.begin(), out.end(), [](const SkillMeta& a, const SkillMeta& b) {
    if (a.builtin != b.builtin) return a.builtin;
    return a.slug < b.slug;
  });
  return out;
}

base::Result<Skill> GetSkill(std::string_view data_dir, const std::vector<config::SkillDef>& defs,
                             std::string_view slug) {
  // Must come before the slug becomes part of a path below.
  if (!ValidSkillSlug(slug)) return InvalidSlug(slug);
  const config::SkillDef* def = FindDef(defs, slug);
  if (def == nullptr) return base::Errorf("skill {} not found", base::Quote(slug));
  Skill skill{{def->slug, def->name, def->description, def->builtin, def->category}, def->instruction};
  // An instruction in the entry hides the file, which is then not even opened. Otherwise the file
  // is read afresh on each call, so an edit made by hand shows at the next read.
  if (skill.instruction.empty()) {
    base::Result<std::string> text = ReadWhole(SkillPath(data_dir, slug));
    if (!text.ok()) return base::Status::Wrap(text.status(), "reading skill instruction");
    skill.instruction = StripFrontmatter(*text);
  }
  return skill;
}

base::Status SaveSkill(std::string_view data_dir, config::TarnwickConfig& cfg, const SkillMeta& meta,
                       std::string_view instruction, base::Env& env) {
  if (!ValidSkillSlug(meta.slug)) return InvalidSlug(meta.slug);
  if (IsBlank(meta.name)) return base::Errorf("skill name is required");
  if (IsBlank(instruction)) return base::Errorf("skill instruction is required");
  // Before the skill's file is written: a save that the settings file will
  // refuse must change nothing.
  if (base::Status st = config::CheckTarnwickReplaceable(std::string(data_dir)); !st.ok()) {
    return base::Status::Wrap(st, "saving tarnwick.toml");
  }
  // A stored true wins over a false from the caller. Without this, editing a built-in skill would
  // clear the flag by which DeleteSkill refuses it.
  bool builtin = meta.builtin;
  if (const config::SkillDef* existing = cfg.FindSkillDef(meta.slug);
      existing != nullptr && existing->builtin) {
    builtin = true;
  }
  if (base::Status st = MakeDirs(SkillsDir(data_dir)); !st.ok()) {
    return base::Status::Wrap(st, "creating skills dir");
  }
  // Written before the entry changes, so a failed write leaves `cfg` as it was.
  if (base::Status st = WriteWhole(env, SkillPath(data_dir, meta.slug),
                                   BuildSkillFile(meta.name, meta.description, meta.category, instruction));
      !st.ok()) {
    return base::Status::Wrap(st, "writing skill file");
  }
  // The last field, the instruction, is emptied on purpose: an old text kept in the entry would
  // hide the file just written from GetSkill.
  cfg.UpsertSkillDef({meta.slug, meta.name, meta.description, builtin, meta.category, ""});
  if (base::Status st = config::SaveTarnwick(std::string(data_dir), cfg); !st.ok()) {
    return base::Status::Wrap(st, "saving tarnwick.toml");
  }
  return base::Status::OK();
}

base::Status DeleteSkill(std::string_view data_dir, config::TarnwickConfig& cfg, std::string_view slug) {
  if (!ValidSkillSlug(slug)) return InvalidSlug(slug);
  const config::SkillDef* def = cfg.FindSkillDef(slug);
  if (def == nullptr) return base::Errorf("skill {} not found", base::Quote(slug));
  if (def->builtin) return base::Errorf("cannot delete built-in skill {}", base::Quote(slug));
  // Before the skill's file is removed: the entry would stay in the file that
  // refused the save, without its instruction.
  if (base::Status st = config::CheckTarnwickReplaceable(std::string(data_dir)); !st.ok()) {
    return base::Status::Wrap(st, "saving tarnwick.toml");
  }
  const std::string path = SkillPath(data_dir, slug);
  // The file goes before the entry, so a failed removal keeps the entry and the delete can be
  // tried again. ENOENT passes, since a lost file must not make its entry impossible to delete.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Status::Wrap(PathError("remove", path, errno), "removing skill file");
  }
  cfg.RemoveSkillDef(slug);
  if (base::Status st = config::SaveTarnwick(std::string(data_dir), cfg); !st.ok()) {
    return base::Status::Wrap(st, "saving tarnwick.toml");
  }
  return base::Status::OK();
}

// File and entry are tested separately for each row, so either can be restored without the other.
// When a row fails, entries added for earlier rows stay in `cfg` with `changed` true, but are not
// saved.
EnsureResult EnsureDefaults(std::string_view data_dir, config::TarnwickConfig& cfg) {
  EnsureResult out;
  if (base::Status st = MakeDirs(SkillsDir(data_dir)); !st.ok()) {
    out.status = base::Status::Wrap(st, "creating skills dir");
    return out;
  }
  for (const config::SkillDef& row : DefaultSkillDefs()) {
    const std::string path = SkillPath(data_dir, row.slug);
    struct stat st;
    // lstat sees a dangling link as present, where stat would report ENOENT and the link would be
    // replaced. Any error other than ENOENT also leaves the path alone.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      if (base::Status w = WriteDefault(base::DefaultEnv(), data_dir, row); !w.ok()) {
        out.status = base::Wrapf(w, "writing default skill {}", row.slug);
        return out;
      }
    }
    if (cfg.FindSkillDef(row.slug) == nullptr) {
      cfg.skills.push_back(row);
      out.changed = true;
    }
  }
  // A restored file alone does not rewrite the settings file.
  if (out.changed) {
    if (base::Status st = config::SaveTarnwick(std::string(data_dir), cfg); !st.ok()) {
      out.status = base::Status::Wrap(st, "saving tarnwick.toml");
    }
  }
  return out;
}

base::Status ResetDefaults(std::string_view data_dir, config::TarnwickConfig& cfg, base::Env& env) {
  // Asked first because the loop below overwrites files the user may have edited.
  if (base::Status st = config::CheckTarnwickReplaceable(std::string(data_dir)); !st.ok()) {
    return base::Status::Wrap(st, "saving tarnwick.toml");
  }
  if (base::Status st = MakeDirs(SkillsDir(data_dir)); !st.ok()) {
    return base::Status::Wrap(st, "creating skills dir");
  }
  for (const config::SkillDef& row : DefaultSkillDefs()) {
    if (base::Status w = WriteDefault(env, data_dir, row); !w.ok()) {
      return base::Wrapf(w, "resetting skill {}", row.slug);
    }
    // Replaces the whole entry, including an instruction written into the settings, so GetSkill
    // goes back to the file just rewritten.
    cfg.UpsertSkillDef(row);
  }
  if (base::Status st = config::SaveTarnwick(std::string(data_dir), cfg); !st.ok()) {
    return base::Status::Wrap(st, "saving tarnwick.toml");
  }
  return base::Status::OK();
}

}  // namespace tarnwick::insights

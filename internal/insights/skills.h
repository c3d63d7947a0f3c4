// The skill library: named instructions that tell an agent which report to
// write about a set of sessions. The list of skills lives in the product
// settings (TarnwickConfig::skills, saved as tarnwick.toml); each skill's
// instruction lives in <data dir>/skills/<slug>.md, a small header followed
// by the instruction text. Thirteen skills are built in.
//
// The functions take no lock: the caller owns the settings record and
// serialises changes to it (the server holds its configuration lock around
// every change and copies the list under the shared lock before a read).
#ifndef TARNWICK_INTERNAL_INSIGHTS_SKILLS_H_
#define TARNWICK_INTERNAL_INSIGHTS_SKILLS_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/json_writer.h"
#include "internal/base/status.h"
#include "internal/config/tarnwick_toml.h"

namespace tarnwick::insights {

// What lists of skills carry.
struct SkillMeta {
  std::string slug{};
  std::string name{};
  std::string description{};
  bool builtin = false;
  std::string category{};  // JSON: left out when empty

  friend bool operator==(const SkillMeta&, const SkillMeta&) = default;
};

// One skill with its instruction; in JSON the meta keys stand beside
// "instruction" at the top level.
struct Skill {
  SkillMeta meta;
  std::string instruction;
};

void WriteJson(base::JsonWriter& w, const SkillMeta& m);
void WriteJson(base::JsonWriter& w, const Skill& s);

// The slug rule: a lower-case ASCII letter, then up to 63 lower-case ASCII
// letters, digits or "_", matched against the whole text (a trailing line
// feed fails). A slug is also a file name, so nothing that passes can name a
// path outside the skill directory.
inline constexpr std::string_view kSkillSlugPattern = "^[a-z][a-z0-9_]{0,63}$";
bool ValidSkillSlug(std::string_view slug);

// The skill directory under `data_dir`, and a skill's file in it.
std::string SkillsDir(std::string_view data_dir);
std::string SkillPath(std::string_view data_dir, std::string_view slug);

// The 13 built-in skills in their fixed order, a fresh copy each call;
// every row is built in and has an empty instruction.
std::vector<config::SkillDef> DefaultSkillDefs();
// The default instruction of a built-in slug; empty for any other.
std::string_view DefaultInstruction(std::string_view slug);

// The file text: "---", "name: ", optional "description: " and
// "category: " lines (values quoted by YamlQuote), "---", an empty line,
// then the instruction byte for byte.
std::string BuildSkillFile(std::string_view name, std::string_view description, std::string_view category,
                           std::string_view instruction);
// A header value: unchanged when safe, else double-quoted with backslash,
// double quote, line feed and carriage return escaped; "" for empty.
std::string YamlQuote(std::string_view value);
// The instruction of a file's text: after the header when the text opens
// with "---\n" and has a later "\n---\n" (leading line feeds removed);
// otherwise the whole text.
std::string StripFrontmatter(std::string_view text);

// Built-in skills first, then user skills; each group by slug in byte
// order. Never fails; an empty list gives an empty list.
std::vector<SkillMeta> ListSkills(const std::vector<config::SkillDef>& defs);

// The first entry with `slug` and its instruction: the entry's own when it
// has one, else its file without the header. Errors: "invalid skill slug:
// %q", "skill %q not found", "reading skill instruction: %w".
base::Result<Skill> GetSkill(std::string_view data_dir, const std::vector<config::SkillDef>& defs,
                             std::string_view slug);

// Writes the skill's file and puts its entry into `cfg` (replacing the
// first with the same slug, or appended), then saves tarnwick.toml. A skill
// that is built in stays built in. Errors: "invalid skill slug: %q",
// "skill name is required", "skill instruction is required", "creating
// skills dir: %w", "writing skill file: %w", "saving tarnwick.toml: %w".
// A tarnwick.toml in place that does not load refuses the save before the
// skill's file is written (config::ErrTarnwickInvalid in the chain).
// Nothing is rolled back when a later step fails. The skill's file is
// written through `env`.
base::Status SaveSkill(std::string_view data_dir, config::TarnwickConfig& cfg, const SkillMeta& meta,
                       std::string_view instruction, base::Env& env = base::DefaultEnv());

// Removes a user skill's file (a missing one is fine) and entry, then
// saves. Errors: "invalid skill slug: %q", "skill %q not found", "cannot
// delete built-in skill %q", "removing skill file: %w", "saving
// tarnwick.toml: %w" (also before the file is removed, when tarnwick.toml
// does not load).
base::Status DeleteSkill(std::string_view data_dir, config::TarnwickConfig& cfg, std::string_view slug);

// Writes each missing built-in file and appends each missing built-in
// entry; never overwrites a file or changes an entry. Saves when an entry
// was added. Returns whether `cfg` changed; errors "creating skills dir:
// %w", "writing default skill %s: %w", "saving tarnwick.toml: %w".
struct EnsureResult {
  bool changed = false;
  base::Status status;
};
EnsureResult EnsureDefaults(std::string_view data_dir, config::TarnwickConfig& cfg);

// Rewrites every built-in file and entry from the defaults; user skills are
// left as they are. Errors "creating skills dir: %w", "resetting skill %s:
// %w", "saving tarnwick.toml: %w" (before any file is rewritten, when
// tarnwick.toml does not load). The files are written through `env`.
base::Status ResetDefaults(std::string_view data_dir, config::TarnwickConfig& cfg,
                           base::Env& env = base::DefaultEnv());

}  // namespace tarnwick::insights

#endif  // TARNWICK_INTERNAL_INSIGHTS_SKILLS_H_

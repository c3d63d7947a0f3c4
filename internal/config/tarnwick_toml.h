// tarnwick.toml in the data directory: the insight skill definitions plus an
// agent and a model setting.
//
// A TarnwickConfig is a plain value; it must not be changed by two threads at
// once (the server guards its copy with its own lock).
#ifndef TARNWICK_INTERNAL_CONFIG_TARNWICK_TOML_H_
#define TARNWICK_INTERNAL_CONFIG_TARNWICK_TOML_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::config {

inline constexpr std::string_view kTarnwickFileName = "tarnwick.toml";

struct SkillDef {
  std::string slug;  // compared exactly, byte for byte
  std::string name;
  std::string description;
  bool builtin = false;
  std::string category;
  std::string instruction;

  friend bool operator==(const SkillDef&, const SkillDef&) = default;
};

struct TarnwickConfig {
  std::string agent;
  std::string model;
  std::vector<SkillDef> skills;  // in file order

  // The first skill with `slug`, or nullptr. The pointer is valid until the
  // list changes.
  SkillDef* FindSkillDef(std::string_view slug);
  const SkillDef* FindSkillDef(std::string_view slug) const;
  // Overwrites the first skill with the same slug in place, else appends.
  void UpsertSkillDef(const SkillDef& skill);
  // Removes the first skill with `slug`; false when there is none.
  bool RemoveSkillDef(std::string_view slug);

  friend bool operator==(const TarnwickConfig&, const TarnwickConfig&) = default;
};

// Reads data_dir/tarnwick.toml. A missing file gives the empty record.
// Errors: "reading <path>: %w", "parsing <path>: %w" (a key of the wrong type
// fails); on error the returned status carries no record, and callers go on
// with an empty one without saving it over the file (see SetAsideTarnwick).
// A key the record has no field for (at the top or in a skill's table) is
// left out of the record and named once per process in a warning with the
// file's path, since the next save writes the file without it.
base::Result<TarnwickConfig> LoadTarnwick(const std::string& data_dir);

// The cause of every refusal to replace a tarnwick.toml that does not load;
// compare with Status::Is.
const base::Status& ErrTarnwickInvalid();

// OK when data_dir/tarnwick.toml is missing or loads. Otherwise
// "existing tarnwick.toml invalid: <the load's error>", which
// Is(ErrTarnwickInvalid()): a record saved over such a file would replace
// settings that nobody has read.
base::Status CheckTarnwickReplaceable(const std::string& data_dir);

// Moves data_dir/tarnwick.toml, whole, to "tarnwick.toml.invalid-<UTC date
// and time>" beside it ("-2", "-3", ... added while that name is taken; an
// existing file is never replaced), so that the defaults can be saved in its
// place without losing what it held. Returns the new path. Errors: "moving
// <path> aside: %w".
base::Result<std::string> SetAsideTarnwick(const std::string& data_dir);

// Writes data_dir/tarnwick.toml through a temporary file and a rename, so the
// file is replaced whole or not at all. A file in place that does not load is
// never replaced (CheckTarnwickReplaceable's error). Errors: "creating data
// dir: %w", "existing tarnwick.toml invalid: %w", "creating temp file: %w",
// "encoding tarnwick.toml: %w", "closing temp file: %w", "renaming temp file:
// %w".
base::Status SaveTarnwick(const std::string& data_dir, const TarnwickConfig& cfg);

// The written form of `cfg` (agent and model first, then one [[skills]]
// table per skill with its six keys).
std::string EncodeTarnwick(const TarnwickConfig& cfg);

}  // namespace tarnwick::config

#endif  // TARNWICK_INTERNAL_CONFIG_TARNWICK_TOML_H_

// The skill routes: list, read, save, delete and reset skills, and preview
// the prompt a skill gives for a date range.
#include <mutex>
#include <shared_mutex>

#include "internal/base/log.h"
#include "internal/db/store.h"
#include "internal/insights/prompt.h"
#include "internal/insights/skills.h"
#include "internal/server/http/params.h"
#include "internal/server/http/respond.h"
#include "internal/server/insights/insight_routes.h"
#include "internal/server/local/local_launch.h"
#include "internal/server/server.h"

namespace tarnwick::server {

namespace {

void WriteSkillList(ResponseWriter& w, const std::vector<insights::SkillMeta>& list) {
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().Key("skills").BeginArray();
    for (const insights::SkillMeta& m : list) insights::WriteJson(j, m);
    j.EndArray().EndObject();
  });
}

// A save that tarnwick.toml refused because the file in place does not
// load: the request is sound, the state of the data directory is not.
bool WriteRefusedSave(ResponseWriter& w, const base::Status& st) {
  // True means that the answer has been written and the caller must return at once. On false
  // nothing was written, and the caller goes on to its next check.
  if (!st.Is(config::ErrTarnwickInvalid())) return false;
  WriteError(w, 409, st.message());
  return true;
}

}  // namespace

void handleListSkills(Server& s, ResponseWriter& w, const Request& /*r*/) {
  WriteSkillList(w, insights::ListSkills(s.SkillDefs()));
}

void handleGetSkill(Server& s, ResponseWriter& w, const Request& r) {
  base::Result<insights::Skill> skill = insights::GetSkill(s.data_dir(), s.SkillDefs(), r.PathValue("slug"));
  // Any failure to get the skill gives the same 404, so a slug that could not name a skill needs
  // no check of its own here.
  if (!skill.ok()) return WriteError(w, 404, "skill not found");
  WriteJSON(w, 200, [&](base::JsonWriter& j) { insights::WriteJson(j, *skill); });
}

void handleSaveSkill(Server& s, ResponseWriter& w, const Request& r) {
  const std::string slug = r.PathValue("slug");
  // The slug is checked before the body is decoded, so a request with both wrong is told about the
  // slug.
  if (!insights::ValidSkillSlug(slug)) {
    return WriteError(w, 400, "invalid slug: must be lowercase alphanumeric with underscores, 1-64 chars");
  }
  // Decoded before the lock is taken, so a bad body is refused without holding up other requests.
  // "slug" is not among the fields, so a body cannot redirect the save.
  std::optional<internal::BodyFields> body =
      internal::DecodeBody(r, /*empty_ok=*/false, {"name", "description", "category", "instruction"});
  if (!body) return WriteError(w, 400, "invalid JSON body");
  std::vector<config::SkillDef> after;
  {
    // Exclusive, because SaveSkill is given the shared settings to change; the block ends the lock
    // before the answer is built.
    std::unique_lock<std::shared_mutex> lock(s.mu());
    config::TarnwickConfig& cfg = s.tarnwick_locked();
    // The built-in flag is false here even for a built-in slug. The answer does not use this value
    // but reads the skill back through GetSkill.
    const insights::SkillMeta meta{slug, body->Text("name"), body->Text("description"), false,
                                   body->Text("category")};
    if (base::Status st =
            insights::SaveSkill(s.data_dir(), cfg, meta, body->Text("instruction"), *s.config_locked().env);
        !st.ok()) {
      // The order matters: the two specific causes are tried first, and what is left is reported
      // as a fault of the request, such as a blank name or instruction.
      if (WriteRefusedSave(w, st)) return;
      if (HandleDiskFull(w, "save skill", st)) return;
      return WriteError(w, 400, st.message());
    }
    // Copied while the lock is held, so the list read after it is the one this save produced, even
    // if another request changes the settings in between.
    after = cfg.skills;
  }
  base::Result<insights::Skill> saved = insights::GetSkill(s.data_dir(), after, slug);
  if (!saved.ok()) return WriteError(w, 500, saved.status().message());
  WriteJSON(w, 200, [&](base::JsonWriter& j) { insights::WriteJson(j, *saved); });
}

void handleDeleteSkill(Server& s, ResponseWriter& w, const Request& r) {
  // Held to the end of the function, as only a short status or error is written under it.
  std::unique_lock<std::shared_mutex> lock(s.mu());
  if (base::Status st = insights::DeleteSkill(s.data_dir(), s.tarnwick_locked(), r.PathValue("slug"));
      !st.ok()) {
    if (WriteRefusedSave(w, st)) return;
    if (HandleDiskFull(w, "delete skill", st)) return;
    // Covers both an unknown skill and a built-in one that may not be deleted; the message tells
    // them apart.
    return WriteError(w, 404, st.message());
  }
  w.WriteHeader(204);
}

void handleResetSkillDefaults(Server& s, ResponseWriter& w, const Request& /*r*/) {
  std::vector<config::SkillDef> after;
  {
    std::unique_lock<std::shared_mutex> lock(s.mu());
    if (base::Status st = insights::ResetDefaults(s.data_dir(), s.tarnwick_locked(), *s.config_locked().env);
        !st.ok()) {
      if (WriteRefusedSave(w, st)) return;
      if (HandleDiskFull(w, "reset skills", st)) return;
      // The request carries no input that could be wrong, so a remaining failure is the server's:
      // 500, where a save answers 400.
      return WriteError(w, 500, st.message());
    }
    after = s.tarnwick_locked().skills;
  }
  WriteSkillList(w, insights::ListSkills(after));
}

// Shows the prompt without running an agent or storing anything. Each date must be valid, but
// their order is not checked here.
void handlePreviewSkill(Server& s, ResponseWriter& w, const Request& r) {
  std::optional<internal::BodyFields> body =
      internal::DecodeBody(r, /*empty_ok=*/false, {"type", "date_from", "date_to", "project", "prompt"});
  if (!body) return WriteError(w, 400, "invalid JSON body");
  if (!IsValidDate(body->Text("date_from"))) return WriteError(w, 400, "invalid date_from: use YYYY-MM-DD");
  if (!IsValidDate(body->Text("date_to"))) return WriteError(w, 400, "invalid date_to: use YYYY-MM-DD");
  std::string instruction;
  // An empty type or one that names no skill is not an error: the instruction stays empty, and the
  // prompt still shows the dates and sessions.
  if (const std::string type = body->Text("type"); !type.empty()) {
    if (base::Result<insights::Skill> skill = insights::GetSkill(s.data_dir(), s.SkillDefs(), type);
        skill.ok()) {
      instruction = std::move(skill->instruction);
    }
  }
  base::Result<std::string> prompt =
      insights::BuildPrompt(r.context(), *s.store(), instruction, body->Text("date_from"),
                            body->Text("date_to"), body->Text("project"), body->Text("prompt"));
  if (!prompt.ok()) {
    // A request that was cancelled or ran out of time is handled apart, so it is not reported as a
    // 500.
    if (HandleContextError(w, prompt.status())) return;
    return WriteError(w, 500, prompt.status().message());
  }
  WriteJSON(w, 200, [&](base::JsonWriter& j) { j.BeginObject().KV("prompt", *prompt).EndObject(); });
}

}  // namespace tarnwick::server

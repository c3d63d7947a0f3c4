/*
 * Turns index records into the JSON that the session routes send. The writers append one complete
 * object at the caller's current position in a shared JsonWriter, so a route can nest them in
 * lists or larger answers, and keys come out in the order of the calls. Optional texts are left
 * out when unset, while the plain fields are written even when empty or zero. The session detail
 * differs: it edits text that is already serialized and inserts it raw.
 */
#include "internal/server/api_json.h"

#include <ctime>
#include <string>

#include <fmt/format.h>

namespace tarnwick::server::api {

namespace {

// Tests whether a value is set, not whether it has text: an unset one writes no key, an empty
// string writes "".
void OptString(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.KV(key, *v);
}

}  // namespace

void WriteSessionPage(base::JsonWriter& w, const db::SessionPage& page) {
  w.BeginObject();
  w.Key("sessions");
  db::WriteJsonArray(w, page.sessions);
  // The key appears only when there is a cursor, so its absence marks the last page.
  if (!page.next_cursor.empty()) w.KV("next_cursor", page.next_cursor);
  w.KV("total", page.total);
  w.EndObject();
}

void WriteSearchResult(base::JsonWriter& w, const db::SearchResult& r) {
  w.BeginObject()
      .KV("session_id", r.session_id)
      .KV("project", r.project)
      .KV("agent", r.agent)
      .KV("name", r.name)
      .KV("ordinal", r.ordinal)
      .KV("session_ended_at", r.session_ended_at)
      .KV("snippet", r.snippet)
      .KV("rank", r.rank)
      .EndObject();
}

void WritePinnedMessage(base::JsonWriter& w, const db::PinnedMessage& p) {
  w.BeginObject();
  w.KV("id", p.id).KV("session_id", p.session_id).KV("message_id", p.message_id).KV("ordinal", p.ordinal);
  OptString(w, "note", p.note);
  OptString(w, "content", p.content);
  OptString(w, "role", p.role);
  w.KV("created_at", p.created_at);
  OptString(w, "session_project", p.session_project);
  OptString(w, "session_agent", p.session_agent);
  OptString(w, "session_display_name", p.session_display_name);
  OptString(w, "session_first_message", p.session_first_message);
  w.EndObject();
}

void WriteProjectInfo(base::JsonWriter& w, const db::ProjectInfo& p) {
  w.BeginObject().KV("name", p.name).KV("session_count", p.session_count).EndObject();
}

void WriteAgentInfo(base::JsonWriter& w, const db::AgentInfo& a) {
  w.BeginObject()
      .KV("name", a.name)
      .KV("session_count", a.session_count)
      .KV("message_count", a.message_count)
      .KV("last_seen", a.last_seen)
      .EndObject();
}

void WriteStats(base::JsonWriter& w, const db::Stats& s) {
  w.BeginObject()
      .KV("session_count", s.session_count)
      .KV("message_count", s.message_count)
      .KV("project_count", s.project_count)
      .KV("machine_count", s.machine_count)
      .KV("earliest_session", s.earliest_session)
      .EndObject();
}

void WriteSessionUsage(base::JsonWriter& w, const db::SessionUsage& u) {
  // An empty vector gives [] rather than null. The lambda writes into the object still open in
  // `w`, so it must be called before EndObject.
  auto list = [&](std::string_view key, const std::vector<std::string>& items) {
    w.Key(key).BeginArray();
    for (const auto& item : items) w.String(item);
    w.EndArray();
  };
  w.BeginObject()
      .KV("session_id", u.session_id)
      .KV("agent", u.agent)
      .KV("project", u.project)
      .KV("has_token_data", u.has_token_data)
      .KV("input_tokens", u.input_tokens)
      .KV("output_tokens", u.output_tokens)
      .KV("cache_creation_input_tokens", u.cache_creation_input_tokens)
      .KV("cache_read_input_tokens", u.cache_read_input_tokens)
      .KV("total_tokens", u.total_tokens)
      .KV("total_output_tokens", u.total_output_tokens)
      .KV("peak_context_tokens", u.peak_context_tokens)
      .KV("cost_usd", u.cost_usd)
      .KV("has_cost", u.has_cost)
      .KV("cost_status", u.cost_status);
  list("models", u.models);
  list("unpriced_models", u.unpriced_models);
  w.EndObject();
}

void WriteSessionDetail(base::JsonWriter& w, const db::Session& s, std::string_view cwd) {
  // The record is const, and its own cwd has to go before serializing, or the text could hold the
  // key twice.
  db::Session copy = s;
  copy.cwd.reset();
  std::string text = db::ToJson(copy);
  // Splices the key in before the closing brace: {"id":"s"} with cwd /w becomes
  // {"id":"s","cwd":"/w"}. The leading comma relies on the record having at least one other key.
  if (!cwd.empty() && !text.empty() && text.back() == '}') {
    text.pop_back();
    text += ",\"cwd\":";
    base::AppendJsonString(&text, cwd);
    text += '}';
  }
  w.Raw(text);
}

std::string LocalRFC3339(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  // Goes by the offset at that moment, so London gets "Z" in winter and "+01:00" in summer.
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first, so that the divisions work on a positive number: -12600 gives '-',
  // 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

}  // namespace tarnwick::server::api

/*
 * Turns a JSON argument object into a store read and writes the rows back as JSON text. A call
 * goes from Registry::Lookup to a bound handler, which reads its arguments with StringArg,
 * PickIntArg and SelectedProject, asks the shared SessionQuerier, and passes its JsonWriter to
 * JsonResult; failures come back as text in ToolResult.error. The manifest stays off this path:
 * VerifyParity parses it and looks for a handler for each tool it names. A default or limit
 * changed here must therefore be changed in the manifest too.
 */
#include "internal/localtools/localtools.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/base/gotext.h"
#include "internal/base/json_writer.h"
#include "internal/db/store.h"

namespace tarnwick::localtools {

using nlohmann::json;

namespace {

base::Status NoStore() { return base::Errorf("no session index"); }

// Forwards each read to a store it doesn't own. The store may be null: every method then returns
// the NoStore error, so a registry can be built and checked without an index.
class StoreSessionQuerier : public SessionQuerier {
 public:
  explicit StoreSessionQuerier(db::Store* store) : store_(store) {}
  base::Result<std::vector<db::Message>> GetMessages(const base::Context& ctx, std::string_view session_id,
                                                     int64_t from, int64_t limit, bool ascending) override {
    if (store_ == nullptr) return NoStore();
    return store_->GetMessages(ctx, session_id, from, limit, ascending);
  }
  base::Result<std::optional<db::Session>> GetSession(const base::Context& ctx,
                                                      std::string_view id) override {
    if (store_ == nullptr) return NoStore();
    return store_->GetSession(ctx, id);
  }
  base::Result<db::SessionPage> ListSessions(const base::Context& ctx,
                                             const db::SessionFilter& filter) override {
    if (store_ == nullptr) return NoStore();
    return store_->ListSessions(ctx, filter);
  }
  base::Result<db::SearchPage> Search(const base::Context& ctx, const db::SearchFilter& filter) override {
    if (store_ == nullptr) return NoStore();
    return store_->Search(ctx, filter);
  }

 private:
  db::Store* store_;
};

// A JSON string member's text, or none.
std::optional<std::string> StringArg(const json& args, std::string_view key) {
  // Arguments that aren't an object count as having no members. A member of another type, such as
  // 5 for session_id, counts as absent and isn't converted.
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The writer's status is read once, after the whole document is written. On failure the partial
// text is dropped, so content stays empty whenever error is set.
ToolResult JsonResult(const base::JsonWriter& w) {
  if (!w.status().ok()) return {"", "encode result: " + w.status().message()};
  return {w.str(), ""};
}

void OptionalText(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v && !v->empty()) w.KV(key, *v);
}

// The row objects are written with their keys in byte order.
void SessionRow(base::JsonWriter& w, const db::Session& s) {
  w.BeginObject();
  w.KV("agent", s.agent);
  OptionalText(w, "display_name", s.display_name);
  OptionalText(w, "ended_at", s.ended_at);
  if (s.first_message && !s.first_message->empty())
    w.KV("first_message", internal::Truncate(*s.first_message, 200));
  w.KV("id", s.id);
  w.KV("is_automated", s.is_automated);
  w.KV("message_count", s.message_count);
  OptionalText(w, "parent_session_id", s.parent_session_id);
  w.KV("project", s.project);
  OptionalText(w, "started_at", s.started_at);
  w.KV("user_message_count", s.user_message_count);
  w.EndObject();
}

// Unlike SessionRow, this writes empty values too, so each result carries the same keys.
void SearchResultRow(base::JsonWriter& w, const db::SearchResult& r) {
  w.BeginObject();
  w.KV("ordinal", r.ordinal);
  w.KV("session_agent", r.agent);
  w.KV("session_display_name", r.name);
  w.KV("session_ended_at", r.session_ended_at);
  w.KV("session_id", r.session_id);
  w.KV("session_project", r.project);
  w.KV("snippet", internal::Truncate(r.snippet, 300));
  w.EndObject();
}

void MessageRow(base::JsonWriter& w, const db::Message& m) {
  w.BeginObject();
  w.KV("content", internal::Truncate(m.content, 1500));
  w.KV("has_thinking", m.has_thinking);
  w.KV("has_tool_use", m.has_tool_use);
  if (!m.model.empty()) w.KV("model", m.model);
  w.KV("ordinal", m.ordinal);
  w.KV("role", m.role);
  if (!m.timestamp.empty()) w.KV("timestamp", m.timestamp);
  w.EndObject();
}

ToolResult ListSessions(SessionQuerier& q, const base::Context& ctx, const json& args) {
  db::SessionFilter filter;
  filter.limit = internal::PickIntArg(args, "limit", 20, 1, 100);
  if (std::optional<std::string> agent = StringArg(args, "agent")) filter.agent = *agent;
  // The scope wins over the project argument, so naming another project doesn't change the filter
  // of a confined run.
  filter.project = internal::SelectedProject(args);
  base::Result<db::SessionPage> page = q.ListSessions(ctx, filter);
  if (!page.ok()) return {"", "list sessions: " + page.status().message()};
  base::JsonWriter w;
  w.BeginObject().Key("sessions").BeginArray();
  for (const db::Session& s : page->sessions) SessionRow(w, s);
  w.EndArray();
  if (!page->next_cursor.empty()) w.KV("next_cursor", page->next_cursor);
  w.KV("total", page->total);
  w.EndObject();
  return JsonResult(w);
}

ToolResult SearchSessions(SessionQuerier& q, const base::Context& ctx, const json& args) {
  std::optional<std::string> query = StringArg(args, "query");
  if (!query || query->empty()) return {"", "query required (non-empty string)"};
  db::SearchFilter filter;
  filter.query = *query;
  filter.project = internal::SelectedProject(args);
  std::optional<std::string> sort = StringArg(args, "sort");
  // The match is exact and case-sensitive; anything else, such as "Recency", falls back to
  // relevance instead of failing the call.
  filter.sort = sort && (*sort == "relevance" || *sort == "recency") ? *sort : "relevance";
  filter.cursor = 0;
  filter.limit = internal::PickIntArg(args, "limit", 20, 1, 50);
  base::Result<db::SearchPage> page = q.Search(ctx, filter);
  if (!page.ok()) return {"", "search sessions: " + page.status().message()};
  base::JsonWriter w;
  w.BeginObject().Key("results").BeginArray();
  for (const db::SearchResult& r : page->results) SearchResultRow(w, r);
  w.EndArray();
  if (page->next_cursor != 0) w.KV("next_cursor", page->next_cursor);
  w.EndObject();
  return JsonResult(w);
}

ToolResult GetSessionMessages(SessionQuerier& q, const base::Context& ctx, const json& args) {
  std::optional<std::string> id = StringArg(args, "session_id");
  if (!id || id->empty()) return {"", "session_id required (non-empty string)"};
  int64_t from = internal::PickIntArg(args, "from_ordinal", 0, 0, std::numeric_limits<int32_t>::max());
  int64_t limit = internal::PickIntArg(args, "limit", 50, 1, 200);
  // The scope must be checked before the messages are read, because GetMessages has no project
  // parameter to filter by. An unknown session and one from another project get the same text, so
  // the answer doesn't tell which it was.
  if (std::optional<std::string> scope = StringArg(args, "_project_scope"); scope && !scope->empty()) {
    base::Result<std::optional<db::Session>> s = q.GetSession(ctx, *id);
    if (!s.ok()) return {"", "check session project: " + s.status().message()};
    if (!s->has_value() || (*s)->project != *scope) return {"", "session unavailable in selected project"};
  }
  base::Result<std::vector<db::Message>> msgs = q.GetMessages(ctx, *id, from, limit, true);
  if (!msgs.ok()) return {"", "get messages: " + msgs.status().message()};
  base::JsonWriter w;
  w.BeginObject().KV("session_id", *id).Key("messages").BeginArray();
  for (const db::Message& m : *msgs) MessageRow(w, m);
  w.EndArray();
  // A page as long as limit may have more after it, so it names the ordinal to ask for next:
  // messages 0 and 1 with limit 2 give 2. The rows must be ascending, as back() is taken for the
  // highest ordinal. A session that ends exactly at the limit still gets the key.
  if (!msgs->empty() && static_cast<int64_t>(msgs->size()) == limit) {
    w.KV("next_from_ordinal", msgs->back().ordinal + 1);
  }
  w.EndObject();
  return JsonResult(w);
}

std::string Quote(std::string_view s) { return base::Quote(s); }

}  // namespace

std::shared_ptr<SessionQuerier> StoreQuerier(db::Store* store) {
  return std::make_shared<StoreSessionQuerier>(store);
}

std::string_view ManifestText() { return internal::EmbeddedManifest(); }

base::Result<Manifest> ParseManifestText(std::string_view text) {
  // With exceptions off, bad input gives a discarded value instead of a throw, so that is tested
  // before any other use of doc.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Errorf("decode manifest.json: invalid JSON");
  if (!doc.is_object()) return base::Errorf("decode manifest.json: not a JSON object");
  Manifest m;
  // Absent and null members succeed and leave *out empty, which leaves the complaint to the checks
  // further down; a member of another type fails at once. A schema_version of number 1 is thus
  // "not a string", while a missing one is reported as version "".
  auto text_field = [](const json& obj, const char* key, std::string* out) -> base::Status {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return base::Status::OK();
    if (!it->is_string()) return base::Errorf("decode manifest.json: field {} is not a string", key);
    *out = it->get<std::string>();
    return base::Status::OK();
  };
  if (base::Status st = text_field(doc, "manifest_version", &m.manifest_version); !st.ok()) return st;
  if (base::Status st = text_field(doc, "schema_version", &m.schema_version); !st.ok()) return st;
  if (auto it = doc.find("tools"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return base::Errorf("decode manifest.json: field tools is not a list");
    for (const json& t : *it) {
      if (!t.is_object()) return base::Errorf("decode manifest.json: a tool is not an object");
      ToolDef def;
      if (base::Status st = text_field(t, "name", &def.name); !st.ok()) return st;
      if (base::Status st = text_field(t, "description", &def.description); !st.ok()) return st;
      if (base::Status st = text_field(t, "risk_class", &def.risk_class); !st.ok()) return st;
      // Both schemas are optional. They are kept as compact text encoded again from the parsed
      // value, so the manifest's own spacing is lost.
      for (auto [key, out] :
           {std::pair{"args_schema", &def.args_schema}, std::pair{"result_schema", &def.result_schema}}) {
        auto s = t.find(key);
        if (s == t.end() || s->is_null()) continue;
        if (!s->is_object()) return base::Errorf("decode manifest.json: field {} is not an object", key);
        *out = s->dump();
      }
      m.tools.push_back(std::move(def));
    }
  }
  if (m.schema_version != "1") {
    return base::Errorf("manifest schema_version {} not supported (expected {})", Quote(m.schema_version),
                        Quote("1"));
  }
  if (m.tools.empty()) return base::Errorf("manifest has no tools");
  // Stops at the first bad entry and gives its zero-based index. The name is checked first because
  // the later messages print it.
  for (size_t i = 0; i < m.tools.size(); ++i) {
    const ToolDef& t = m.tools[i];
    if (t.name.empty()) return base::Errorf("tools[{}]: missing name", i);
    if (t.description.empty()) return base::Errorf("tools[{}] ({}): missing description", i, t.name);
    if (t.risk_class != "read" && t.risk_class != "write" && t.risk_class != "destructive") {
      return base::Errorf("tools[{}] ({}): invalid risk_class {} (expected read/write/destructive)", i,
                          t.name, Quote(t.risk_class));
    }
  }
  return m;
}

base::Result<Manifest> ParseManifest() { return ParseManifestText(ManifestText()); }

std::shared_ptr<Registry> Registry::New(std::shared_ptr<SessionQuerier> querier) {
  std::shared_ptr<Registry> r(new Registry());
  // Each handler holds its own copy of the shared pointer, so the querier lives as long as any
  // handler does, even one copied out of the registry. The querier itself must not be null, as
  // every call dereferences it.
  auto bind = [querier](ToolResult (*fn)(SessionQuerier&, const base::Context&, const json&)) -> ToolHandler {
    return [querier, fn](const base::Context& ctx, const json& args) { return fn(*querier, ctx, args); };
  };
  // These names must equal the manifest's tool names exactly, or VerifyParity fails on the
  // embedded manifest.
  r->handlers_.emplace("list_sessions", bind(ListSessions));
  r->handlers_.emplace("search_sessions", bind(SearchSessions));
  r->handlers_.emplace("get_session_messages", bind(GetSessionMessages));
  return r;
}

std::shared_ptr<Registry> Registry::WithHandlers(std::map<std::string, ToolHandler, std::less<>> handlers,
                                                 std::string manifest_text) {
  std::shared_ptr<Registry> r(new Registry());
  r->handlers_ = std::move(handlers);
  r->manifest_text_ = std::move(manifest_text);
  return r;
}

const ToolHandler* Registry::Lookup(std::string_view name) const {
  // std::less<> lets the map be searched by string_view without building a std::string. The
  // pointer returned leads into the map, so it must not outlive the registry.
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

const ToolHandler* Lookup(const Registry* registry, std::string_view name) {
  return registry == nullptr ? nullptr : registry->Lookup(name);
}

base::Status Registry::VerifyParity() const {
  // The supplied text is chosen by its presence, not its content, so an empty text is parsed and
  // fails rather than falling back to the embedded manifest.
  base::Result<Manifest> m = manifest_text_ ? ParseManifestText(*manifest_text_) : ParseManifest();
  if (!m.ok()) return m.status();
  for (const ToolDef& t : m->tools) {
    if (Lookup(t.name) == nullptr) {
      return base::Errorf("manifest entry {} has no registered handler in localtools.Registry",
                          Quote(t.name));
    }
  }
  return base::Status::OK();
}

namespace internal {

std::string SelectedProject(const json& args) {
  if (std::optional<std::string> scope = StringArg(args, "_project_scope"); scope && !scope->empty())
    return *scope;
  return StringArg(args, "project").value_or("");
}

int64_t PickIntArg(const json& args, std::string_view key, int64_t def, int64_t min, int64_t max) {
  if (!args.is_object()) return def;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return def;
  int64_t v = 0;
  // is_number_integer is true for unsigned values as well, so this case must come first to catch
  // those above the int64 range. 18446744073709551615 becomes the smallest int64 and ends up as
  // min, not max.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    // Beyond int64, like any number out of its range.
    v = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::min()
                                                                       : static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    v = it->get<int64_t>();
  } else {
    // The range is tested before the cast because converting a double outside int64 is undefined
    // behaviour. NaN fails both comparisons and so takes the smallest value too.
    double d = std::trunc(it->get<double>());
    // The int64 range is [-2^63, 2^63); anything outside counts as the smallest.
    v = d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? static_cast<int64_t>(d)
                                                                 : std::numeric_limits<int64_t>::min();
  }
  // The early returns of def skip this clamp, so callers must pass a default already inside [min,
  // max].
  return v < min ? min : v > max ? max : v;
}

std::string Truncate(std::string_view text, size_t limit) {
  // limit must be at least 14, the marker's size in UTF-8: three bytes for the ellipsis and eleven
  // for "[truncated]". The cut counts bytes, not characters, so it may split a multi-byte
  // character just before the marker.
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit - 14)) + "\u2026[truncated]";
}

}  // namespace internal

}  // namespace tarnwick::localtools

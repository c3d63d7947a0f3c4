#include "internal/server/exports/api_export.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/db/store.h"
#include "internal/secretscan/scanner.h"
#include "internal/server/exports/export_html.h"
#include "internal/server/exports/export_markdown.h"
#include "internal/server/gist.h"
#include "internal/server/http/budget.h"
#include "internal/server/http/respond.h"
#include "internal/server/server.h"

namespace tarnwick::server {

namespace {

constexpr size_t kMarkdownBufferSize = 4096;

// Buffers the document in front of the response. After the first failed
// write every later one is dropped; Flush reports whether all of it went out.
class BufferedResponseSink : public MarkdownSink {
 public:
  explicit BufferedResponseSink(ResponseWriter& w) : w_(w) { buf_.reserve(kMarkdownBufferSize); }

  void WriteString(std::string_view s) override {
    if (failed_) return;
    if (buf_.size() + s.size() > kMarkdownBufferSize) {
      Drain();
      if (failed_) return;
      if (s.size() >= kMarkdownBufferSize) {
        if (!w_.Write(s)) failed_ = true;
        return;
      }
    }
    buf_.append(s);
  }

  // True when everything reached the connection.
  bool Flush() {
    Drain();
    if (!failed_ && w_.CanFlush() && !w_.Flush()) failed_ = true;
    return !failed_;
  }

 private:
  void Drain() {
    if (failed_ || buf_.empty()) return;
    if (!w_.Write(buf_)) failed_ = true;
    buf_.clear();
  }

  ResponseWriter& w_;
  std::string buf_;
  bool failed_ = false;
};

// The memory budget has no room for what an export would load.
const base::Status& ErrNoRoom() {
  static const base::Status err = base::NewSentinel("no room in the memory budget");
  return err;
}

// Answers a store error the way every read-only session route does.
void WriteStoreError(ResponseWriter& w, const base::Status& err) {
  if (err.Is(ErrNoRoom())) return WriteBusy(w);
  if (HandleContextError(w, err)) return;
  WriteError(w, 500, err.message());
}

// What a session's messages are charged for before they are read: its
// source file's size, which its messages seldom outgrow in memory; an
// allowance per message when the index does not know it.
size_t LoadEstimate(db::Store& store, const base::Context& ctx, const db::Session& session) {
  constexpr size_t kPerMessage = 4096;
  auto full = store.GetSessionFull(ctx, session.id);
  if (full.ok() && full->has_value() && (*full)->file_size.value_or(0) > 0) {
    return static_cast<size_t>(*(*full)->file_size);
  }
  return static_cast<size_t>(std::max<int64_t>(session.message_count, 0)) * kPerMessage;
}

// Grows `hold` by `factor` times the session's estimate before its
// messages are loaded, so that many exports at once wait for room rather
// than all load together; ErrNoRoom when the budget has none.
base::Status HoldForLoad(MemoryHold& hold, db::Store& store, const base::Context& ctx,
                         const db::Session& session, size_t factor) {
  if (!hold.Resize(hold.size() + factor * LoadEstimate(store, ctx, session))) return ErrNoRoom();
  return base::Status::OK();
}

// The session and its messages, or nullopt after the error answer has been
// written (404 for a missing or trashed session, 503 when the memory budget
// has no room for them, else the store's error). `hold` is charged for
// `factor` times what they are thought to take, before they are read.
std::optional<std::pair<db::Session, std::vector<db::Message>>> GetSessionWithMessages(
    Server& s, ResponseWriter& w, const Request& r, MemoryHold& hold, size_t factor) {
  db::Store* store = s.store();
  if (store == nullptr) {
    WriteError(w, 500, "session store not available");
    return std::nullopt;
  }
  std::string id = r.PathValue("id");
  auto session = store->GetSession(r.context(), id);
  if (!session.ok()) {
    WriteStoreError(w, session.status());
    return std::nullopt;
  }
  if (!session->has_value()) {
    WriteError(w, 404, "session not found");
    return std::nullopt;
  }
  if (base::Status st = HoldForLoad(hold, *store, r.context(), **session, factor); !st.ok()) {
    WriteStoreError(w, st);
    return std::nullopt;
  }
  auto messages = store->GetAllMessages(r.context(), id);
  if (!messages.ok()) {
    WriteStoreError(w, messages.status());
    return std::nullopt;
  }
  return std::make_pair(std::move(**session), std::move(*messages));
}

std::string GithubToken(Server& s) {
  const auto& gh = s.options().github;
  return gh != nullptr ? gh->token() : std::string();
}

GithubEndpoints Endpoints(Server& s) {
  const auto& gh = s.options().github;
  return gh != nullptr ? gh->endpoints() : GithubEndpoints{};
}

// The rule ids of the credentials the secret scanner finds in what a gist
// would hold: every message as stored, the description and the page.
std::vector<std::string> SecretsInGist(const std::vector<db::Message>& messages, std::string_view description,
                                       std::string_view page) {
  const secretscan::Scanner* scanner = secretscan::SharedScanner();
  std::vector<std::string> rules;
  auto scan = [&](std::string_view text) {
    for (std::string& id : secretscan::MaskSecrets(scanner, std::string(text), "").rule_ids) {
      if (std::find(rules.begin(), rules.end(), id) == rules.end()) rules.push_back(std::move(id));
    }
  };
  for (const db::Message& m : messages) scan(m.content);
  scan(description);
  scan(page);
  return rules;
}

}  // namespace

void handleExportSession(Server& s, ResponseWriter& w, const Request& r) {
  // The messages and the page made of them are held while the page goes
  // out: charged for twice the messages until their sizes are known.
  MemoryHold hold(w.memory());
  auto loaded = GetSessionWithMessages(s, w, r, hold, 2);
  if (!loaded) return;
  const auto& [session, messages] = *loaded;
  std::string page = GenerateExportHTML(session, messages);
  hold.Set(ExportMessagesBytes(messages) + page.size());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Content-Disposition", "attachment; filename=\"" + ExportHTMLFilename(session) + "\"");
  // Served from the API's origin: should the page ever be rendered there,
  // no markup in it may run with the API's rights.
  w.header().Set("Content-Security-Policy", ExportContentSecurityPolicy());
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(page);  // a client that went away simply misses the page
}

void handleMarkdownSession(Server& s, ResponseWriter& w, const Request& r) {
  std::string depth(base::TrimSpace(r.Query("depth")));
  if (!ValidMarkdownDepth(depth)) {
    WriteError(w, 400, "invalid depth");
    return;
  }
  db::Store* store = s.store();
  if (store == nullptr) {
    WriteError(w, 500, "session store not available");
    return;
  }
  std::string id = r.PathValue("id");
  std::set<std::string> visited;
  // The whole tree is loaded before the first byte goes out, so load errors
  // still come as JSON error answers. It is held while the document goes
  // out, for as long as the client takes to read it: each session is
  // charged to the reply's memory account before its messages are read,
  // and the tree for what it turned out to take once it is whole.
  MemoryHold hold(w.memory());
  auto before_messages = [&](const db::Session& session) {
    return HoldForLoad(hold, *store, r.context(), session, 1);
  };
  auto tree = LoadExportSessionTree(r.context(), *store, id, depth, &visited, 0, before_messages);
  if (!tree.ok()) {
    WriteStoreError(w, tree.status());
    return;
  }
  if (*tree == nullptr) {
    WriteError(w, 404, "session not found");
    return;
  }
  hold.Set(ExportTreeBytes(**tree));
  const db::Session& root = (*tree)->session;
  w.header().Set("Content-Type", "text/markdown; charset=utf-8");
  w.header().Set("Content-Disposition", "inline; filename=\"" + ExportMarkdownFilename(root) + "\"");
  w.WriteHeader(200);
  BufferedResponseSink sink(w);
  WriteExportMarkdownTree(sink, tree->get(), depth);
  if (sink.Flush()) return;
  // The client sees a cut-off document; only unexpected failures are worth
  // a log line.
  base::Status err = w.LastWriteError();
  if (r.context().Done() || err.IsCancelled() || err.IsDeadlineExceeded()) return;
  base::Logf("markdown export flush failed for session {}: {}", root.id, err.message());
}

void handlePublishSession(Server& s, ResponseWriter& w, const Request& r) {
  std::string token = GithubToken(s);
  if (token.empty()) {
    WriteError(w, 401, "GitHub token not configured");
    return;
  }
  MemoryHold hold(w.memory());
  auto loaded = GetSessionWithMessages(s, w, r, hold, 2);
  if (!loaded) return;
  const auto& [session, messages] = *loaded;
  std::string content = GenerateExportHTML(session, messages);
  hold.Set(ExportMessagesBytes(messages) + content.size());
  std::string description = GistDescription(session);
  // A public gist is the last place for a credential: nothing is posted
  // while the scanner finds one, and the answer names what it found.
  if (secretscan::SharedScanner() == nullptr) {
    WriteError(w, 500, "secret scanner unavailable: not published");
    return;
  }
  std::vector<std::string> found = SecretsInGist(messages, description, content);
  if (!found.empty()) {
    std::string list;
    for (const std::string& id : found) list += (list.empty() ? "" : ", ") + id;
    WriteJSON(w, 422, [&](base::JsonWriter& j) {
      j.BeginObject()
          .KV("error", "session holds secrets (" + list + "): not published")
          .KV("code", "secrets_found")
          .Key("rule_ids")
          .BeginArray();
      for (const std::string& id : found) j.String(id);
      j.EndArray().EndObject();
    });
    return;
  }
  // The gist keeps the project's own name; only the raw address escapes it.
  std::string filename = session.project + "-" + FormatDateShort(session.started_at) + ".html";
  GithubEndpoints ep = Endpoints(s);
  auto gist = CreateGistWithURL(r.context(), ep.api_base + "/gists", token, filename, description, content);
  if (!gist.ok()) {
    WriteError(w, 502, gist.status().message());
    return;
  }
  if (gist->id.empty() || gist->html_url.empty()) {
    WriteError(w, 502, "GitHub API returned incomplete gist data");
    return;
  }
  std::string raw_url =
      ep.raw_base + "/" + gist->owner_login + "/" + gist->id + "/raw/" + EscapePathSegment(filename);
  std::string view_url = ep.preview_base + "/?" + raw_url;
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject()
        .KV("gist_id", gist->id)
        .KV("gist_url", gist->html_url)
        .KV("view_url", view_url)
        .KV("raw_url", raw_url)
        .EndObject();
  });
}

void handleGetGithubConfig(Server& s, ResponseWriter& w, const Request&) {
  bool configured = !GithubToken(s).empty();
  WriteJSON(w, 200, [&](base::JsonWriter& j) { j.BeginObject().KV("configured", configured).EndObject(); });
}

void handleSetGithubConfig(Server& s, ResponseWriter& w, const Request& r) {
  nlohmann::json body = nlohmann::json::parse(r.body(), nullptr, /*allow_exceptions=*/false);
  std::string token;
  bool ok = !body.is_discarded() && (body.is_object() || body.is_null());
  if (ok && body.is_object()) {
    auto it = body.find("token");
    if (it != body.end() && !it->is_null()) {
      ok = it->is_string();
      if (ok) token = it->get<std::string>();
    }
  }
  if (!ok) {
    WriteError(w, 400, "invalid request body");
    return;
  }
  token = std::string(base::TrimSpace(token));
  if (token.empty()) {
    WriteError(w, 400, "token required");
    return;
  }
  auto login = ValidateGithubTokenWithURL(r.context(), Endpoints(s).api_base + "/user", token);
  if (!login.ok()) {
    WriteError(w, 401, login.status().message());
    return;
  }
  const auto& gh = s.options().github;
  base::Status saved = gh != nullptr ? gh->Store(token) : base::Errorf("no configuration to write the token to");
  if (!saved.ok()) {
    // The cause names paths, never the token.
    base::Logf("saving GitHub token: {}", saved.message());
    WriteError(w, 500, "failed to save token");
    return;
  }
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().KV("success", true).KV("username", *login).EndObject();
  });
}

}  // namespace tarnwick::server

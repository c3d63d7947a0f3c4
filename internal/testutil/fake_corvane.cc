/*
 * Registers routes on one HTTP server, answers them from public settings and scripts, and keeps
 * what arrives for the test to read back. Sign-in requests go into bodies_ by path, proxied ones
 * into proxied_, and scripted prompts, tool results and chat calls into agent_requests_. Handlers
 * run on the server's threads, so these lists are locked with mu_, while the counters that streams
 * wait on are atomics. A stream is written after its handler has returned, and waits without the
 * lock for releases. Public settings have no lock of their own and must be in place before
 * requests arrive.
 */
#include "internal/testutil/fake_corvane.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/crypto.h"

namespace tarnwick::testutil {

namespace {

// Keeps one value per key. Callers look fields up with operator[], so a missing field reads as an
// empty string and fails the comparison that follows.
std::map<std::string, std::string> Form(const std::string& body) {
  httplib::Params params;
  httplib::detail::parse_query_text(body, params);
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : params) out[k] = v;
  return out;
}

void Json(httplib::Response& w, int status, const nlohmann::json& body) {
  w.status = status;
  w.set_content(body.dump(), "application/json");
}

}  // namespace

std::string FakeCorvane::MakeJWT(const std::string& claims_json) {
  // The last part is the literal text "sig", so the token has the three-part shape of a JWT but
  // would not pass a signature check.
  return base::Base64UrlEncode("{\"alg\":\"none\"}") + "." + base::Base64UrlEncode(claims_json) + ".sig";
}

FakeCorvane::FakeCorvane() {
  httplib::Server& s = server_.server();
  // Takes mu_ itself. The mutex is not recursive, so a handler must call this before it locks.
  auto record = [this](const httplib::Request& r) {
    std::lock_guard lock(mu_);
    bodies_[r.path].push_back(r.body);
  };
  s.Post("/user_management/authorize/device",
         [this, record](const httplib::Request& r, httplib::Response& w) {
           record(r);
           if (Form(r.body)["client_id"] != client_id) return Json(w, 400, {{"error", "invalid_client"}});
           Json(w, 200,
                {{"device_code", "dev-1"},
                 {"user_code", user_code},
                 {"verification_uri", "https://auth.example/device"},
                 {"verification_uri_complete", verification_uri},
                 {"interval", interval},
                 {"expires_in", expires_in}});
         });
  s.Post("/user_management/authenticate", [this, record](const httplib::Request& r, httplib::Response& w) {
    record(r);
    auto form = Form(r.body);
    if (form["client_id"] != client_id) return Json(w, 400, {{"error", "invalid_client"}});
    if (form["grant_type"] == "urn:ietf:params:oauth:grant-type:device_code") {
      std::lock_guard lock(mu_);
      // Counts device-grant polls that passed the client check. With pending_polls at 1, poll 0 is
      // told to wait and poll 1 gets the token.
      const int poll = polls_++;
      if (!poll_script.empty()) {
        // With the script {"slow_down", "token"}, poll 0 gets a 400 with slow_down, poll 1 gets
        // the token, and poll 2 is past the end and gets a token too.
        if (poll < static_cast<int>(poll_script.size()) && poll_script[poll] != "token") {
          return Json(w, 400,
                      {{"error", poll_script[poll]}, {"error_description", "said " + poll_script[poll]}});
        }
      } else if (poll < pending_polls) {
        return Json(w, 400, {{"error", "authorization_pending"}});
      }
    } else if (form["grant_type"] == "refresh_token") {
      // Counted before the delay and the checks, so refused refreshes are included.
      ++refreshes_;
      // Sleeps without mu_, so other requests are still answered during the delay.
      if (refresh_delay.count() > 0) std::this_thread::sleep_for(refresh_delay);
      // A forced status is answered before the token is looked at, so the current refresh token
      // stays valid.
      if (refresh_status != 0) {
        w.status = refresh_status;
        w.set_content(refresh_body, "application/json");
        return;
      }
      // This lock ends with the branch. IssueToken below locks mu_ again and would deadlock if it
      // were still held.
      std::lock_guard lock(mu_);
      // The second test refuses an empty token sent before any was issued, which would otherwise
      // compare equal.
      if (form["refresh_token"] != refresh_token_ || refresh_token_.empty()) {
        return Json(w, 400,
                    {{"error", "invalid_grant"}, {"error_description", "refresh token already used"}});
      }
    } else {
      return Json(w, 400, {{"error", "unsupported_grant_type"}});
    }
    w.status = 200;
    w.set_content(IssueToken(), "application/json");
  });
  s.Get("/auth/cli/config", [this](const httplib::Request& r, httplib::Response& w) {
    {
      std::lock_guard lock(mu_);
      // A GET has no body to keep; the empty entry makes Count include the request.
      bodies_[r.path].push_back("");
    }
    Json(w, 200, {{"client_id", client_id}, {"gateway_url", gateway_url}});
  });
  s.Post("/auth/cli/exchange", [this, record](const httplib::Request& r, httplib::Response& w) {
    record(r);
    if (exchange_status != 0) {
      w.status = exchange_status;
      w.set_content("exchange refused", "text/plain");
      return;
    }
    Json(w, 200, {{"gateway_key", gateway_key}, {"email", email}, {"gateway_url", gateway_url}});
  });
  s.Post("/auth/cli/revoke", [record](const httplib::Request& r, httplib::Response& w) {
    record(r);
    w.status = 200;
  });
  s.Post("/auth/cli/account-info", [this, record](const httplib::Request& r, httplib::Response& w) {
    record(r);
    if (account_info_status != 0) {
      w.status = account_info_status;
      w.set_content("account-info refused", "text/plain");
      return;
    }
    Json(w, 200,
         {{"org_name", "Acme"},
          {"plan_name", "Team"},
          {"billing_portal_url", "https://billing.example/acme"},
          {"seat_count", 3},
          {"seat_limit", 10}});
  });
  auto proxied = [this](const httplib::Request& r, httplib::Response& w) {
    Received got;
    got.method = r.method;
    got.target = r.target;
    got.headers = r.headers;
    got.body = r.body;
    {
      std::lock_guard lock(mu_);
      proxied_.push_back(std::move(got));
    }
    w.status = 200;
    w.set_header("X-Upstream", "fake");
    w.set_header("Set-Cookie", "upstream=1");
    w.set_header("Access-Control-Allow-Origin", "*");
    w.set_content("{\"ok\":true,\"path\":\"" + r.path + "\"}", "application/json");
  };
  const char* kProxied = R"((/agent/.*|/svc/.*|/api/v1/codestorage/.*|/api/v1/review-settings.*))";
  // The server tries patterns in the order they were added, and kProxied matches everything below
  // /agent/. The chat routes must therefore come first, and so must the two POST routes below,
  // which is why the generic POST is added after them.
  AddChatRoutes(proxied);
  s.Get(kProxied, proxied);
  s.Put(kProxied, proxied);
  s.Delete(kProxied, proxied);
  s.Patch(kProxied, proxied);
  s.Post(R"(/agent/sessions/(.+)/local-tool/(.+)/result)",
         [this](const httplib::Request& r, httplib::Response& w) {
           int status = 204;
           {
             std::lock_guard lock(mu_);
             // With several scripts set, script_ is the last of them, so its tool_result_statuses
             // serve the results of every prompt. With {409}, the first result gets 409 and later
             // ones 204.
             agent_requests_.push_back(Received{r.method, r.target, r.headers, r.body});
             if (tool_results_ < script_.tool_result_statuses.size())
               status = script_.tool_result_statuses[tool_results_];
             ++tool_results_;
           }
           w.status = status;
           if (status >= 300) w.set_content("refused " + std::to_string(status), "text/plain");
           // An accepted result lets a paused stream go on, just as ReleaseAgent does; a refused
           // one leaves it waiting.
           if (status < 300) ++agent_releases_;
         });
  s.Post("/agent/prompt/stream", [this](const httplib::Request& r, httplib::Response& w) {
    {
      std::lock_guard lock(mu_);
      if (scripted_) {
        agent_requests_.push_back(Received{r.method, r.target, r.headers, r.body});
        const bool per_prompt = !scripts_.empty();
        // The last script repeats: with two scripts, prompts 0, 1 and 2 get scripts 0, 1 and 1.
        AgentScript script = per_prompt ? scripts_[std::min(prompts_, scripts_.size() - 1)] : script_;
        // Consulted for a single script only. With prompt_statuses {503} and status 200, the first
        // prompt gets 503 and the second the stream.
        if (!per_prompt && prompts_ < script.prompt_statuses.size())
          script.status = script.prompt_statuses[prompts_];
        ++prompts_;
        // mu_ is still held here. That works because ServeScript just sets up the answer; the
        // waiting happens in the writer, after this handler has returned and unlocked.
        ServeScript(script, w, per_prompt);
        return;
      }
      Received got;
      got.method = r.method;
      got.target = r.target;
      got.headers = r.headers;
      got.body = r.body;
      proxied_.push_back(std::move(got));
    }
    w.set_header("X-Upstream", "fake");
    // The writer runs once the handler has returned, and sends its whole stream in one call. After
    // ReleaseEvents(2), events 0 and 1 go out and event 2 waits.
    w.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < stream_events; ++i) {
        // Waits for the test's release; keeps probing the client meanwhile.
        for (int spin = 0; released_.load() <= i; ++spin) {
          // On every twentieth pass, about 20 ms apart, a line starting with a colon is sent.
          // Event-stream readers skip it as a comment, but a failed write shows that the client
          // has gone.
          if (spin % 20 == 19 && (!sink.is_writable() || !sink.write(":\n", 2))) {
            stream_aborted_ = true;
            return false;
          }
          // Gives up after at least 20 seconds without a release. This is not recorded as an abort
          // by the client.
          if (spin > 20000) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const std::string frame = "event: delta\ndata: {\"i\":" + std::to_string(i) + "}\n\n";
        if (!sink.write(frame.data(), frame.size())) {
          stream_aborted_ = true;
          return false;
        }
      }
      sink.done();
      return true;
    });
  });
  s.Post(kProxied, proxied);
  s.Post("/auth/cli/revoke-session", [record](const httplib::Request& r, httplib::Response& w) {
    record(r);
    w.status = 204;
  });
}

FakeCorvane::~FakeCorvane() {
  // Set before Stop so that scripted streams waiting in a pause or a hold see it at their next
  // pass and return, rather than running to their own time limit.
  stopping_ = true;
  // The handlers use the fields below the server: they end first.
  server_.Stop();
}

bool FakeCorvane::Start(int port) { return server_.Start(port); }

// Sets the headers and either a plain refusal or a stream writer. With relative_pauses, a stream's
// pauses count from the releases made before its writer began; otherwise they count from zero over
// the life of the fake.
void FakeCorvane::ServeScript(const AgentScript& script, httplib::Response& w, bool relative_pauses) {
  if (!script.location.empty()) w.set_header("Location", script.location);
  if (script.status != 200) {
    w.status = script.status;
    w.set_content(script.error_body, "text/plain");
    return;
  }
  // The steps are copied into the writer because the caller's script is a local that is gone by
  // the time the writer runs.
  w.set_chunked_content_provider(
      "text/event-stream", [this, steps = script.steps, relative_pauses](size_t, httplib::DataSink& sink) {
        const int base = relative_pauses ? agent_releases_.load() : 0;
        int pauses = 0;
        for (const AgentStep& step : steps) {
          if (step.pause) {
            ++pauses;
            // Pause n needs base + n releases. If 5 were made earlier, a relative stream's first
            // pause waits for the sixth, while an absolute stream runs straight through its first
            // five pauses.
            for (int spin = 0; agent_releases_.load() < base + pauses; ++spin) {
              if (stopping_.load() || spin > 60000) return false;
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }
          // Within one step the order is pause, bytes, hold. Empty bytes are not written.
          if (!step.bytes.empty() && !sink.write(step.bytes.data(), step.bytes.size())) return false;
          if (step.hold) {
            // Nothing more is written; the client is probed without a byte.
            for (int spin = 0; sink.is_writable(); ++spin) {
              if (stopping_.load() || spin > 60000) return false;
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Reached only when the client is found gone; shutdown and the time limit return above
            // without setting it.
            hold_ended_ = true;
            return false;
          }
        }
        sink.done();
        return true;
      });
}

// The data must be a single line, since a line break inside it would need its own "data: " prefix
// in the event-stream format.
FakeCorvane::AgentStep FakeCorvane::Frame(const std::string& name, const std::string& data) {
  return AgentStep{"event: " + name + "\ndata: " + data + "\n\n"};
}
FakeCorvane::AgentStep FakeCorvane::Pause() { return AgentStep{"", true, false}; }
FakeCorvane::AgentStep FakeCorvane::Hold() { return AgentStep{"", false, true}; }

void FakeCorvane::SetAgentScript(AgentScript script) {
  std::lock_guard lock(mu_);
  scripted_ = true;
  script_ = std::move(script);
}

// An empty list turns scripting off, and prompts go back to the numbered events. The prompt count
// is not reset, so the first entry answers the first prompt only if the scripts are set before any
// prompt has arrived.
void FakeCorvane::SetAgentScripts(std::vector<AgentScript> scripts) {
  std::lock_guard lock(mu_);
  scripted_ = !scripts.empty();
  // Must read the last script before the list is moved from below.
  script_ = scripts.empty() ? AgentScript{} : scripts.back();
  scripts_ = std::move(scripts);
}

namespace {

// Absent keys take the defaults given here. A key of the wrong type, or a step that is not an
// object, makes the JSON library throw, which is turned into nullopt and its message. `error` is
// written unchecked and must not be null.
std::optional<FakeCorvane::AgentScript> ScriptOf(const nlohmann::json& doc, std::string* error) {
  if (!doc.is_object()) {
    *error = "a script is not a JSON object";
    return std::nullopt;
  }
  FakeCorvane::AgentScript script;
  try {
    script.status = doc.value("status", 200);
    script.prompt_statuses = doc.value("prompt_statuses", std::vector<int>{});
    script.error_body = doc.value("error_body", "");
    script.location = doc.value("location", "");
    script.tool_result_statuses = doc.value("tool_result_statuses", std::vector<int>{});
    for (const auto& step : doc.value("steps", nlohmann::json::array())) {
      // Each step becomes one kind, tested in the order pause, hold, raw, then event.
      if (step.value("pause", false)) {
        script.steps.push_back(FakeCorvane::Pause());
      } else if (step.value("hold", false)) {
        script.steps.push_back(FakeCorvane::Hold());
      } else if (step.contains("raw")) {
        script.steps.push_back(FakeCorvane::AgentStep{step.value("raw", "")});
      } else {
        // The data is written back as compact JSON on one line: event "x" with data {"a": 1} sends
        // data: {"a":1}. A step without data sends null.
        script.steps.push_back(
            FakeCorvane::Frame(step.value("event", "message"), step.value("data", nlohmann::json()).dump()));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    *error = e.what();
    return std::nullopt;
  }
  return script;
}

}  // namespace

std::optional<FakeCorvane::AgentScript> FakeCorvane::ParseAgentScript(const std::string& json,
                                                                      std::string* error) {
  // Text that does not parse yields a discarded value instead of an exception, and ScriptOf
  // refuses that as not being an object.
  return ScriptOf(nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false), error);
}

std::optional<std::vector<FakeCorvane::AgentScript>> FakeCorvane::ParseAgentScripts(const std::string& json,
                                                                                    std::string* error) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  std::vector<AgentScript> out;
  // A lone object becomes a list of one. Unparsable text is wrapped the same way and refused in
  // the loop. An empty array gives an empty list, which SetAgentScripts takes as scripting off.
  if (!doc.is_array()) doc = nlohmann::json::array({doc});
  for (const auto& one : doc) {
    auto script = ScriptOf(one, error);
    // One bad script fails the whole list.
    if (!script) return std::nullopt;
    out.push_back(std::move(*script));
  }
  return out;
}

void FakeCorvane::AddChatRoutes(const Handler& fallback) {
  httplib::Server& s = server_.server();
  // Does not lock; the caller must hold mu_, as guarded does.
  auto keep = [this](const httplib::Request& r) {
    agent_requests_.push_back(Received{r.method, r.target, r.headers, r.body});
  };
  auto now = [] {
    const std::time_t t = std::time(nullptr);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return std::string(buf);
  };
  auto chat_json = [](const Chat& c) {
    return nlohmann::json{{"session_id", c.id},
                          {"title", c.title},
                          {"repo_id", c.repo_id.empty() ? nlohmann::json() : nlohmann::json(c.repo_id)},
                          {"last_activity_at", c.last_activity_at}};
  };
  // Falls through to the generic proxied answer while the chats are off.
  auto guarded = [this, fallback, keep](auto handler) {
    return [this, fallback, keep, handler](const httplib::Request& r, httplib::Response& w) {
      // The fallback is called before locking because it takes mu_ itself. The handler below runs
      // with mu_ held, so it must not call anything that locks it.
      if (!serve_chats) return fallback(r, w);
      std::lock_guard lock(mu_);
      keep(r);
      handler(r, w);
    };
  };
  s.Get("/agent/sessions", guarded([this, chat_json](const httplib::Request&, httplib::Response& w) {
          nlohmann::json list = nlohmann::json::array();
          // Newest first, by creation; a later change to a chat does not move it.
          for (auto it = chats_.rbegin(); it != chats_.rend(); ++it) list.push_back(chat_json(*it));
          Json(w, 200, {{"sessions", list}});
        }));
  s.Post("/agent/sessions", guarded([this, chat_json, now](const httplib::Request& r, httplib::Response& w) {
           nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
           Chat c;
           // Chats are not removed, so the size gives a fresh id each time: chat-1, then chat-2.
           c.id = "chat-" + std::to_string(chats_.size() + 1);
           if (body.is_object() && body.contains("title") && body["title"].is_string())
             c.title = body["title"];
           if (body.is_object() && body.contains("repo_id") && body["repo_id"].is_string())
             c.repo_id = body["repo_id"];
           c.last_activity_at = now();
           chats_.push_back(c);
           Json(w, 201, chat_json(c));
         }));
  s.Get(R"(/agent/sessions/([^/]+)/messages)", guarded([](const httplib::Request&, httplib::Response& w) {
          Json(w, 200, {{"messages", nlohmann::json::array()}});
        }));
  s.Post(R"(/agent/sessions/([^/]+)/abort)",
         guarded([](const httplib::Request&, httplib::Response& w) { w.status = 204; }));
  s.Patch(R"(/agent/sessions/([^/]+))",
          guarded([this, chat_json](const httplib::Request& r, httplib::Response& w) {
            nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
            for (Chat& c : chats_) {
              if (c.id != r.matches[1].str()) continue;
              if (body.is_object() && body.contains("title") && body["title"].is_string())
                c.title = body["title"];
              // A repo_id of null, or of another type than string, clears the stored one, while an
              // absent key leaves it. The title changes only when a string is sent. A body that
              // does not parse changes nothing and still gets 200.
              if (body.is_object() && body.contains("repo_id"))
                c.repo_id = body["repo_id"].is_string() ? body["repo_id"].get<std::string>() : "";
              return Json(w, 200, chat_json(c));
            }
            Json(w, 404, {{"error", "chat not found"}});
          }));
  // Not wrapped in guarded, so asking for the list does not add to it.
  s.Get("/_fake/agent", [this](const httplib::Request&, httplib::Response& w) {
    if (!serve_chats) return Json(w, 404, {{"error", "not found"}});
    std::lock_guard lock(mu_);
    nlohmann::json reqs = nlohmann::json::array();
    for (const Received& r : agent_requests_)
      reqs.push_back({{"method", r.method}, {"target", r.target}, {"body", r.body}});
    Json(w, 200, {{"requests", reqs}, {"prompts", prompts_}, {"hold_ended", hold_ended_.load()}});
  });
  s.Post("/_fake/release", [this](const httplib::Request&, httplib::Response& w) {
    if (!serve_chats) return Json(w, 404, {{"error", "not found"}});
    ReleaseAgent();
    w.status = 204;
  });
}

void FakeCorvane::ReleaseAgent() { ++agent_releases_; }

std::vector<FakeCorvane::Received> FakeCorvane::AgentRequests() {
  std::lock_guard lock(mu_);
  return agent_requests_;
}

// Counts scripted prompts only, as the others are kept in proxied_. The target must match exactly,
// so a prompt sent with a query is left out.
int FakeCorvane::PromptCount() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const Received& r : agent_requests_) n += r.target == "/agent/prompt/stream" ? 1 : 0;
  return n;
}

// Locks mu_, so the caller must not hold it. The first call makes rt-1 the valid refresh token,
// the next rt-2, which ends rt-1. The number also goes into the claims, so successive access
// tokens differ.
std::string FakeCorvane::IssueToken() {
  std::lock_guard lock(mu_);
  ++issued_;
  refresh_token_ = "rt-" + std::to_string(issued_);
  const int64_t exp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      3600;
  nlohmann::json claims = {{"client_id", client_id}, {"exp", exp}, {"role", "member"}, {"sid", issued_}};
  nlohmann::json body = {{"access_token", MakeJWT(claims.dump())},
                         {"refresh_token", refresh_token_},
                         {"expires_in", 3600},
                         {"user", {{"id", user_id}, {"email", email}}},
                         {"organization_id", org_id}};
  return body.dump();
}

std::string FakeCorvane::CurrentRefreshToken() {
  std::lock_guard lock(mu_);
  return refresh_token_;
}

void FakeCorvane::SetRefreshToken(const std::string& token) {
  std::lock_guard lock(mu_);
  refresh_token_ = token;
}

// Sets the total rather than adding to it: 1 and then 2 allows two events, not three. Streams
// share the total, so a later one sends the events already allowed without waiting.
void FakeCorvane::ReleaseEvents(int n) { released_ = n; }

std::vector<FakeCorvane::Received> FakeCorvane::Proxied() {
  std::lock_guard lock(mu_);
  return proxied_;
}

// Returns an empty string both for an absent header and for an empty one; Has tells them apart.
std::string FakeCorvane::Received::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

bool FakeCorvane::Received::Has(const std::string& name) const { return headers.count(name) > 0; }

// Looks up the path without its query. Paths whose requests are kept in the other lists count as 0
// here.
int FakeCorvane::Count(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = bodies_.find(path);
  return it == bodies_.end() ? 0 : static_cast<int>(it->second.size());
}

std::vector<std::string> FakeCorvane::Bodies(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = bodies_.find(path);
  return it == bodies_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace tarnwick::testutil

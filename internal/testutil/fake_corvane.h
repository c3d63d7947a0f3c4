// A loopback stand-in for the hosted services: the identity provider's
// device-authorization and authenticate endpoints (device grant and refresh
// grant, refresh tokens rotated on every use), the hosted service's
// /auth/cli/ endpoints, and the paths the local server proxies to (the agent
// service under /agent/ and /svc/, code storage and review settings, and a
// prompt stream of server-sent events), on one port. It records what it is
// asked and can be told to refuse.
#ifndef TARNWICK_INTERNAL_TESTUTIL_FAKE_CORVANE_H_
#define TARNWICK_INTERNAL_TESTUTIL_FAKE_CORVANE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/testutil/fake_server.h"

namespace tarnwick::testutil {

class FakeCorvane {
 public:
  FakeCorvane();
  ~FakeCorvane();
  // Binds and serves (`port` 0: a free one); false when it could not bind.
  bool Start(int port = 0);
  // http://127.0.0.1:<port>, the base of both services.
  std::string Url() const { return server_.Url(""); }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  int port() const { return server_.port(); }

  // An unsigned JWT whose payload holds `claims_json` (a JSON object text).
  static std::string MakeJWT(const std::string& claims_json);

  // ---- what it answers (set before the requests) ----
  std::string client_id = "client_fake";
  std::string gateway_url = "https://gateway.example/";
  std::string gateway_key = "gk-fake-1";
  std::string email = "ada@example.com";
  std::string user_id = "user_01";
  std::string org_id = "org_01";
  std::string verification_uri = "https://auth.example/device?code=ABCD-EFGH";
  std::string user_code = "ABCD-EFGH";
  int64_t interval = 1;
  // Polls answered "authorization_pending" before the token.
  int pending_polls = 1;
  // When non-zero, the exchange answers this status.
  int exchange_status = 0;
  // When non-zero, a refresh answers this status with `refresh_body`.
  int refresh_status = 0;
  std::string refresh_body;
  // Seconds the answer to a refresh is held back.
  std::chrono::milliseconds refresh_delay{0};
  // The device code's lifetime in seconds.
  int64_t expires_in = 300;
  // When not empty, the device-grant polls are answered in this order, one
  // entry each: an OAuth error value ("authorization_pending", "slow_down",
  // "access_denied", "expired_token", ...) or "token"; once it runs out every
  // poll gets the token. Replaces pending_polls.
  std::vector<std::string> poll_script;
  // When non-zero, account-info answers this status.
  int account_info_status = 0;

  // ---- the proxied services ----
  // One request that reached a proxied path.
  struct Received {
    std::string method;
    std::string target;        // path and query as sent
    httplib::Headers headers;  // names compared without case
    std::string body;
    std::string Header(const std::string& name) const;
    bool Has(const std::string& name) const;
  };
  std::vector<Received> Proxied();
  // The prompt stream (POST /agent/prompt/stream) sends event i only once
  // ReleaseEvents has allowed more than i events, and `stream_events` in all;
  // then it ends.
  int stream_events = 3;
  void ReleaseEvents(int n);
  // Whether the prompt stream found its client gone before it ended.
  bool StreamAborted() const { return stream_aborted_.load(); }

  // ---- the scripted agent service (the cloud runner's peer) ----
  // Once a script is set, the prompt stream answers from it instead of the
  // numbered events above, and tool results
  // (POST /agent/sessions/{session}/local-tool/{call}/result) are answered
  // from `tool_result_statuses`.
  struct AgentStep {
    std::string bytes;   // written as they are (one or more frames, or a part of one)
    bool pause = false;  // first wait for a release (ReleaseAgent or an accepted tool result)
    bool hold = false;   // then send nothing more until the client goes away
  };
  struct AgentScript {
    int status = 200;                       // the prompt stream's status
    std::vector<int> prompt_statuses;       // per prompt request in order, before `status`
    std::string error_body;                 // its body when the status is not 200
    std::string location;                   // a Location header, when set
    std::vector<AgentStep> steps;           // the event stream of a 200
    std::vector<int> tool_result_statuses;  // per tool-result request in order; then 204
  };
  // One frame: "event: <name>\ndata: <data>\n\n".
  static AgentStep Frame(const std::string& name, const std::string& data);
  static AgentStep Pause();
  static AgentStep Hold();
  void SetAgentScript(AgentScript script);
  // One script per prompt request in order (the last one for every later
  // prompt). Each stream's pauses count the releases made after it began.
  void SetAgentScripts(std::vector<AgentScript> scripts);
  // A script from its JSON text: an object with the optional keys "status",
  // "prompt_statuses", "error_body", "location", "tool_result_statuses" and
  // "steps" ({"event", "data"}, {"raw"}, {"pause": true}, {"hold": true});
  // nullopt (and `error`) when the text is not such an object.
  static std::optional<AgentScript> ParseAgentScript(const std::string& json, std::string* error);
  // Several: a JSON array of such objects (or one object).
  static std::optional<std::vector<AgentScript>> ParseAgentScripts(const std::string& json,
                                                                   std::string* error);
  // Lets the stream past one more pause.
  void ReleaseAgent();
  // Requests that reached the scripted service, in arrival order (path as
  // sent, with its escapes, in `target`).
  std::vector<Received> AgentRequests();
  int PromptCount();
  // Whether a prompt stream that held found its client gone.
  bool HoldEnded() const { return hold_ended_.load(); }

  // ---- the agent service's chats (off unless set before the requests) ----
  // When set, the chat routes (GET and POST /agent/sessions, PATCH
  // /agent/sessions/{id}, GET .../messages, POST .../abort) are answered from
  // a small in-memory list instead of the generic proxied answer, and every
  // such request is kept with the scripted service's requests. Also on:
  // GET /_fake/agent (the requests so far, the prompt count and whether a
  // hold ended, as JSON) and POST /_fake/release (ReleaseAgent), for tests
  // that drive this fake from another process.
  bool serve_chats = false;

  // The refresh token that is valid now ("" before any was handed out);
  // Rotate sets one.
  std::string CurrentRefreshToken();
  void SetRefreshToken(const std::string& token);

  // ---- what it was asked ----
  int Count(const std::string& path);
  // The bodies posted to `path`, in order.
  std::vector<std::string> Bodies(const std::string& path);
  int refreshes() const { return refreshes_.load(); }

 private:
  std::string IssueToken();  // a token answer; rotates the refresh token
  // REQUIRES: mu_ held.
  void ServeScript(const AgentScript& script, httplib::Response& w, bool relative_pauses);
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  void AddChatRoutes(const Handler& fallback);

  FakeServer server_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> bodies_;  // guarded by mu_
  std::string refresh_token_;                               // guarded by mu_
  int polls_ = 0;                                           // guarded by mu_
  int issued_ = 0;                                          // guarded by mu_
  std::atomic<int> refreshes_{0};
  std::vector<Received> proxied_;  // guarded by mu_
  std::atomic<int> released_{0};
  std::atomic<bool> stream_aborted_{false};

  bool scripted_ = false;             // guarded by mu_
  AgentScript script_;                // guarded by mu_
  std::vector<AgentScript> scripts_;  // guarded by mu_ (per prompt, when not empty)
  struct Chat {
    std::string id, title, repo_id, last_activity_at;
  };
  std::vector<Chat> chats_;               // guarded by mu_
  std::vector<Received> agent_requests_;  // guarded by mu_
  size_t tool_results_ = 0;               // guarded by mu_
  size_t prompts_ = 0;                    // guarded by mu_
  std::atomic<int> agent_releases_{0};
  std::atomic<bool> hold_ended_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_FAKE_CORVANE_H_

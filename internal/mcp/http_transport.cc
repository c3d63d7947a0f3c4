/*
 * Carries JSON-RPC messages between HTTP requests and a shared Protocol, and runs the listener
 * that delivers those requests. Serve filters a request, then hands it to Post or Delete. Post
 * opens or finds the session whose Connection the Protocol works on, and counts itself in the
 * session's active field so that expiry and eviction pass over it. The session table is guarded by
 * mu_, which is not held while the Protocol handles a message, so a slow call does not block other
 * sessions. ServeHTTP binds first, builds the transport from the port actually bound, serves on a
 * second thread and shuts down in stages.
 */
#include "internal/mcp/http_transport.h"

#include <condition_variable>
#include <cstdio>
#include <thread>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/mcp/mcp.h"
#include "internal/server/http/listener.h"
#include "internal/server/http/middleware.h"

namespace tarnwick::mcp {

namespace {

constexpr char kSessionHeader[] = "Mcp-Session-Id";
constexpr char kVersionHeader[] = "MCP-Protocol-Version";

bool IsBindAll(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

void WriteJSON(server::ResponseWriter& w, int status, std::string_view body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

// The initializers after host_ read the members, because the host parameter has been moved from by
// then. Members are initialized in the order the class declares them, so host_, port_ and
// bind_all_ must stay declared ahead of the sets built from them. Local addresses are read once,
// here, so one that the machine gains later is not in the set.
HTTPTransport::HTTPTransport(const Protocol* protocol, std::string host, int port, std::string token)
    : protocol_(protocol),
      host_(std::move(host)),
      port_(port),
      token_(std::move(token)),
      bind_all_(IsBindAll(host_)),
      allowed_hosts_(server::BuildAllowedHosts(host_, port_, "", {})),
      allowed_origins_(server::BuildAllowedOrigins(host_, port_, {})),
      local_ips_(bind_all_ ? server::LocalInterfaceIPs() : std::set<std::string>{}) {}

size_t HTTPTransport::session_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}

bool HTTPTransport::HostAllowed(const server::Request& r) const {
  std::string host = r.host();
  // The listener's own host written without its port ("127.0.0.1") names
  // the same server as with it.
  std::string name, port;
  if (!host.empty() && !server::SplitHostPort(host, &name, &port)) {
    host += ':';
    host += std::to_string(port_);
  }
  return allowed_hosts_.count(host) != 0 ||
         (bind_all_ && server::IsAllowedBindAllHost(host, port_, local_ips_));
}

bool HTTPTransport::OriginAllowed(const server::Request& r) const {
  // Absent and empty differ: a request without the header passes, one with an empty value still
  // goes through the lookup.
  if (!r.headers().Has("Origin")) return true;
  const std::string origin = r.Header("Origin");
  return allowed_origins_.count(origin) != 0 ||
         (bind_all_ && server::IsAllowedBindAllOrigin(origin, port_, local_ips_));
}

void HTTPTransport::Serve(server::ResponseWriter& w, const server::Request& r) {
  if (!HostAllowed(r) || !OriginAllowed(r)) {
    server::Error(w, "Forbidden", 403);
    return;
  }
  if (!token_.empty() && !base::ConstantTimeEqual(r.Header("Authorization"), "Bearer " + token_)) {
    w.header().Set("WWW-Authenticate", "Bearer");
    server::Error(w, "Unauthorized", 401);
    return;
  }
  if (r.method() == "POST") {
    Post(w, r);
  } else if (r.method() == "DELETE") {
    Delete(w, r);
  } else {
    w.header().Set("Allow", "POST, DELETE");
    server::Error(w, "Method Not Allowed", 405);
  }
}

void HTTPTransport::ExpireLocked(SteadyClock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // A session with a call in progress stays, however old its last_used is. The sweep runs only
    // from Post, so without POST traffic idle sessions remain in the table and in session_count().
    if (it->second->active == 0 && now - it->second->last_used >= kSessionIdle) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void HTTPTransport::Post(server::ResponseWriter& w, const server::Request& r) {
  const std::string version = r.Header(kVersionHeader);
  if (!version.empty() && !IsSupportedProtocolVersion(version)) {
    server::Error(w, "Bad Request: unsupported protocol version \"" + version + "\"", 400);
    return;
  }
  const MessageInfo info = Classify(r.body());
  if (info.kind == MessageKind::kInvalid) {
    // An invalid message is tied to no session, so the Protocol writes its error reply against a
    // throwaway Connection, and no session header is needed to get it.
    Connection scratch;
    WriteJSON(w, 400, protocol_->Handle(r.context(), r.body(), scratch).value_or(""));
    return;
  }

  std::shared_ptr<Session> session;
  std::string session_id;
  const SteadyClock::time_point now = now_();
  if (info.kind == MessageKind::kRequest && info.method == "initialize") {
    // 16 random bytes become an id of 32 hex digits. On failure the table has not been touched
    // yet.
    base::Result<std::string> random = base::RandomBytes(16);
    if (!random.ok()) {
      server::Error(w, "Internal Server Error", 500);
      return;
    }
    session_id = base::HexEncode(*random);
    session = std::make_shared<Session>();
    std::lock_guard<std::mutex> lock(mu_);
    ExpireLocked(now);
    if (sessions_.size() >= kMaxSessions) {
      // Clients that leave without DELETE would otherwise fill the table:
      // the session idle longest makes room.
      auto oldest = sessions_.end();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second->active == 0 &&
            (oldest == sessions_.end() || it->second->last_used < oldest->second->last_used)) {
          oldest = it;
        }
      }
      // Still end() after the scan means that all sessions have a call running, so none is dropped
      // and the newcomer is refused.
      if (oldest == sessions_.end()) {
        server::Error(w, "Service Unavailable: too many active sessions", 503);
        return;
      }
      sessions_.erase(oldest);
    }
    sessions_.emplace(session_id, session);
  } else {
    session_id = r.Header(kSessionHeader);
    if (session_id.empty()) {
      server::Error(w, "Bad Request: missing Mcp-Session-Id header", 400);
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    ExpireLocked(now);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
      server::Error(w, "Not Found: session not found", 404);
      return;
    }
    // This reference keeps the Session and its conn alive through Handle, even if a DELETE erases
    // the table entry meanwhile.
    session = it->second;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++session->active;
    session->last_used = now;
  }
  std::optional<std::string> reply = protocol_->Handle(r.context(), r.body(), session->conn);
  {
    std::lock_guard<std::mutex> lock(mu_);
    --session->active;
    // The clock is read again so that idle time counts from the end of a long call, not from its
    // start.
    session->last_used = now_();
  }
  w.header().Set(kSessionHeader, session_id);
  if (info.kind != MessageKind::kRequest) {
    w.WriteHeader(202);
    return;
  }
  if (!reply) {
    // The client cancelled the call: it expects no answer, and gets an empty one.
    w.WriteHeader(202);
    return;
  }
  WriteJSON(w, 200, *reply);
}

void HTTPTransport::Delete(server::ResponseWriter& w, const server::Request& r) {
  const std::string session_id = r.Header(kSessionHeader);
  if (session_id.empty()) {
    server::Error(w, "Bad Request: missing Mcp-Session-Id header", 400);
    return;
  }
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
      server::Error(w, "Not Found: session not found", 404);
      return;
    }
    session = it->second;
    sessions_.erase(it);
  }
  // Runs after mu_ is released, since a cancelled call needs that lock in Post to finish its
  // bookkeeping. The entry is already gone, so no later request can join the session.
  session->conn.CancelAll();
  w.WriteHeader(204);
}

base::Status ServeHTTP(const base::Context& ctx, db::Store* store, const std::string& version, Clock clock,
                       const HTTPOptions& options) {
  std::string host;
  std::string port_text;
  if (!server::SplitHostPort(options.addr, &host, &port_text)) {
    return base::Errorf("listen tcp {}: address {}: missing port in address", options.addr, options.addr);
  }
  int port = 0;
  for (char c : port_text) {
    // Testing port before the multiplication keeps it from overflowing: it is at most 65535 there,
    // so the result is at most 655359. A value such as 99999 ends the loop normally and is caught
    // by the range check below.
    if (c < '0' || c > '9' || port > 65535) {
      port = -1;
      break;
    }
    port = port * 10 + (c - '0');
  }
  if (port < 0 || port > 65535 || port_text.empty()) {
    return base::Errorf("listen tcp {}: address {}: invalid port", options.addr, port_text);
  }
  std::fprintf(stderr, "tarnwick mcp: serving on %s\n", options.addr.c_str());
  std::fflush(stderr);

  Protocol protocol(store, version, std::move(clock));
  std::unique_ptr<HTTPTransport> transport;
  // Requests run under this context: after the grace period it cancels
  // whatever is still running, so that the store's reads give up.
  base::WithCancelResult requests = base::WithCancel(base::Context::Background());
  server::internal::ListenerSettings settings;
  settings.host = host;
  settings.port = port;
  settings.base_context = requests.ctx;
  settings.max_body_bytes = size_t{16} << 20;
  // Captures the pointer by reference because it is still null here. It is set after Bind, which
  // supplies the real port, and before the serving thread starts.
  settings.handler = [&transport](server::ResponseWriter& w, const server::Request& r) {
    transport->Serve(w, r);
  };
  server::internal::Listener listener(std::move(settings));
  if (base::Status st = listener.Bind(); !st.ok()) return st;
  transport = std::make_unique<HTTPTransport>(&protocol, host, listener.port(), options.token);
  if (options.on_listening) options.on_listening(listener.port());

  std::mutex mu;
  std::condition_variable cv;
  bool served = false;
  base::Status serve_result;
  std::thread serving([&] {
    base::Status st = listener.Serve();
    std::lock_guard<std::mutex> lock(mu);
    served = true;
    serve_result = st;
    cv.notify_all();
  });
  uint64_t callback = ctx.AddCallback([&] {
    // Taking mu means the wakeup cannot fall between the waiter's check of ctx.Done() and its
    // going to sleep, where it would be lost.
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  });
  bool failed;
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return served || ctx.Done(); });
    failed = served;
  }
  ctx.RemoveCallback(callback);
  listener.BeginShutdown();
  if (!failed) {
    // The grace timer hangs off a fresh background context, because ctx has already ended and
    // would leave no time to wait.
    base::WithCancelResult grace = base::WithTimeout(base::Context::Background(), options.shutdown_grace);
    (void)listener.WaitIdle(grace.ctx);
    grace.cancel();
  }
  // Must come before the join: a handler that is still waiting on its request context could
  // otherwise hold up the serving thread.
  requests.cancel();
  serving.join();
  if (failed) return serve_result.ok() ? ctx.Err() : serve_result;
  return ctx.Err();
}

}  // namespace tarnwick::mcp

// The JSON-RPC side of the MCP server, shared by both transports: one
// Protocol per server (stateless, safe from any thread) and one Connection
// per client (a stdio peer or an HTTP session), which tracks the calls in
// flight so that the client can cancel them. Connection is thread-safe.
//
// Messages are single JSON objects (no batches). Requests get one reply;
// notifications and the client's own responses get none. A number past the
// range of a double reads as the largest double of its sign: among a
// call's arguments it makes the call a tool error that names it.
#ifndef TARNWICK_INTERNAL_MCP_PROTOCOL_H_
#define TARNWICK_INTERNAL_MCP_PROTOCOL_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/mcp/tools.h"

namespace tarnwick::mcp {

// The revisions this server speaks; the first is offered to clients that
// ask for another.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18"};
bool IsSupportedProtocolVersion(std::string_view version);

// What a message is, as far as the transport needs to know before handling it.
enum class MessageKind {
  kInvalid,       // not JSON, not a JSON-RPC 2.0 object, or a batch: answered with an error
  kRequest,       // has a method and an id
  kNotification,  // has a method, no id
  kResponse,      // the client's answer to a request of ours (we send none)
};

struct MessageInfo {
  MessageKind kind = MessageKind::kInvalid;
  std::string method;
};
MessageInfo Classify(std::string_view message);

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The revision agreed at initialize ("" before).
  std::string protocol_version() const;
  // Cancels every call in flight.
  void CancelAll();

 private:
  friend class Protocol;
  struct Call {
    base::CancelFunc cancel;
    bool cancelled_by_client = false;
  };
  mutable std::mutex mu_;
  std::string protocol_version_;       // guarded by mu_
  std::map<std::string, Call> calls_;  // guarded by mu_: by the request id's JSON text
};

class Protocol {
 public:
  // `version` "" shows as "dev".
  Protocol(db::Store* store, std::string version, Clock clock);

  // Handles one message; the reply to send, if any. A tools/call runs under
  // a child of `ctx` that the client's notifications/cancelled can cancel;
  // a call cancelled that way gets no reply.
  std::optional<std::string> Handle(const base::Context& ctx, std::string_view message,
                                    Connection& conn) const;

 private:
  const Toolset tools_;
  const std::string version_;
  const std::string tools_list_;  // the tools/list result, written once
};

}  // namespace tarnwick::mcp

#endif  // TARNWICK_INTERNAL_MCP_PROTOCOL_H_

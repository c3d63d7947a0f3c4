// The local read-only tools the hosted agent service may ask this program
// to run during a chat run: list_sessions, search_sessions and
// get_session_messages, each a read-only view of the session index.
//
// manifest.json (carried inside the program) describes them and is the
// contract with the hosted service; the handlers apply their own defaults
// and limits, which equal the manifest's, and never validate arguments
// against its schemas. A Registry maps tool names to handlers and is never
// changed after construction, so any number of threads may look up and run
// handlers at once (the store's reads are thread-safe).
#ifndef TARNWICK_INTERNAL_LOCALTOOLS_LOCALTOOLS_H_
#define TARNWICK_INTERNAL_LOCALTOOLS_LOCALTOOLS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/records.h"
#include "internal/db/store_types.h"

namespace tarnwick::db {
class Store;
}  // namespace tarnwick::db

namespace tarnwick::localtools {

// A tool's answer: JSON text, or a failure message; exactly one is set.
struct ToolResult {
  std::string content;
  std::string error;
};

// (request context, argument object) -> result. Never fails otherwise. The
// argument object may carry "_project_scope", the project a run is
// confined to.
using ToolHandler = std::function<ToolResult(const base::Context& ctx, const nlohmann::json& args)>;

// The four store reads the handlers use.
class SessionQuerier {
 public:
  virtual ~SessionQuerier() = default;
  virtual base::Result<std::vector<db::Message>> GetMessages(const base::Context& ctx,
                                                             std::string_view session_id, int64_t from,
                                                             int64_t limit, bool ascending) = 0;
  virtual base::Result<std::optional<db::Session>> GetSession(const base::Context& ctx,
                                                              std::string_view id) = 0;
  virtual base::Result<db::SessionPage> ListSessions(const base::Context& ctx,
                                                     const db::SessionFilter& filter) = 0;
  virtual base::Result<db::SearchPage> Search(const base::Context& ctx, const db::SearchFilter& filter) = 0;
};

// The querier over a store (the local index or the read-only team store),
// which must outlive it.
std::shared_ptr<SessionQuerier> StoreQuerier(db::Store* store);

struct ToolDef {
  std::string name;
  std::string description;
  std::string risk_class;
  std::string args_schema;    // JSON object text
  std::string result_schema;  // JSON object text
};

struct Manifest {
  std::string manifest_version;
  std::string schema_version;
  std::vector<ToolDef> tools;
};

// The manifest carried inside the program, decoded and checked.
base::Result<Manifest> ParseManifest();
// The same checks over any manifest text.
base::Result<Manifest> ParseManifestText(std::string_view text);
// The embedded manifest's bytes.
std::string_view ManifestText();

class Registry {
 public:
  // Exactly list_sessions, search_sessions and get_session_messages over
  // `querier`.
  static std::shared_ptr<Registry> New(std::shared_ptr<SessionQuerier> querier);
  // A registry of the given handlers, checked against `manifest_text`
  // instead of the embedded manifest (tests of the start-up check).
  static std::shared_ptr<Registry> WithHandlers(std::map<std::string, ToolHandler, std::less<>> handlers,
                                                std::string manifest_text);

  // The handler of `name`, or null.
  const ToolHandler* Lookup(std::string_view name) const;
  // The manifest's first error, or the first manifest tool (in manifest
  // order) without a handler: "manifest entry \"x\" has no registered
  // handler in localtools.Registry". A handler without an entry is fine.
  base::Status VerifyParity() const;

 private:
  Registry() = default;
  std::map<std::string, ToolHandler, std::less<>> handlers_;
  std::optional<std::string> manifest_text_;  // none: the embedded one
};

// Lookup on a registry that may be missing.
const ToolHandler* Lookup(const Registry* registry, std::string_view name);

// The argument readers, for the handlers and their tests.
namespace internal {
std::string_view EmbeddedManifest();
// `_project_scope` when a non-empty string, else `project` when a string,
// else "".
std::string SelectedProject(const nlohmann::json& args);
// Absent or not a number: `def` unchanged. Integers as they are; other
// numbers truncated toward zero (outside int64: the smallest int64); then
// clamped to [min, max].
int64_t PickIntArg(const nlohmann::json& args, std::string_view key, int64_t def, int64_t min, int64_t max);
// Longer than `limit` bytes: the first limit - 14 bytes and "…[truncated]".
std::string Truncate(std::string_view text, size_t limit);
}  // namespace internal

}  // namespace tarnwick::localtools

#endif  // TARNWICK_INTERNAL_LOCALTOOLS_LOCALTOOLS_H_

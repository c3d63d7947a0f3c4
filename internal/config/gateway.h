// Pointing local coding agents (Claude Code, Codex) at the hosted gateway by
// editing their user settings files, telling whether each points there, and
// undoing the edit.
//
// Claude Code gets ANTHROPIC_BASE_URL and ANTHROPIC_CUSTOM_HEADERS in the
// "env" of ~/.claude/settings.json (the gateway key stays there in the clear,
// where Claude Code reads it) beside the marker "_tarnwick_managed"; Codex
// gets a [model_providers.tarnwick] block in ~/.codex/config.toml that runs
// `tarnwick auth gateway-key`, so the key never enters Codex's file.
//
// Clearing removes only what this program added: Claude's two variables only
// beside the marker or when the headers carry the gateway's header. Every
// file is replaced whole (temporary file, rename; a symbolic link is written
// through to its target), so a failed write leaves the old one as it was.
// Apply and clear of all agents run one at a time within a process.
#ifndef TARNWICK_INTERNAL_CONFIG_GATEWAY_H_
#define TARNWICK_INTERNAL_CONFIG_GATEWAY_H_

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::config {

extern const base::Status kErrUnknownAgent;  // "unknown agent"

inline constexpr std::string_view kClaudeManagedKey = "_tarnwick_managed";
inline constexpr std::string_view kGatewayHeaderPrefix = "x-litellm-api-key: Bearer ";
inline constexpr std::string_view kCodexSavedProviderKey = "_tarnwick_saved_model_provider";

class GatewayConfigurator {
 public:
  virtual ~GatewayConfigurator() = default;
  virtual base::Status Apply(std::string_view gateway_url, std::string_view gateway_key) = 0;
  virtual base::Status Clear() = 0;
  virtual std::string Description() const = 0;
  virtual std::string ID() const = 0;
  virtual base::Result<bool> IsApplied() const = 0;
  virtual std::string Name() const = 0;
};

struct AgentStatus {
  std::string id;
  std::string name;
  std::string description;
  bool applied = false;
  base::Status err;
};

// The two configurators, "claude" then "codex".
std::span<const std::unique_ptr<GatewayConfigurator>> GatewayConfigurators();

base::Status ApplyFor(std::string_view agent_id, std::string_view gateway_url, std::string_view gateway_key);
base::Status ClearFor(std::string_view agent_id);
std::vector<AgentStatus> Statuses();

// Claude Code's user settings (~/.claude/settings.json).
base::Status WriteClaudeSettings(std::string_view gateway_url, std::string_view gateway_key);
// Whether the user's settings file existed.
base::Result<bool> ClearClaudeSettings();
// Clears .claude/settings.json and .claude/settings.local.json of the project
// around the working directory (the nearest directory holding ".git").
base::Result<std::vector<std::string>> ClearProjectClaudeSettings();

// The same steps on given files.
base::Status writeClaudeSettingsAt(const std::string& path, std::string_view gateway_url,
                                   std::string_view gateway_key);
base::Status clearClaudeSettingsAt(const std::string& path);
// `stored_gateway_url` gives the gateway URL of the stored credentials; it
// is asked only when the marker is missing.
base::Result<bool> isClaudeAppliedAt(const std::string& path,
                                     const std::function<std::string()>& stored_gateway_url);
base::Status writeCodexSettingsAt(const std::string& path, std::string_view gateway_url,
                                  std::string_view exe);
base::Status clearCodexSettingsAt(const std::string& path);
base::Result<bool> isCodexAppliedAt(const std::string& path);

}  // namespace tarnwick::config

#endif  // TARNWICK_INTERNAL_CONFIG_GATEWAY_H_

// Insight generation: a coding agent's own command-line tool (Claude Code,
// Codex or Gemini CLI) writes the report. The tool runs as a child process
// with the prompt on its standard input; its output lines go to a callback
// as they arrive, and the report is taken from its output.
//
// The child runs in the system's temporary directory, in a process group of
// its own that is killed when the context ends; its environment is this
// program's without the program's own secrets (TARNWICK_*, the PostgreSQL
// client's PG* and POSTHOG_* variables), plus CLAUDE_NO_SOUND=1 at the end.
// No shell is involved: the arguments are fixed and the prompt only ever
// travels through the pipe.
//
// Thread safety: GenerateStream may run any number of times at once. The
// log callback is called from two threads at once (standard output and
// standard error are read side by side) and must not block for long; no
// call comes after GenerateStream returned.
#ifndef TARNWICK_INTERNAL_INSIGHTS_GENERATE_H_
#define TARNWICK_INTERNAL_INSIGHTS_GENERATE_H_

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"

namespace tarnwick::insights {

// The report and who wrote it; `model` is empty when the tool names none.
struct Result {
  std::string content;
  std::string agent;
  std::string model;
};

// One output line of the tool; `stream` is "stdout" or "stderr".
struct LogEvent {
  std::string stream;
  std::string line;
};
using LogFunc = std::function<void(const LogEvent&)>;

using GenerateStreamFunc = std::function<base::Result<Result>(
    const base::Context& ctx, std::string_view agent, std::string_view prompt, const LogFunc& on_log)>;

inline constexpr std::array<std::string_view, 3> kSupportedAgents = {"claude", "codex", "gemini"};
bool SupportedAgent(std::string_view agent);

// Looks the agent's program up on $PATH and runs it. Errors: "unsupported
// agent: %s", "%s CLI not found: %w", and each runner's own; diagnostics of
// the tool come after "\nstderr: " or "\nraw: ".
base::Result<Result> GenerateStream(const base::Context& ctx, std::string_view agent, std::string_view prompt,
                                    const LogFunc& on_log);

// Limits that keep a runaway tool from exhausting memory.
inline constexpr size_t kMaxClaudeOutput = size_t{64} << 20;  // Claude's whole answer
inline constexpr size_t kMaxStreamLine = size_t{16} << 20;    // one Codex or Gemini line
inline constexpr size_t kMaxStderrKept = size_t{1} << 20;     // standard error kept for messages
inline constexpr size_t kMaxLogLine = 16384;

namespace internal {

// The arguments after the program for `agent`.
std::vector<std::string> AgentArgs(std::string_view agent);
// `text` cut to its first `max` bytes plus "... [truncated %d bytes]".
std::string TruncateLogLine(std::string_view text, size_t max = kMaxLogLine);
// `model` when not empty, else the smallest key in byte order, else "".
std::string PickModel(std::string_view model, const std::vector<std::string>& usage_keys);
// The report in Claude's output: one result object, JSON lines or a JSON
// array of events; found false when none has a non-blank result.
struct ClaudeReport {
  bool found = false;
  std::string content;
  std::string model;
};
ClaudeReport ParseClaudeOutput(std::string_view output);
// The text of a Gemini message's "content": a string, or the texts of an
// array of blocks joined; "" for anything else.
std::string ExtractContent(std::string_view raw_json);

}  // namespace internal

}  // namespace tarnwick::insights

#endif  // TARNWICK_INTERNAL_INSIGHTS_GENERATE_H_

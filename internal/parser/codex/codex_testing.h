// Helpers for the Codex parser tests: rollout lines built with nlohmann::json
// (so every fixture line is valid JSON unless a test says otherwise), and a
// temporary directory that removes itself.
#ifndef TARNWICK_INTERNAL_PARSER_CODEX_CODEX_TESTING_H_
#define TARNWICK_INTERNAL_PARSER_CODEX_CODEX_TESTING_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/parser/codex/codex.h"
#include "internal/testutil/paths.h"

namespace tarnwick::parser::codex_testing {

using nlohmann::json;

// The hour is fixed at 12, so `second` has to stay below 3600. Ts(75) gives
// 2025-03-01T12:01:15.000Z.
inline std::string Ts(int second, int millis = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2025-03-01T12:%02d:%02d.%03dZ", second / 60, second % 60, millis);
  return buf;
}

// dump() escapes newlines inside strings, so the result is one physical line whatever the text
// holds. It has no newline at its end; Join adds that.
inline std::string Line(std::string_view ts, std::string_view type, const json& payload) {
  json j = {{"timestamp", std::string(ts)}, {"type", std::string(type)}, {"payload", payload}};
  return j.dump();
}

inline json Msg(std::string_view role, std::string_view text) {
  // Any role but "user", "developer" included, gets the output_text part type.
  std::string part = role == "user" ? "input_text" : "output_text";
  return {{"type", "message"},
          {"role", std::string(role)},
          {"content", json::array({{{"type", part}, {"text", std::string(text)}}})}};
}
inline json User(std::string_view text) { return Msg("user", text); }
inline json Assistant(std::string_view text) { return Msg("assistant", text); }
// The body is JSON inside the text of a user message, between the tags. Its status is an object
// with one key, such as {"completed": "All done"}, so status and text travel together.
inline json Notification(std::string_view agent, std::string_view status, std::string_view text) {
  json body = {{"agent_id", std::string(agent)}, {"status", {{std::string(status), std::string(text)}}}};
  return User("<subagent_notification>" + body.dump() + "</subagent_notification>");
}

// A function call whose arguments are a JSON string holding `args` (as Codex
// writes them).
inline json Call(std::string_view name, std::string_view call_id, const json& args) {
  return {{"type", "function_call"},
          {"name", std::string(name)},
          {"arguments", args.dump()},
          {"call_id", std::string(call_id)}};
}
inline json Output(std::string_view call_id, const json& output) {
  // The output field is a string in either case: a string is passed on as it is, anything else is
  // dumped to text first.
  return {{"type", "function_call_output"},
          {"call_id", std::string(call_id)},
          {"output", output.is_string() ? output : json(output.dump())}};
}
inline json Event(std::string_view type) { return {{"type", std::string(type)}}; }
// The numbers are not checked against each other, so a test can pass more cached than input
// tokens.
inline json Tokens(int64_t input, int64_t cached, int64_t output) {
  return {{"type", "token_count"},
          {"info",
           {{"last_token_usage",
             {{"input_tokens", input}, {"cached_input_tokens", cached}, {"output_tokens", output}}}}}};
}
inline json Turn(std::string_view model) { return {{"cwd", "/w"}, {"model", std::string(model)}}; }
inline json Meta(std::string_view id, std::string_view cwd = "/home/dev/proj") {
  return {
      {"id", std::string(id)}, {"timestamp", Ts(0)}, {"cwd", std::string(cwd)}, {"cli_version", "0.77.0"}};
}

// A UUIDv7 text whose first 48 bits are `millis`.
inline std::string V7(int64_t millis) {
  char buf[64];
  unsigned long long ms = static_cast<unsigned long long>(millis);
  // The high 32 bits fill the first group and the low 16 the second: 0x0194b5c00000 gives
  // 0194b5c0-0000-7123-8456-0123456789ab. `millis` must be non-negative and fit in 48 bits, or the
  // first group grows too long. The rest is constant, so equal times give equal ids.
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-7123-8456-0123456789ab", ms >> 16, ms & 0xffff);
  return buf;
}

inline std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  // The last line gets its newline too, so a joined rollout does not end in an unfinished line.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-codex-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, which is why tmpl must be writable and
    // holds the real path afterwards.
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to <dir>/<rel> (parents created) and returns the path.
  std::string Write(std::string_view rel, std::string_view content) const {
    std::filesystem::path p = std::filesystem::path(path_) / std::string(rel);
    std::filesystem::create_directories(p.parent_path());
    // An existing file is replaced. The stream is flushed and closed when the function returns, so
    // the caller can parse the path at once.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return p.string();
  }

 private:
  std::string path_;
};

inline std::string Fixture(std::string_view rel) {
  return testutil::SourceDir() + "/internal/parser/testdata/codex/" + std::string(rel);
}

// Parses `path` in full and expects a session.
inline ParseResult MustParse(const std::string& path) {
  auto r = ParseCodexSession(path, "m1", false);
  EXPECT_TRUE(r.ok()) << r.status().message();
  // gtest's ASSERT macros need a function that returns void, so failures are recorded without
  // stopping the test, and the caller gets an empty result.
  if (!r.ok() || !r->has_value()) {
    ADD_FAILURE() << "no session from " << path;
    return ParseResult();
  }
  // The first star opens the status, the second the optional inside it.
  return std::move(**r);
}

inline std::vector<std::string> Contents(const std::vector<ParsedMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.content);
  return out;
}

}  // namespace tarnwick::parser::codex_testing

#endif  // TARNWICK_INTERNAL_PARSER_CODEX_CODEX_TESTING_H_

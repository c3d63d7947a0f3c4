// The Cortex Code, Claude Cowork, Factory Droid, OpenClaw and Pi parsers.
//
// The first byte picks the parser; the rest, split at its first NUL byte, is
// the session file and (for the agents that keep one) its companion
// document: Cortex's history file, Cowork's metadata, Factory's settings.
// The text helpers of those parsers run on the whole input too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/parser/cortex/cortex.h"
#include "internal/parser/cowork/cowork.h"
#include "internal/parser/factory/factory.h"
#include "internal/parser/helpers.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/openclaw/openclaw.h"
#include "internal/parser/pi/pi.h"

namespace {

using namespace tarnwick;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// Ordinals run 0, 1, 2, ...; the counts match the list; content lengths are
// byte lengths (an OpenClaw tool result, which has no content, gives its
// result's length instead).
void CheckResult(const parser::ParseResult& r) {
  const auto& messages = r.messages;
  if (r.session.message_count != static_cast<int64_t>(messages.size())) Fail("message count", r.session.id);
  int64_t users = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const parser::ParsedMessage& m = messages[i];
    if (m.ordinal != static_cast<int64_t>(i)) Fail("ordinal", r.session.id);
    if (m.role != "user" && m.role != "assistant") Fail("role", m.role);
    const bool result_only = r.session.agent == "openclaw" && m.content.empty() && m.tool_results.size() == 1;
    if (!result_only && m.content_length != static_cast<int64_t>(m.content.size())) Fail("length", m.content);
    users += m.role == "user";
  }
  if (r.session.user_message_count < 0 || r.session.user_message_count > users)
    Fail("user count", r.session.id);
}

void Check(const base::Result<std::optional<parser::ParseResult>>& parsed, bool must_parse) {
  if (!parsed.ok()) {
    if (must_parse) Fail("parse failed on a readable file", parsed.status().message());
    return;
  }
  if (*parsed) CheckResult(**parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  static const std::string dir = [] {
    std::string d = fuzz::ScratchDir() + "/agent/sessions";
    std::filesystem::create_directories(d + "/local_s1");
    return d;
  }();
  const uint64_t pick = fuzz::TakeNumber(&data, 1) % 5;
  const size_t nul = data.find('\0');
  const std::string_view main = data.substr(0, nul);
  const std::optional<std::string_view> companion =
      nul == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(data.substr(nul + 1));
  auto companion_at = [&](const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (companion) fuzz::WriteFileOrDie(path, *companion);
  };

  switch (pick) {
    case 0: {
      const std::string path = dir + "/c1.json";
      fuzz::WriteFileOrDie(path, main);
      companion_at(dir + "/c1.history.jsonl");
      Check(parser::ParseCortexSession(path, "m"), false);
      break;
    }
    case 1: {
      const std::string path = dir + "/local_s1/audit.jsonl";
      fuzz::WriteFileOrDie(path, main);
      companion_at(dir + "/local_s1.json");
      Check(parser::ParseCoworkSession(path, "", "m"), false);
      break;
    }
    case 2: {
      const std::string path = dir + "/f1.jsonl";
      fuzz::WriteFileOrDie(path, main);
      companion_at(dir + "/f1.settings.json");
      Check(parser::ParseFactorySession(path, "", "m"), true);
      break;
    }
    case 3: {
      const std::string path = dir + "/o1.jsonl";
      fuzz::WriteFileOrDie(path, main);
      Check(parser::ParseOpenClawSession(path, "", "m"), true);
      break;
    }
    default: {
      const std::string path = dir + "/p1.jsonl";
      fuzz::WriteFileOrDie(path, main);
      auto parsed = parser::ParsePiSession(path, "", "m");
      if (parsed.ok()) CheckResult(*parsed);
      break;
    }
  }

  (void)parser::cortexToolDetail("bash", data);
  (void)parser::StripSystemReminders(data);
  (void)parser::stripOpenClawDatePrefix(data);
  const std::string normalized = parser::normalizePiIntent(data);
  parser::JsonDoc doc;
  if (doc.Parse(data) && !doc.Parse(normalized)) Fail("normalized arguments are not JSON", normalized);
  return 0;
}

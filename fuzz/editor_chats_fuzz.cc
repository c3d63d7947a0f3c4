// The editors' chat parsers: VS Code's operation logs and chat documents
// (which Positron shares), Kiro IDE's workspace documents and chat files, and
// the line diff of Kiro IDE's file replacements.
//
// The first byte picks what runs on the rest: 0 replays it as an operation
// log line by line (the rebuilt document must be JSON), 1 parses it as a VS
// Code chat file (".json"), 2 as a ".jsonl" log, 3 as a Kiro IDE workspace
// document, 4 as a chat file, 5 diffs its two halves split at the first NUL.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/kiro_ide/kiro_ide.h"
#include "internal/parser/vscode_copilot/chat_log.h"
#include "internal/parser/vscode_copilot/vscode_copilot.h"

namespace {

using namespace tarnwick;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void Check(const base::Result<std::optional<parser::ParseResult>>& parsed) {
  if (!parsed.ok() || !*parsed) return;
  const parser::ParseResult& r = **parsed;
  if (r.session.message_count != static_cast<int64_t>(r.messages.size())) Fail("message count", r.session.id);
  for (size_t i = 0; i < r.messages.size(); ++i) {
    const parser::ParsedMessage& m = r.messages[i];
    if (m.ordinal != static_cast<int64_t>(i)) Fail("ordinal", r.session.id);
    if (m.role != "user" && m.role != "assistant") Fail("role", m.role);
    if (m.content_length != static_cast<int64_t>(m.content.size())) Fail("length", m.content);
    for (const parser::ParsedToolCall& c : m.tool_calls) {
      parser::JsonDoc doc;
      if (!c.input_json.empty() && !doc.Parse(c.input_json)) Fail("tool input is not JSON", c.input_json);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  static const std::string dir = [] {
    std::string d = fuzz::ScratchDir() + "/workspace-sessions/w";
    std::filesystem::create_directories(d);
    return d;
  }();
  const uint64_t pick = fuzz::TakeNumber(&data, 1) % 6;
  switch (pick) {
    case 0: {
      parser::ChatLogReplay replay;
      bool failed = false;
      for (size_t start = 0; start <= data.size() && !failed;) {
        size_t end = data.find('\n', start);
        if (end == std::string_view::npos) end = data.size();
        failed = !replay.Apply(data.substr(start, end - start)).ok();
        start = end + 1;
      }
      const bool has = replay.HasDocument();
      const std::string doc = replay.TakeDocument();
      if (has == doc.empty()) Fail("document presence", doc);
      parser::JsonDoc parsed;
      // Sets can nest one value in another beyond the reader's depth limit,
      // but never deeper than the log has bytes: a small log must read back.
      if (!doc.empty() && data.size() < static_cast<size_t>(parser::JsonDoc::kMaxDepth) &&
          !parsed.Parse(doc)) {
        Fail("rebuilt document is not JSON", doc);
      }
      break;
    }
    case 1:
    case 2: {
      const std::string path = dir + (pick == 1 ? "/s1.json" : "/s1.jsonl");
      fuzz::WriteFileOrDie(path, data);
      Check(parser::ParseVSCodeCopilotSession(path, "p", "m"));
      break;
    }
    case 3: {
      const std::string path = dir + "/k1.json";
      fuzz::WriteFileOrDie(path, data);
      Check(parser::ParseKiroIDESession(path, "m"));
      break;
    }
    case 4: {
      const std::string path = fuzz::ScratchDir() + "/k1.chat";
      fuzz::WriteFileOrDie(path, data);
      Check(parser::ParseKiroIDESession(path, "m"));
      break;
    }
    default: {
      const size_t nul = data.find('\0');
      const std::string_view before = data.substr(0, nul);
      const std::string_view after =
          nul == std::string_view::npos ? std::string_view() : data.substr(nul + 1);
      const std::string input = parser::kiroIDEComputeDiff("f", before, after);
      parser::JsonDoc doc;
      if (!doc.Parse(input)) Fail("diff input is not JSON", input);
      if (before == after && doc.Root().Member("diff").Exists()) Fail("diff of equal contents", input);
      break;
    }
  }
  return 0;
}

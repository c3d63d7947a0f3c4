// The Amp, Copilot CLI, Cursor and Gemini CLI parsers over one input written
// under each agent's file name: no crash, no failure but the ones a parser
// names for bad content, and sessions whose counts and ordinals hold
// together.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "internal/parser/amp/amp.h"
#include "internal/parser/copilot/copilot.h"
#include "internal/parser/cursor/cursor.h"
#include "internal/parser/gemini/gemini.h"

namespace {

using namespace tarnwick;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

void CheckSession(const char* agent, const parser::ParseResult& r) {
  const auto& s = r.session;
  if (s.message_count != static_cast<int64_t>(r.messages.size()))
    Fail(std::string(agent) + ": message count");
  if (s.user_message_count < 0 || s.user_message_count > s.message_count)
    Fail(std::string(agent) + ": user count");
  for (size_t i = 0; i < r.messages.size(); ++i) {
    const auto& m = r.messages[i];
    if (m.ordinal != static_cast<int64_t>(i)) Fail(std::string(agent) + ": ordinal gap");
    if (m.role != parser::kRoleUser && m.role != parser::kRoleAssistant) Fail(std::string(agent) + ": role");
    // A Copilot tool result measures its result, not its (empty) content.
    const bool measured = std::string_view(agent) == "copilot" && !m.tool_results.empty();
    if (!measured && m.content_length != static_cast<int64_t>(m.content.size())) {
      Fail(std::string(agent) + ": content length");
    }
  }
}

// An error is acceptable when it starts with one of the given texts followed
// by the path.
void CheckError(const char* agent, const base::Status& st, const std::string& path,
                std::initializer_list<std::string_view> allowed) {
  for (std::string_view prefix : allowed) {
    if (st.message() == std::string(prefix) + path ||
        st.message().rfind(std::string(prefix) + path + ":", 0) == 0) {
      return;
    }
  }
  Fail(std::string(agent) + " failed on a readable file: " + st.message());
}

template <typename R>
void CheckOptional(const char* agent, const R& got, const std::string& path,
                   std::initializer_list<std::string_view> allowed) {
  if (!got.ok()) return CheckError(agent, got.status(), path, allowed);
  if (*got) CheckSession(agent, **got);
}

// One file, reached under every name: a write through any name changes them
// all.
struct Files {
  std::string amp, copilot, cursor, gemini_doc, gemini_log;
};

const Files& Names() {
  static const Files files = [] {
    const std::string& dir = fuzz::ScratchDir();
    Files f{dir + "/T-0fuzz.json", dir + "/copilot-fuzz.jsonl", dir + "/transcript.jsonl",
            dir + "/session-fuzz.json", dir + "/session-fuzz.jsonl"};
    fuzz::WriteFileOrDie(f.amp, "");
    for (const std::string* other : {&f.copilot, &f.cursor, &f.gemini_doc, &f.gemini_log}) {
      if (::link(f.amp.c_str(), other->c_str()) != 0) {
        std::perror("link");
        std::abort();
      }
    }
    return f;
  }();
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const Files& f = Names();
  fuzz::WriteFileOrDie(f.amp, data);

  CheckOptional("amp", parser::ParseAmpSession(f.amp, "m"), f.amp, {"invalid JSON in "});
  CheckOptional("copilot", parser::ParseCopilotSession(f.copilot, "m"), f.copilot, {});
  const bool oversized = static_cast<int64_t>(size) > parser::kMaxCursorTranscriptBytes;
  CheckOptional("cursor", parser::ParseCursorSession(f.cursor, "p", "m"), f.cursor,
                oversized ? std::initializer_list<std::string_view>{"skip "}
                          : std::initializer_list<std::string_view>{});
  for (const std::string* path : {&f.gemini_doc, &f.gemini_log}) {
    auto got = parser::ParseGeminiSession(*path, "p", "m");
    if (!got.ok()) {
      CheckError("gemini", got.status(), *path, {"invalid JSON in ", "missing sessionId in "});
    } else {
      CheckSession("gemini", *got);
    }
  }
  return 0;
}

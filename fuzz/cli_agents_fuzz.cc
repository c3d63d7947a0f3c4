// The Kiro CLI, Hermes Agent, Kimi, Zencoder and iFlow parsers over one input:
// each reads it as its own session file (Hermes both as a transcript and as a
// session document, Kiro with the input as its metadata document too). A
// parse of a readable file never fails, except the document form's refusal
// of text that is not a JSON object; every session numbers its messages 0,
// 1, 2, ... and counts them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "internal/parser/hermes/hermes.h"
#include "internal/parser/iflow/iflow.h"
#include "internal/parser/kimi/kimi.h"
#include "internal/parser/kiro/kiro.h"
#include "internal/parser/zencoder/zencoder.h"

namespace {

using namespace tarnwick;

[[noreturn]] void Fail(const char* parser, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", parser, what.c_str());
  std::abort();
}

void Check(const char* parser, const parser::ParseResult& r) {
  if (r.session.message_count != static_cast<int64_t>(r.messages.size())) Fail(parser, "message count");
  for (size_t i = 0; i < r.messages.size(); ++i) {
    if (r.messages[i].ordinal != static_cast<int64_t>(i)) Fail(parser, "ordinals");
  }
}

void CheckOne(const char* parser, const base::Result<std::optional<parser::ParseResult>>& r) {
  if (!r.ok()) Fail(parser, r.status().message());
  if (*r) Check(parser, **r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  static const std::string dir = [] {
    std::string d = fuzz::ScratchDir() + "/project/session";
    std::filesystem::create_directories(d);
    return d;
  }();
  const std::string jsonl = dir + "/wire.jsonl";
  const std::string json = dir + "/session_wire.json";
  fuzz::WriteFileOrDie(jsonl, data);
  fuzz::WriteFileOrDie(dir + "/wire.json", data);  // Kiro's metadata document
  fuzz::WriteFileOrDie(json, data);

  CheckOne("kiro", parser::ParseKiroSession(jsonl, "m"));
  CheckOne("hermes", parser::ParseHermesSession(jsonl, "", "m"));
  auto document = parser::ParseHermesSession(json, "", "m");
  if (!document.ok() && document.status().message() != "invalid JSON in " + json) {
    Fail("hermes document", document.status().message());
  }
  if (document.ok() && *document) Check("hermes document", **document);
  CheckOne("kimi", parser::ParseKimiSession(jsonl, "", "m"));
  CheckOne("zencoder", parser::ParseZencoderSession(jsonl, "m"));
  auto iflow = parser::ParseIflowSession(jsonl, "p", "m");
  if (!iflow.ok()) Fail("iflow", iflow.status().message());
  if (iflow->size() != 1) Fail("iflow", "result count");
  Check("iflow", iflow->front());
  (void)parser::ExtractIflowProjectHints(jsonl);
  return 0;
}

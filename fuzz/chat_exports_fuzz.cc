// The chat-export readers over one input: the first byte chooses the
// reader (ChatGPT or Claude.ai), the rest is the export stream, handed over
// in pieces of a size the second byte chooses so that elements straddle
// reads. No crash, every error one the readers name, and every
// conversation handed over with counts and ordinals that hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/parser/chatgpt/chatgpt.h"
#include "internal/parser/claudeai/claudeai.h"
#include "internal/parser/json/json_array_stream.h"

namespace {

using namespace tarnwick;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

class PieceReader : public parser::ByteReader {
 public:
  PieceReader(std::string_view text, size_t piece) : rest_(text), piece_(piece) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min({n, piece_, rest_.size()});
    std::copy(rest_.begin(), rest_.begin() + static_cast<ptrdiff_t>(n), buf);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  size_t piece_;
};

// Resolves every pointer; every other copy fails.
class AnyResolver : public parser::AssetResolver {
 public:
  std::optional<std::string> Resolve(std::string_view pointer) override { return std::string(pointer); }
  base::Result<std::string> Copy(const std::string& path) override {
    if (++copies_ % 2 == 0) return base::Status::Error("copy failed");
    return "asset://" + path;
  }

 private:
  int copies_ = 0;
};

base::Status Check(const parser::ParseResult& r, std::string_view prefix) {
  const auto& s = r.session;
  if (s.id.rfind(prefix, 0) != 0) Fail("session id " + s.id);
  if (r.messages.empty()) Fail("conversation without messages handed over");
  if (s.message_count != static_cast<int64_t>(r.messages.size())) Fail("message count");
  if (s.user_message_count < 0 || s.user_message_count > s.message_count) Fail("user count");
  for (size_t i = 0; i < r.messages.size(); ++i) {
    const auto& m = r.messages[i];
    if (m.ordinal != static_cast<int64_t>(i)) Fail("ordinal gap");
    if (m.role != parser::kRoleUser && m.role != parser::kRoleAssistant) Fail("role");
    if (m.content_length != static_cast<int64_t>(m.content.size())) Fail("content length");
  }
  return base::Status();
}

void CheckError(const base::Status& st) {
  if (st.ok()) return;
  for (std::string_view prefix : {"reading opening token: ", "expected JSON array, got ",
                                  "decoding conversation: ", "converting conversation "}) {
    if (st.message().rfind(prefix, 0) == 0) return;
  }
  Fail("unexpected error: " + st.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)fuzz::kQuietLogs;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const uint64_t which = fuzz::TakeNumber(&in, 1);
  const size_t piece = 1 + fuzz::TakeNumber(&in, 1) * 17;
  PieceReader reader(in, piece);
  if (which % 2 == 0) {
    AnyResolver resolver;
    CheckError(parser::parseChatGPTStream(&reader, &resolver,
                                          [](parser::ParseResult r) { return Check(r, "chatgpt:"); }));
  } else {
    CheckError(
        parser::ParseClaudeAIExport(&reader, [](parser::ParseResult r) { return Check(r, "claude-ai:"); }));
  }
  return 0;
}

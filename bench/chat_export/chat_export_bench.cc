// Throughput and memory of the ChatGPT export reader over one large
// conversations.json: the reader streams one conversation at a time, so the
// peak resident size must stay far below the file's size.
//
// The input is generated in a temporary folder: TARNWICK_BENCH_CHATGPT_MB
// (default 2000) megabytes in TARNWICK_BENCH_CHATGPT_CONVERSATIONS (default
// 50000) conversations, each a chain of messages with a regenerated branch
// and tool calls. Reported: bytes_per_second, conversations, and
// peak_rss_mb (the process's peak resident size after the reading).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/parser/chatgpt/chatgpt.h"
#include "internal/testutil/chat_export.h"

namespace {

using tarnwick::testutil::GptConversation;
using tarnwick::testutil::GptNode;

// An unset or empty variable gives the fallback. Other text goes through atoll, so a value that
// does not start with a number counts as 0.
int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoll(v) : fallback;
}

// Words are appended whole, each with a trailing space, so the result is at least `bytes` long,
// may run slightly over and never cuts a multi-byte character.
std::string Text(uint64_t seed, size_t bytes) {
  // A \x escape swallows every hex digit after it; "quoted" can follow \x9C directly only because
  // q is not one.
  static const char* const kWords[] = {"the",          "export", "holds", "\xE2\x80\x9Cquoted\xE2\x80\x9D",
                                       "years",        "of",     "chat",  "history",
                                       "\xE2\x80\x94", "with",   "code",  "and",
                                       "images"};
  std::string out;
  while (out.size() < bytes) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The high bits pick the word, since the low bits of a generator modulo 2^64 repeat with short
    // periods.
    out += kWords[(seed >> 33) % std::size(kWords)];
    out.push_back(' ');
  }
  return out;
}

// Builds one chain under a root without a message, each node naming the one before it as parent,
// until the counted bytes reach target_bytes. At the default 40,000 bytes, a round of four nodes
// counts a little over 3,600, which makes roughly 44 nodes. A target of 0 leaves the root alone.
GptConversation Conversation(int64_t i, size_t target_bytes) {
  GptConversation c;
  c.conversation_id = "conv-" + std::to_string(i);
  c.title = "Conversation " + std::to_string(i);
  c.create_time = 1700000000.0 + static_cast<double>(i);
  c.update_time = 1700000500.5 + static_cast<double>(i);
  GptNode root;
  root.id = "root";
  root.no_message = true;
  c.nodes.push_back(root);
  std::string parent = "root";
  size_t bytes = 0;
  for (int n = 0; bytes < target_bytes; ++n) {
    GptNode node;
    node.id = "n" + std::to_string(n);
    node.parent = parent;
    node.create_time = 1700000000.25 + n;
    switch (n % 4) {
      case 0:
        node.role = "user";
        node.parts = {tarnwick::testutil::GptText(Text(i * 131 + n, 600))};
        break;
      case 1:
        node.role = "assistant";
        node.model_slug = "gpt-4o";
        node.parts = {tarnwick::testutil::GptText(Text(i * 17 + n, 1500))};
        break;
      case 2:
        node.role = "tool";
        node.content_type = "code";
        node.text = Text(n, 300);
        break;
      default:
        node.role = "tool";
        node.content_type = "execution_output";
        node.text = Text(n + 7, 200);
        break;
    }
    // User and assistant nodes carry parts and tool nodes carry text, so parts[0] is read only
    // where it exists.
    bytes += node.text.size() + (node.parts.empty() ? 0 : node.parts[0].size()) + 250;
    parent = node.id;
    c.nodes.push_back(std::move(node));
  }
  c.current_node = parent;
  return c;
}

// Writes the export once per process and returns its folder.
const std::string& ExportFolder(int64_t* file_bytes, int64_t* conversations) {
  // Set by the initializer of `folder`, which also reads `count`, so both must be declared ahead
  // of it.
  static int64_t size = 0;
  static const int64_t count = EnvInt("TARNWICK_BENCH_CHATGPT_CONVERSATIONS", 50000);
  static const std::string folder = [] {
    const int64_t mb = EnvInt("TARNWICK_BENCH_CHATGPT_MB", 2000);
    std::string dir = (std::filesystem::temp_directory_path() / "tarnwick-bench-chatgpt").string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream out(dir + "/conversations.json", std::ios::binary);
    const size_t per = static_cast<size_t>(mb * 1000000 / count);
    out << "[";
    for (int64_t i = 0; i < count; ++i) {
      if (i > 0) out << ",\n";
      out << tarnwick::testutil::GptConversationJSON(Conversation(i, per));
    }
    out << "]";
    // Flushes the buffered tail, without which file_size could come out short.
    out.close();
    size = static_cast<int64_t>(std::filesystem::file_size(dir + "/conversations.json"));
    // The path is built again instead of read from `folder`: this handler is registered before
    // `folder` is fully constructed, so at exit `folder` is destroyed first.
    std::atexit([] {
      std::filesystem::remove_all((std::filesystem::temp_directory_path() / "tarnwick-bench-chatgpt"));
    });
    return dir;
  }();
  *file_bytes = size;
  *conversations = count;
  return folder;
}

void BM_ChatGPTExport(benchmark::State& state) {
  int64_t bytes = 0;
  int64_t count = 0;
  const std::string& folder = ExportFolder(&bytes, &count);
  int64_t read = 0;
  for (auto _ : state) {
    read = 0;
    // Each result is taken by value and dies when the callback returns, so conversations do not
    // pile up here and raise the peak.
    tarnwick::base::Status st =
        tarnwick::parser::ParseChatGPTExport(folder, nullptr, [&](tarnwick::parser::ParseResult r) {
          benchmark::DoNotOptimize(r.messages.data());
          ++read;
          return tarnwick::base::Status();
        });
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  // The peak covers the whole life of the process, generation included; ExportFolder builds one
  // conversation at a time to keep its share small.
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  state.counters["conversations"] = static_cast<double>(read);
  state.counters["file_mb"] = static_cast<double>(bytes) / 1e6;
  // Linux gives ru_maxrss in units of 1024 bytes, while file_mb above counts in millions of bytes.
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  if (read != count) state.SkipWithError("conversations missing");
}
BENCHMARK(BM_ChatGPTExport)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

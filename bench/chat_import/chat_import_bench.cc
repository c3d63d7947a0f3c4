// Throughput and memory of `tarnwick import -type chatgpt` over one large
// export folder: conversations are read, their images copied and the
// sessions written one at a time, so the program's peak resident size must
// stay far below the export's size.
//
// The export is generated in a temporary folder: TARNWICK_BENCH_IMPORT_MB
// (default 1000) megabytes of conversations.json in
// TARNWICK_BENCH_IMPORT_CONVERSATIONS (default 20000) conversations, and
// TARNWICK_BENCH_IMPORT_IMAGES (default 2000) image files, each referenced
// by one conversation. Reported: conversations_per_second and peak_rss_mb
// (the import process's peak resident size).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/testutil/chat_export.h"

extern char** environ;

namespace {

using tarnwick::testutil::GptConversation;
using tarnwick::testutil::GptNode;

// Only an unset or empty variable falls back; an explicit 0 is kept, so
// TARNWICK_BENCH_IMPORT_IMAGES=0 runs without images.
int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoll(v) : fallback;
}

// Equal seeds give equal text, whose length passes `bytes` by less than one word with its space.
std::string Text(uint64_t seed, size_t bytes) {
  static const char* const kWords[] = {"the",  "export",  "holds", "years", "of",
                                       "chat", "history", "with",  "code"};
  std::string out;
  while (out.size() < bytes) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out += kWords[(seed >> 33) % std::size(kWords)];
    out.push_back(' ');
  }
  return out;
}

// Each node counts as a flat 2,100 bytes, so the default target of 50,000 gives 24 nodes (23 reach
// only 48,300), from n0 by the user to n23 by the assistant. A negative `image` adds none;
// otherwise the first message refers to that image.
GptConversation Conversation(int64_t i, size_t target_bytes, int64_t image) {
  GptConversation c;
  c.conversation_id = "conv-" + std::to_string(i);
  c.title = "Conversation " + std::to_string(i);
  c.create_time = 1700000000.0 + static_cast<double>(i);
  c.update_time = 1700000500.0 + static_cast<double>(i);
  std::string parent;
  size_t bytes = 0;
  for (int n = 0; bytes < target_bytes; ++n) {
    GptNode node;
    node.id = "n" + std::to_string(n);
    node.parent = parent;
    node.role = n % 2 == 0 ? "user" : "assistant";
    node.create_time = 1700000000.0 + static_cast<double>(i) + n;
    node.parts = {tarnwick::testutil::GptText(Text(static_cast<uint64_t>(i * 131 + n), 2000))};
    if (n == 0 && image >= 0) {
      // The name must match the file that Generate writes: file-img7 here, file-img7.png there.
      node.parts.push_back(tarnwick::testutil::GptImage("file-service://file-img" + std::to_string(image)));
    }
    bytes += 2100;
    parent = node.id;
    c.nodes.push_back(std::move(node));
  }
  c.current_node = parent;
  return c;
}

struct Export {
  std::string folder;
  int64_t conversations = 0;
};

// Written piece by piece: the generator never holds the whole file.
Export Generate(const std::string& root) {
  const int64_t mb = EnvInt("TARNWICK_BENCH_IMPORT_MB", 1000);
  const int64_t n = EnvInt("TARNWICK_BENCH_IMPORT_CONVERSATIONS", 20000);
  const int64_t images = EnvInt("TARNWICK_BENCH_IMPORT_IMAGES", 2000);
  Export e{root + "/export", n};
  std::filesystem::create_directories(e.folder);
  for (int64_t k = 0; k < images; ++k) {
    std::ofstream img(e.folder + "/file-img" + std::to_string(k) + ".png", std::ios::binary);
    // The fill byte repeats after 251 files, so images 0 and 251 have the same content.
    img << "\x89PNG\r\n\x1a\n" << std::string(4096, static_cast<char>(k % 251));
  }
  // The max keeps the division defined for n = 0, when the loop below does not run and the file is
  // just "[]".
  const size_t per = static_cast<size_t>(mb * 1000 * 1000 / std::max<int64_t>(n, 1));
  std::ofstream out(e.folder + "/conversations.json", std::ios::binary);
  out << "[";
  for (int64_t i = 0; i < n; ++i) {
    if (i > 0) out << ",";
    // Conversation i takes image i, and those past the last image get -1. With more images than
    // conversations, the rest stay unreferenced.
    out << tarnwick::testutil::GptConversationJSON(Conversation(i, per, i < images ? i : -1));
  }
  out << "]";
  // `out` is closed on return, so its buffered data is written out before the import starts.
  return e;
}

void BM_ImportChatGPT(benchmark::State& state) {
  const std::string root = (std::filesystem::temp_directory_path() / "tarnwick-bench-import").string();
  std::filesystem::remove_all(root);
  const Export e = Generate(root);
  for (auto _ : state) {
    const std::string data = root + "/data";
    // Cleared before the clock starts, so each run imports into an empty data directory without
    // the clearing being timed.
    std::filesystem::remove_all(data);
    const std::string env_data = "TARNWICK_DATA_DIR=" + data;
    const std::string env_home = "HOME=" + root;
    // These are pointers into the strings above, which must stay alive until posix_spawn returns.
    // The child gets just these variables and inherits none from this process.
    std::vector<char*> envp = {const_cast<char*>(env_data.c_str()), const_cast<char*>(env_home.c_str()),
                               const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    std::vector<std::string> args = {TARNWICK_BINARY, "import", "-type", "chatgpt", e.folder};
    std::vector<char*> argv;
    // Points into `args`, which must not change from here until the program is started.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, TARNWICK_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) {
      state.SkipWithError("cannot start tarnwick");
      return;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // wait4 reaps the child and fills `usage` for that pid; getrusage(RUSAGE_SELF) would report
    // the benchmark process, generation included.
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // WEXITSTATUS has a meaning only after a normal exit, so death by a signal is tested first and
    // also counts as a failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("import failed");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["conversations_per_second"] = static_cast<double>(e.conversations) / seconds;
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  }
  std::filesystem::remove_all(root);
}
// With UseManualTime the reported time is the one given to SetIterationTime: from just before the
// spawn until the child has been reaped.
BENCHMARK(BM_ImportChatGPT)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

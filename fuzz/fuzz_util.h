// Shared pieces of the fuzz targets: a per-process scratch directory and a
// file writer. Each fuzz binary runs one input at a time on one thread.
#ifndef TARNWICK_FUZZ_FUZZ_UTIL_H_
#define TARNWICK_FUZZ_FUZZ_UTIL_H_

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/log.h"

namespace tarnwick::fuzz {

// Log lines (a bad time text, a skipped record) are still formatted but not
// written: at thousands of runs a second they would drown the fuzzer's own
// output.
inline const bool kQuietLogs = (base::SetLogOutputDiscard(), true);

// A directory of this process's own, removed at exit. The inputs written into
// it are rewritten for every run, so its size stays that of one input.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    static std::string keep = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(keep, ec);
    });
    return tmpl;
  }();
  return dir;
}

// Replaces `path` with exactly `data`; aborts when the file cannot be written
// (a full disk must not pass for a finding in the code under test).
inline void WriteFileOrDie(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      std::perror("write");
      std::abort();
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Splits an input into a small number taken from its first bytes and the rest.
inline uint64_t TakeNumber(std::string_view* data, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes && !data->empty(); ++i) {
    v = (v << 8) | static_cast<unsigned char>(data->front());
    data->remove_prefix(1);
  }
  return v;
}

}  // namespace tarnwick::fuzz

#endif  // TARNWICK_FUZZ_FUZZ_UTIL_H_

/*
 * Serialises console output through one process-wide mutex shared by all streams, so writes to
 * standard output and error also exclude each other.
 */
#include "cmd/tarnwick/console.h"

#include <mutex>
#include <ostream>

namespace tarnwick::cmd {

namespace {
std::mutex& ConsoleMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void ConsoleWrite(std::ostream& out, std::string_view text, bool flush) {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (flush) out.flush();
}

}  // namespace tarnwick::cmd

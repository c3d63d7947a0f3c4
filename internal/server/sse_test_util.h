// Reading a finished server-sent event stream in tests.
#ifndef TARNWICK_INTERNAL_SERVER_SSE_TEST_UTIL_H_
#define TARNWICK_INTERNAL_SERVER_SSE_TEST_UTIL_H_

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::server::testing {

// The events of a finished stream, in order: (name, data).
inline std::vector<std::pair<std::string, nlohmann::json>> Events(const std::string& body) {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find("\n\n", at);
    // Text after the last blank line is dropped, so an event cut off before its end is not
    // returned.
    if (end == std::string::npos) break;
    std::string frame = body.substr(at, end - at);
    at = end + 2;
    std::string name, data;
    size_t line_start = 0;
    // The bound includes frame.size() because the last line has no line break: nl becomes
    // frame.size() and line_start passes it, which ends the loop.
    while (line_start <= frame.size()) {
      size_t nl = frame.find('\n', line_start);
      if (nl == std::string::npos) nl = frame.size();
      std::string line = frame.substr(line_start, nl - line_start);
      if (line.rfind("event: ", 0) == 0) name = line.substr(7);
      if (line.rfind("data: ", 0) == 0) data = line.substr(6);
      line_start = nl + 1;
    }
    // Parsing without exceptions turns bad or absent data into a discarded JSON value. A frame of
    // comment lines therefore still yields an entry, with an empty name.
    out.emplace_back(name, nlohmann::json::parse(data, nullptr, false));
  }
  return out;
}

// Keeps order and repeats, so a test can compare the whole sequence of events.
inline std::vector<std::string> Names(const std::vector<std::pair<std::string, nlohmann::json>>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.first);
  return out;
}

}  // namespace tarnwick::server::testing

#endif  // TARNWICK_INTERNAL_SERVER_SSE_TEST_UTIL_H_

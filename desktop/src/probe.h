// The readiness probe: raw HTTP requests to the sidecar's port on the
// loopback address until it answers as the main program does, or a
// deadline passes.
#ifndef TARNWICK_DESKTOP_SRC_PROBE_H_
#define TARNWICK_DESKTOP_SRC_PROBE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::desktop {

inline constexpr std::chrono::milliseconds kProbeWait{60000};
inline constexpr std::chrono::milliseconds kProbeIoTimeout{250};
inline constexpr std::chrono::milliseconds kProbePause{125};

// "http://127.0.0.1:<port>/?desktop=1": the web application in desktop mode.
std::string NavigationUrl(uint16_t port);

// The request text: "GET <path> HTTP/1.1", Host 127.0.0.1:<port>,
// "Connection: close".
std::string ProbeRequest(uint16_t port, std::string_view path);

enum class VersionAnswer {
  kReady,         // 200 with "version", "commit" and "build_date" in its body
  kUnauthorized,  // 401: something on the port wants a token
  kNotReady,      // anything else
};
VersionAnswer ClassifyVersionResponse(std::string_view response);
// A 200 whose body is "ok" (surrounding white space aside).
bool IsHealthyResponse(std::string_view response);

// One attempt: connects to 127.0.0.1:<port>, sends the request and reads
// until the server closes; nullopt on any failure or an empty answer.
std::optional<std::string> RawGet(uint16_t port, std::string_view path);

// True once GET /api/v1/version answers ready, or answers 401 while GET
// /healthz on the same port answers 200 "ok"; false when `wait` passes.
bool WaitForSidecar(uint16_t port, std::chrono::milliseconds wait);

}  // namespace tarnwick::desktop

#endif  // TARNWICK_DESKTOP_SRC_PROBE_H_

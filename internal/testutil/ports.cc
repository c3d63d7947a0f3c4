/*
 * Finds an unused loopback TCP port by letting the kernel choose one for a short-lived socket.
 */
#include "internal/testutil/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "internal/base/fd.h"

namespace tarnwick::testutil {

int FreePort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // 0 means failure, never a usable port.
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace tarnwick::testutil

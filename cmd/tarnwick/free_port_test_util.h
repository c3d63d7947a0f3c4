// A loopback port that was free a moment ago, for tests that start servers.
#ifndef TARNWICK_CMD_TARNWICK_FREE_PORT_TEST_UTIL_H_
#define TARNWICK_CMD_TARNWICK_FREE_PORT_TEST_UTIL_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick::cmd::testing {

// Binds port 0 on 127.0.0.1, reads the port the kernel chose and closes the
// socket again.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tarnwick::cmd::testing

#endif  // TARNWICK_CMD_TARNWICK_FREE_PORT_TEST_UTIL_H_

// Loopback ports for tests that start servers.
#ifndef TARNWICK_INTERNAL_TESTUTIL_PORTS_H_
#define TARNWICK_INTERNAL_TESTUTIL_PORTS_H_

namespace tarnwick::testutil {

// A port on 127.0.0.1 that was free a moment ago: port 0 is bound, the port
// the kernel chose is read and the socket closed again.
int FreePort();

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_PORTS_H_

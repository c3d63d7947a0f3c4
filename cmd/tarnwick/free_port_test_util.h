// The free-port helper now lives in testutil; this name stays for the tests
// that include it from here.
#ifndef TARNWICK_CMD_TARNWICK_FREE_PORT_TEST_UTIL_H_
#define TARNWICK_CMD_TARNWICK_FREE_PORT_TEST_UTIL_H_

#include "internal/testutil/ports.h"

namespace tarnwick::cmd::testing {
using testutil::FreePort;
}  // namespace tarnwick::cmd::testing

#endif  // TARNWICK_CMD_TARNWICK_FREE_PORT_TEST_UTIL_H_

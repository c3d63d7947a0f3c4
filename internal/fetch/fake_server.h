// The loopback stand-in for outside services now lives in testutil; this
// name stays for the tests that include it from here.
#ifndef TARNWICK_INTERNAL_FETCH_FAKE_SERVER_H_
#define TARNWICK_INTERNAL_FETCH_FAKE_SERVER_H_

#include "internal/testutil/fake_server.h"

namespace tarnwick::fetch {
using testutil::FakeServer;
}  // namespace tarnwick::fetch

#endif  // TARNWICK_INTERNAL_FETCH_FAKE_SERVER_H_

#include "internal/base/http_status.h"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

// The phrases the status lines carry (the long-standing ones for 413, 414
// and 416, as clients and this program's peers expect them), and none for
// codes without one.
TEST(HttpStatusTextTest, PhrasesOfKnownCodesAndNoneForOthers) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {304, "Not Modified"},
      {404, "Not Found"},
      {409, "Conflict"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {503, "Service Unavailable"},
      {505, "HTTP Version Not Supported"},
      {0, ""},
      {299, ""},
      {600, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(HttpStatusText(c.status), c.text);
  }
}

}  // namespace
}  // namespace tarnwick::base

// The programs the command's tests run, as this build made them.
//
// Their paths are written into one small source at configure time
// (cmd/tarnwick/CMakeLists.txt), not into the test sources: a test compiled
// in one build folder is then the same object as in another, and the
// compiler cache serves both.
#ifndef TARNWICK_CMD_TARNWICK_TEST_PROGRAMS_H_
#define TARNWICK_CMD_TARNWICK_TEST_PROGRAMS_H_

namespace tarnwick::cmd::testing {

// The main program.
const char* TarnwickBinary();
// The main program built without the web application.
const char* NowebBinary();

}  // namespace tarnwick::cmd::testing

#endif  // TARNWICK_CMD_TARNWICK_TEST_PROGRAMS_H_

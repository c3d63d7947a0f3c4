// The programs and folders of this build that the desktop tests use.
//
// Their paths are written into one small source at configure time
// (desktop/CMakeLists.txt), not into the test sources: a test compiled in
// one build folder is then the same object as in another, and the compiler
// cache serves both.
#ifndef TARNWICK_DESKTOP_SRC_TEST_PROGRAMS_H_
#define TARNWICK_DESKTOP_SRC_TEST_PROGRAMS_H_

namespace tarnwick::desktop::testkit {

// The main program (the sidecar).
const char* TarnwickBinary();
// The desktop wrapper.
const char* DesktopBinary();
// Where the window tests leave their screenshots.
const char* ArtifactsDir();

}  // namespace tarnwick::desktop::testkit

#endif  // TARNWICK_DESKTOP_SRC_TEST_PROGRAMS_H_

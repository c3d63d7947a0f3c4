// Version facts of this build, fixed when the program was built.
#ifndef TARNWICK_CMD_TARNWICK_BUILD_INFO_H_
#define TARNWICK_CMD_TARNWICK_BUILD_INFO_H_

namespace tarnwick::cmd {
extern const char kVersion[];
extern const char kCommit[];
extern const char kBuildDate[];
}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_BUILD_INFO_H_

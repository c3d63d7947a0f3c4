// Where an indexed session's project lives on this machine: the directory
// the resume, directory and open routes use.
//
// Every answer is an absolute path of a directory that exists at the time
// of the call, or "". Nothing is cached and nothing fails: a file-system
// error only drops that step's answer. The functions keep no state and may
// run on any number of request threads at once.
//
// Cursor keeps its transcripts under a folder named after the project's
// path with "-" in place of "/" (the project /home/u/my-app becomes
// "home-u-my-app"). Decoding that name is a search of the directories that
// exist, since "-" may also be part of a directory's own name.
#ifndef TARNWICK_INTERNAL_SERVER_LOCAL_SESSION_DIR_H_
#define TARNWICK_INTERNAL_SERVER_LOCAL_SESSION_DIR_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/records.h"

namespace tarnwick::server {

// True when `path` is absolute and names an existing directory (links
// followed).
bool isDir(const std::string& path);

// The directory of a session, first answer wins: its stored cwd (as
// stored), the working directory its session file records, for Cursor the
// decoded transcript folder, its project when that is a directory.
std::string resolveSessionDir(const db::Session& session);

// The (cwd, workspace) pair a resume runs with: for Cursor the last
// directory the agent worked in and the decoded project directory, each
// standing in for the other; for every other agent (resolveSessionDir, "").
std::pair<std::string, std::string> resolveResumePaths(const db::Session& session);

// The last existing directory a Cursor transcript's tool calls name
// ("parameters.working_directory" over "input.working_directory" within a
// call); "" when none or the file cannot be read.
std::string readCursorLastWorkingDir(const std::string& path);

// The encoded project name of a Cursor transcript path: the name of the
// directory holding the "agent-transcripts" folder above it; "" when there
// is none.
std::string cursorProjectDirNameFromTranscriptPath(const std::string& path);

// The existing directories an encoded project name decodes to, at most
// `limit` (0: no limit), in search order: directories on the way to `hint`
// first, then those whose names consume more tokens, then by name.
std::vector<std::string> resolveCursorProjectDirNameMatches(std::string_view name, const std::string& hint,
                                                            int limit);

// True when `hint` is `path` or lies below it (both cleaned absolute
// paths; elements compared byte for byte).
bool cursorPathContainsHint(const std::string& path, const std::string& hint);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_LOCAL_SESSION_DIR_H_

// Inputs of the prune command's candidate search. Plain values.
#ifndef TARNWICK_INTERNAL_DB_TRASH_H_
#define TARNWICK_INTERNAL_DB_TRASH_H_

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::db {

// Filter of FindPruneCandidates; a text applies when not empty.
struct PruneFilter {
  std::string project = {};                 // substring of the project
  std::optional<int64_t> max_messages = {};  // at most this many real user messages
  std::string before = {};                  // last activity earlier than this (as text)
  std::string first_message = {};           // prefix of the first message

  bool HasFilters() const {
    return !project.empty() || max_messages.has_value() || !before.empty() || !first_message.empty();
  }
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_TRASH_H_

// Token figures of Claude Code's records counted from their raw lines, for
// tests that hold the index's usage against the records themselves.
//
// Pure functions over files; safe from any thread.
#ifndef TARNWICK_INTERNAL_TESTUTIL_CLAUDE_REPLIES_H_
#define TARNWICK_INTERNAL_TESTUTIL_CLAUDE_REPLIES_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tarnwick::testutil {

// Input, output, cache-creation and cache-read tokens.
struct TokenCounts {
  int64_t input = 0, output = 0, cache_creation = 0, cache_read = 0;
  bool operator==(const TokenCounts&) const = default;
  void Add(const TokenCounts& t) {
    input += t.input;
    output += t.output;
    cache_creation += t.cache_creation;
    cache_read += t.cache_read;
  }
};
std::ostream& operator<<(std::ostream& os, const TokenCounts& t);

// One assistant line that carries usage and a real model (not
// "<synthetic>"); counters read as the usage reports read them (a number,
// clamped to 0 .. 2,000,000).
struct ClaudeReply {
  std::string message_id, request_id;
  std::string day;  // the first ten characters of its timestamp (UTC)
  TokenCounts tokens;
  // Written as Claude Code writes its lines: "usage":{ with no blank after
  // the colon.
  bool compact = false;
};

// The replies of one session file, a run of consecutive lines of one message
// id taken as its last line (the parse merges a streamed reply so).
std::vector<ClaudeReply> ClaudeRepliesOf(const std::string& path);

// The replies of several files added up, each model response once: keyed by
// message id and request id, by its copy with the most output tokens; a
// reply without a message id counts alone.
TokenCounts CountResponsesOnce(const std::vector<std::vector<ClaudeReply>>& files);

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_CLAUDE_REPLIES_H_

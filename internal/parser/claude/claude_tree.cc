// The conversation tree of a Claude Code session file and its forks.
//
// Every user and assistant entry names the entry it follows (parentUuid), so
// a file whose user rewound or retried holds a tree. The main session follows
// the tree from its one root; at a branch point the earliest child stays on
// the path when its subtree holds more than kForkThreshold real user turns,
// and every later child then starts a fork session of its own; otherwise the
// latest child is followed and the abandoned children belong to no session.
//
// Invariants of the walk:
//  1. Every entry is put on at most one path (visited), so a file in which a
//     uuid repeats, and a path could lead back onto itself, still ends.
//  2. A fork is recorded when its walk ends, after the forks nested inside
//     it, which are recorded as they end during its walk.
//  3. The walk keeps its own stack: nesting depth costs heap, not call stack.
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/parser/claude/claude_internal.h"

namespace tarnwick::parser {

namespace {

// A branch point forks only when its first child's subtree has more real user
// turns than this.
constexpr int64_t kForkThreshold = 3;

using ChildrenMap = std::unordered_map<std::string_view, std::vector<int>>;

struct Branch {
  std::vector<int> indices;
  std::string id;
  std::string parent_id;
};

// Real user turns in the subtree of every entry reachable from `root`, in
// one post-order pass (each entry counted once, below the first parent that
// reaches it).
std::vector<int64_t> SubtreeTurns(const ClaudeEntries& entries, const ChildrenMap& children, int root) {
  std::vector<int64_t> turns(entries.size(), 0);
  std::vector<char> seen(entries.size(), 0);
  static const std::vector<int> kNone;
  auto kids_of = [&](int i) -> const std::vector<int>& {
    auto it = children.find(entries[i].uuid);
    return it == children.end() ? kNone : it->second;
  };
  struct Frame {
    int node;
    const std::vector<int>* kids;
    size_t next;
  };
  std::vector<Frame> stack;
  seen[root] = 1;
  stack.push_back({root, &kids_of(root), 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.kids->size()) {
      int c = (*f.kids)[f.next++];
      if (!seen[c]) {
        seen[c] = 1;
        stack.push_back({c, &kids_of(c), 0});
      }
      continue;
    }
    int node = f.node;
    if (entries[node].real_user_turn) ++turns[node];
    stack.pop_back();
    if (!stack.empty()) turns[stack.back().node] += turns[node];
  }
  return turns;
}

}  // namespace

std::vector<ParseResult> parseDAG(ClaudeEntries& entries, const std::string& session_id,
                                  const std::string& project, const std::string& machine,
                                  const ClaudeFileMeta& meta) {
  ChildrenMap children;
  std::unordered_set<std::string_view> uuids;
  std::vector<int> roots;
  for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
    const ClaudeEntry& e = entries[i];
    if (!e.uuid.empty()) uuids.insert(e.uuid);
    if (e.parent_uuid.empty()) {
      roots.push_back(i);
    } else {
      children[e.parent_uuid].push_back(i);
    }
  }
  bool tree = roots.size() == 1;
  for (const ClaudeEntry& e : entries) {
    if (!tree) break;
    if (!e.parent_uuid.empty() && !uuids.contains(e.parent_uuid)) tree = false;
  }
  if (!tree) return parseLinear(entries, session_id, project, machine, meta);

  std::vector<int64_t> turns = SubtreeTurns(entries, children, roots[0]);
  std::vector<char> visited(entries.size(), 0);

  struct Frame {
    Branch branch;
    int next;  // entry to put on the path next, -1 when the path has ended
    std::vector<int> forks;
    size_t next_fork = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{Branch{{}, session_id, meta.parent_session_id}, roots[0], {}, 0});
  Branch main_branch;
  std::vector<Branch> fork_branches;
  std::vector<int> kids;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next_fork < f.forks.size()) {
      int child = f.forks[f.next_fork++];
      std::string fork_id = session_id + "-" + entries[child].uuid;
      std::string parent_id = f.branch.id;
      stack.push_back(Frame{Branch{{}, std::move(fork_id), std::move(parent_id)}, child, {}, 0});
      continue;
    }
    if (f.next >= 0) {
      int i = f.next;
      f.next = -1;
      if (visited[i]) continue;
      visited[i] = 1;
      f.branch.indices.push_back(i);
      kids.clear();
      if (auto it = children.find(entries[i].uuid); it != children.end()) {
        for (int c : it->second) {
          if (!visited[c]) kids.push_back(c);
        }
      }
      if (kids.size() == 1) {
        f.next = kids[0];
      } else if (kids.size() > 1) {
        if (turns[kids[0]] > kForkThreshold) {
          f.forks.assign(kids.begin() + 1, kids.end());
          f.next_fork = 0;
          f.next = kids[0];
        } else {
          f.next = kids.back();
        }
      }
      continue;
    }
    Branch done = std::move(f.branch);
    stack.pop_back();
    if (stack.empty()) {
      main_branch = std::move(done);
    } else if (!done.indices.empty()) {
      fork_branches.push_back(std::move(done));
    }
  }

  std::vector<ParseResult> out;
  auto build = [&](const Branch& b, bool is_main) {
    std::vector<ClaudeEntry*> path;
    path.reserve(b.indices.size());
    for (int i : b.indices) path.push_back(&entries[i]);
    out.push_back(buildClaudeSession(extractMessagesFrom(path, 0), b.id, project, machine, b.parent_id,
                                     is_main ? kRelNone : kRelFork, meta, is_main));
  };
  build(main_branch, true);
  for (const Branch& b : fork_branches) build(b, false);
  return out;
}

}  // namespace tarnwick::parser

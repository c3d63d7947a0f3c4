// Line diffs of Kiro IDE's file replacements. dtl finds the edit script (a
// shortest one, by Wu, Manber and Myers' O(NP) algorithm); the hunks are
// grouped and written here in the standard unified format: runs of changes
// closer than twice the context share a hunk, each hunk shows up to
// `context` equal lines around its changes, and a change prints its removed
// lines before its added ones.
#include <algorithm>
#include <dtl/dtl.hpp>
#include <string>

#include "internal/base/json_writer.h"
#include "internal/parser/kiro_ide/kiro_ide.h"

namespace tarnwick::parser {

namespace {

// A run of the edit script: equal lines, or one change (removals, additions
// or both). Half-open ranges of line indexes in a and b.
struct OpCode {
  bool equal;
  size_t a1, a2, b1, b2;
};

// False when the edit script cannot be made (the library ran out of memory).
bool OpCodes(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
             std::vector<OpCode>* codes) {
  if (a.empty() && b.empty()) return true;
  try {
    dtl::Diff<std::string_view, std::vector<std::string_view>> diff(a, b);
    diff.compose();
    size_t i = 0, j = 0;
    for (const auto& [line, info] : diff.getSes().getSequence()) {
      const bool equal = info.type == dtl::SES_COMMON;
      if (codes->empty() || codes->back().equal != equal) codes->push_back({equal, i, i, j, j});
      OpCode& c = codes->back();
      if (info.type != dtl::SES_ADD) c.a2 = ++i;
      if (info.type != dtl::SES_DELETE) c.b2 = ++j;
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// "N" for one line, "N,0" (the line before) for none, "N,L" otherwise;
// lines counted from 1.
std::string Range(size_t start, size_t stop) {
  size_t begin = start + 1;
  const size_t length = stop - start;
  if (length == 1) return std::to_string(begin);
  if (length == 0) --begin;
  return std::to_string(begin) + "," + std::to_string(length);
}

}  // namespace

std::vector<std::string_view> kiroIDEDiffLines(std::string_view content, std::string* storage) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = content.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.push_back(content.substr(start, nl + 1 - start));
  }
  *storage = std::string(content.substr(start)) + "\n";
  lines.push_back(*storage);
  return lines;
}

std::string unifiedDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                        std::string_view from_file, std::string_view to_file, size_t context) {
  std::vector<OpCode> codes;
  if (!OpCodes(a, b, &codes)) return "";
  if (codes.empty()) codes.push_back({true, 0, 1, 0, 1});
  // Leading and trailing equal runs keep only the context next to a change.
  if (OpCode& first = codes.front(); first.equal) {
    first.a1 = std::max(first.a1, first.a2 > context ? first.a2 - context : 0);
    first.b1 = std::max(first.b1, first.b2 > context ? first.b2 - context : 0);
  }
  if (OpCode& last = codes.back(); last.equal) {
    last.a2 = std::min(last.a2, last.a1 + context);
    last.b2 = std::min(last.b2, last.b1 + context);
  }
  std::vector<std::vector<OpCode>> groups(1);
  for (OpCode c : codes) {
    // An equal run longer than twice the context ends one hunk and starts
    // the next.
    if (c.equal && c.a2 - c.a1 > 2 * context) {
      groups.back().push_back(
          {true, c.a1, std::min(c.a2, c.a1 + context), c.b1, std::min(c.b2, c.b1 + context)});
      groups.emplace_back();
      c.a1 = std::max(c.a1, c.a2 - context);
      c.b1 = std::max(c.b1, c.b2 - context);
    }
    groups.back().push_back(c);
  }
  if (groups.back().size() == 1 && groups.back()[0].equal) groups.pop_back();

  std::string out;
  for (const std::vector<OpCode>& group : groups) {
    if (group.empty()) continue;
    if (out.empty()) {
      out.append("--- ").append(from_file).append("\n+++ ").append(to_file).append("\n");
    }
    out.append("@@ -")
        .append(Range(group.front().a1, group.back().a2))
        .append(" +")
        .append(Range(group.front().b1, group.back().b2))
        .append(" @@\n");
    for (const OpCode& c : group) {
      if (c.equal) {
        for (size_t i = c.a1; i < c.a2; ++i) out.append(" ").append(a[i]);
        continue;
      }
      for (size_t i = c.a1; i < c.a2; ++i) out.append("-").append(a[i]);
      for (size_t j = c.b1; j < c.b2; ++j) out.append("+").append(b[j]);
    }
  }
  return out;
}

std::string kiroIDEComputeDiff(std::string_view file, std::string_view before, std::string_view after) {
  auto file_only = [&] {
    base::JsonWriter w;
    w.BeginObject().KV("file", file).EndObject();
    return w.Take();
  };
  if (before.empty() && after.empty()) return file_only();
  if (before.size() > kMaxDiffSideBytes || after.size() > kMaxDiffSideBytes) return file_only();
  std::string last_a, last_b;
  const std::vector<std::string_view> a = kiroIDEDiffLines(before, &last_a);
  const std::vector<std::string_view> b = kiroIDEDiffLines(after, &last_b);
  if (a.size() > kMaxDiffSideLines || b.size() > kMaxDiffSideLines) return file_only();
  const std::string diff = unifiedDiff(a, b, "a/" + std::string(file), "b/" + std::string(file), 3);
  if (diff.empty()) return file_only();
  base::JsonWriter w;
  w.BeginObject().KV("diff", diff).KV("file", file).EndObject();
  return w.Take();
}

}  // namespace tarnwick::parser

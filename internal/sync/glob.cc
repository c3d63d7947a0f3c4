#include "internal/sync/glob.h"

#include <cstddef>
#include <optional>
#include <utility>

#include "internal/base/paths.h"
#include "internal/base/utf8.h"

namespace tarnwick::sync {
namespace {

// A byte that is not valid UTF-8 becomes a value above the Unicode range, so
// that it matches only the same byte written literally in a pattern.
constexpr char32_t kInvalidByteBase = 0x110000;

char32_t NextRune(std::string_view s, size_t* size) {
  char32_t r = base::DecodeRune(s, size);
  if (r == 0xFFFD && *size == 1) return kInvalidByteBase + static_cast<unsigned char>(s[0]);
  return r;
}

struct Token {
  enum Kind { kLiteral, kAny, kStar, kClass };
  Kind kind = kLiteral;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// One character of a class: an escaped or plain code point. Fails on an
// empty rest, a bare "-" or "]" where a character must be, a trailing "\",
// an invalid byte, or a class that runs to the end of the pattern.
bool ClassChar(std::string_view* rest, char32_t* out) {
  std::string_view s = *rest;
  if (s.empty() || s[0] == '-' || s[0] == ']') return false;
  if (s[0] == '\\') {
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  size_t n = 0;
  char32_t r = NextRune(s, &n);
  if (r >= kInvalidByteBase) return false;
  s.remove_prefix(n);
  if (s.empty()) return false;  // the class is never closed
  *out = r;
  *rest = s;
  return true;
}

// Parses the whole pattern; nullopt when it is malformed anywhere.
std::optional<std::vector<Token>> Parse(std::string_view p) {
  std::vector<Token> tokens;
  while (!p.empty()) {
    Token t;
    if (p[0] == '*') {
      p.remove_prefix(1);
      if (!tokens.empty() && tokens.back().kind == Token::kStar) continue;
      t.kind = Token::kStar;
    } else if (p[0] == '?') {
      p.remove_prefix(1);
      t.kind = Token::kAny;
    } else if (p[0] == '[') {
      p.remove_prefix(1);
      t.kind = Token::kClass;
      if (!p.empty() && p[0] == '^') {
        t.negated = true;
        p.remove_prefix(1);
      }
      for (;;) {
        if (!p.empty() && p[0] == ']' && !t.ranges.empty()) {
          p.remove_prefix(1);
          break;
        }
        char32_t lo = 0;
        if (!ClassChar(&p, &lo)) return std::nullopt;
        char32_t hi = lo;
        if (p[0] == '-') {
          p.remove_prefix(1);
          if (!ClassChar(&p, &hi)) return std::nullopt;
        }
        t.ranges.emplace_back(lo, hi);
      }
    } else {
      if (p[0] == '\\') {
        p.remove_prefix(1);
        if (p.empty()) return std::nullopt;
      }
      size_t n = 0;
      t.ch = NextRune(p, &n);
      p.remove_prefix(n);
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

bool MatchOne(const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::kLiteral:
      return t.ch == c;
    case Token::kAny:
      return c != U'/';
    case Token::kClass: {
      if (c == U'/') return false;
      bool in = false;
      for (const auto& [lo, hi] : t.ranges) {
        if (lo <= c && c <= hi) {
          in = true;
          break;
        }
      }
      return in != t.negated;
    }
    case Token::kStar:
      break;
  }
  return false;
}

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = 0;
    out.push_back(NextRune(s, &n));
    s.remove_prefix(n);
  }
  return out;
}

// Greedy matching that backs up only to the most recent star: a later star
// can always absorb what an earlier one would, because no star, "?" or class
// crosses a "/" and a "/" is only ever matched literally.
bool MatchTokens(const std::vector<Token>& tokens, const std::vector<char32_t>& text) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t p = 0, t = 0, star_p = kNone, star_t = 0;
  while (t < text.size()) {
    if (p < tokens.size() && tokens[p].kind == Token::kStar) {
      star_p = p++;
      star_t = t;
    } else if (p < tokens.size() && MatchOne(tokens[p], text[t])) {
      ++p;
      ++t;
    } else if (star_p != kNone && text[star_t] != U'/') {
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < tokens.size() && tokens[p].kind == Token::kStar) ++p;
  return p == tokens.size();
}

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string SlashClean(std::string_view s) {
  std::string t(s);
  for (char& c : t) {
    if (c == '\\') c = '/';
  }
  return base::CleanPath(t);
}

}  // namespace

bool ValidPattern(std::string_view pattern) { return Parse(pattern).has_value(); }

bool MatchPattern(std::string_view pattern, std::string_view text) {
  std::optional<std::vector<Token>> tokens = Parse(pattern);
  if (!tokens) return false;
  return MatchTokens(*tokens, Runes(text));
}

bool GlobMatch(std::string_view glob, std::string_view rel_path) {
  const std::string g = SlashClean(glob);
  const std::string p = SlashClean(rel_path);
  if (g == "." || p == ".") return false;
  const std::vector<std::string_view> gs = SplitSlash(g);
  const std::vector<std::string_view> ps = SplitSlash(p);
  // ok[i][j]: gs[i..] matches ps[j..]. Filled from the end so that several
  // "**" segments cost a table, not an exponential search.
  const size_t gn = gs.size(), pn = ps.size();
  std::vector<std::vector<char>> ok(gn + 1, std::vector<char>(pn + 1, 0));
  ok[gn][pn] = 1;
  for (size_t i = gn; i-- > 0;) {
    for (size_t j = pn + 1; j-- > 0;) {
      if (gs[i] == "**") {
        // None of the path segments, or this one and then "**" again.
        ok[i][j] = ok[i + 1][j] || (j < pn && ok[i][j + 1]);
      } else {
        ok[i][j] = j < pn && ok[i + 1][j + 1] && MatchPattern(gs[i], ps[j]);
      }
    }
  }
  return ok[0][0] != 0;
}

bool GlobsMatch(const std::vector<std::string>& globs, std::string_view rel_path) {
  for (const std::string& g : globs) {
    if (GlobMatch(g, rel_path)) return true;
  }
  return false;
}

}  // namespace tarnwick::sync

#include "internal/base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarnwick::base {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  // out holds the result; dotdot is the length below which ".." cannot
  // remove an element (the root, or leading ".." of a relative path).
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

namespace {

// One element that cleaning keeps as it is: no separator, not "." or "..".
bool plainElement(std::string_view e) { return !e.empty() && e != "." && e != ".." && e.find('/') == e.npos; }

// A path that cleaning keeps as it is, and keeps so with a plain element
// joined to it: the root, or plain elements after at most one leading "/".
bool plainPath(std::string_view p) {
  if (p == "/") return true;
  size_t i = !p.empty() && p[0] == '/' ? 1 : 0;
  for (;;) {
    const size_t j = p.find('/', i);
    if (!plainElement(p.substr(i, j == p.npos ? p.npos : j - i))) return false;
    if (j == p.npos) return true;
    i = j + 1;
  }
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  // Listings join a directory with each entry's name: that needs no
  // cleaning, which would copy the path twice.
  if (plainElement(b) && plainPath(a)) {
    std::string out;
    out.reserve(a.size() + 1 + b.size());
    out.append(a);
    if (a != "/") out.push_back('/');
    out.append(b);
    return out;
  }
  return JoinPath({a, b});
}

std::optional<std::string> RelPath(std::string_view base_path, std::string_view target_path) {
  std::string base = CleanPath(base_path);
  std::string targ = CleanPath(target_path);
  if (targ == base) return ".";
  if (base == ".") base.clear();
  // A target of "." is the empty remainder too (so "a" to "." is "..", not "../.").
  if (targ == ".") targ.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return std::nullopt;
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    // Both exhausted and equal: covered by the targ == base check above.
    if (b0 >= bl && t0 >= tl) break;
  }
  // The base goes further up than the target: no way back down.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out.append("/..");
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

bool IsWithin(std::string_view root, std::string_view path) {
  std::string r = CleanPath(root);
  std::string p = CleanPath(path);
  if (p == r) return true;
  if (r == "/") return !p.empty() && p[0] == '/';
  if (r == ".") return p[0] != '/' && p != ".." && p.compare(0, 3, "../") != 0;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string DirName(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, slash + 1));
}

std::string Extension(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbsPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "";
}

std::string ExpandHome(std::string_view p) {
  if (p == "~") {
    std::string home = HomeDir();
    return home.empty() ? std::string(p) : home;
  }
  if (p.size() >= 2 && p[0] == '~' && p[1] == '/') {
    std::string home = HomeDir();
    if (home.empty()) return std::string(p);
    return JoinPath(home, p.substr(2));
  }
  return std::string(p);
}

}  // namespace tarnwick::base

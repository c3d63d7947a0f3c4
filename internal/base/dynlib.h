// Shared libraries loaded on first use.
//
// The program links only what every command needs; a library that a few
// commands use (the HTTP client, the archive reader, the PostgreSQL client,
// the CPU profiler) is opened by the package that wraps it, the first time
// that package is asked for work, so that a short command such as `version`
// does not pay the dynamic loader for it. A package keeps the functions it
// calls in a table of pointers (DynamicLibrary::Bind fills one slot per
// name) and turns a missing library into an error of its own operation.
//
// A DynamicLibrary stays loaded for the life of the process (its functions
// may be called from any thread once bound): it is never closed, since
// libraries that start threads or install handlers cannot be unloaded safely.
#ifndef TARNWICK_INTERNAL_BASE_DYNLIB_H_
#define TARNWICK_INTERNAL_BASE_DYNLIB_H_

#include <string>

#include "internal/base/status.h"

namespace tarnwick::base {

class DynamicLibrary {
 public:
  // Opens the library by its file name (a soname such as "libcurl.so.4",
  // searched the way the dynamic loader searches for a program's own
  // libraries). Error: "loading <name>: <the
  // loader's reason>".
  static Result<DynamicLibrary> Open(const std::string& name);

  // Sets *fn to the library's function `symbol`. Error: "<name>: symbol
  // <symbol> not found".
  template <typename F>
  Status Bind(const char* symbol, F** fn) const {
    void* p = nullptr;
    Status st = Lookup(symbol, &p);
    if (st.ok()) *fn = reinterpret_cast<F*>(p);
    return st;
  }

  const std::string& name() const { return name_; }

 private:
  DynamicLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  Status Lookup(const char* symbol, void** out) const;

  void* handle_ = nullptr;
  std::string name_;
};

}  // namespace tarnwick::base

// Declares a table member per function named in LIST (an X-macro of the
// library's function names) with the type of the library's own declaration,
// and binds them all: TW_DYNLIB_MEMBERS(LIST) inside the struct,
// TW_DYNLIB_BIND(LIST, lib, table) in a function returning Status.
#define TW_DYNLIB_MEMBER_(fn) decltype(&::fn) fn = nullptr;
#define TW_DYNLIB_MEMBERS(LIST) LIST(TW_DYNLIB_MEMBER_)
#define TW_DYNLIB_BIND_ONE_(fn) TW_RETURN_IF_ERROR(tw_dynlib_lib_.Bind(#fn, &tw_dynlib_table_.fn));
#define TW_DYNLIB_BIND(LIST, lib, table) \
  do {                                   \
    const auto& tw_dynlib_lib_ = (lib);  \
    auto& tw_dynlib_table_ = (table);    \
    LIST(TW_DYNLIB_BIND_ONE_)            \
  } while (0)

#endif  // TARNWICK_INTERNAL_BASE_DYNLIB_H_

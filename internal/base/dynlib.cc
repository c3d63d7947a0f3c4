#include "internal/base/dynlib.h"

#include <dlfcn.h>

namespace tarnwick::base {

Result<DynamicLibrary> DynamicLibrary::Open(const std::string& name) {
  // RTLD_LAZY, as the program's own libraries are bound: a library such as
  // libcurl brings thirty others, and binding all their functions at once
  // costs more than the few calls made. RTLD_LOCAL: its symbols serve only
  // the pointers bound from it, never another library's lookups.
  void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Errorf("loading {}: {}", name, why != nullptr ? why : "unknown error");
  }
  return DynamicLibrary(handle, name);
}

Status DynamicLibrary::Lookup(const char* symbol, void** out) const {
  ::dlerror();
  void* p = ::dlsym(handle_, symbol);
  if (p == nullptr) return Errorf("{}: symbol {} not found", name_, symbol);
  *out = p;
  return Status();
}

}  // namespace tarnwick::base

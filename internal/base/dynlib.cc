#include "internal/base/dynlib.h"

#include <dlfcn.h>

namespace tarnwick::base {

Result<DynamicLibrary> DynamicLibrary::Open(const std::string& name) {
  // RTLD_LOCAL: the library's symbols serve only the pointers bound from it,
  // never another library's lookups.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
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

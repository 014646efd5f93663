#include "core/system_library.h"

#include <dlfcn.h>

namespace zelkor::system_library {

void* open(const char* soname, std::string* error) {
  // RTLD_LOCAL: the library's symbols must not take the place of the
  // program's own for libraries opened later.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    *error = why ? why : std::string("cannot open ") + soname;
  }
  return handle;
}

void* symbol(void* library, const char* name, std::string* error) {
  dlerror();
  void* address = dlsym(library, name);
  if (!address) {
    const char* why = dlerror();
    *error = why ? why : std::string("no symbol ") + name;
  }
  return address;
}

}  // namespace zelkor::system_library

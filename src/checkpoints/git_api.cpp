#include "checkpoints/git_api.h"

#include "core/system_library.h"

namespace zelkor::checkpoints::git {

const Api* api(std::string* error) {
  struct Loaded {
    Api api;
    std::string error;  ///< empty when loaded
  };
  static const Loaded loaded = [] {
    Loaded l;
    void* handle = system_library::open(ZELKOR_LIBGIT2_SONAME, &l.error);
    if (!handle) {
      l.error = "cannot load " + std::string(ZELKOR_LIBGIT2_SONAME) + ": " + l.error;
      return l;
    }
#define ZELKOR_GIT_LOAD(name)                                                                                  \
  l.api.name = reinterpret_cast<decltype(&::name)>(system_library::symbol(handle, #name, &l.error));          \
  if (!l.api.name) return l;
    ZELKOR_GIT_FUNCTIONS(ZELKOR_GIT_LOAD)
#undef ZELKOR_GIT_LOAD
    if (l.api.git_libgit2_init() < 0) {
      l.error = "cannot initialise libgit2";
      return l;
    }
    // Trees are written from the store's own index, whose objects it wrote
    // itself; checking each entry's object again reads every blob's header.
    l.api.git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
    l.error.clear();
    return l;
  }();
  if (!loaded.error.empty()) {
    if (error) *error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

std::string last_error(const Api& g, const char* fallback) {
  const git_error* e = g.git_error_last();
  return e && e->message ? std::string(e->message) : std::string(fallback);
}

}  // namespace zelkor::checkpoints::git

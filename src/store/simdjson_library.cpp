// simdjson is opened the first time a stored file is parsed or a text is
// checked with it (core/system_library.h), not linked: most runs of the
// program read no session, and a linked library costs every start. The
// library's inline code refers to two of its functions; they are defined
// here and forward to the library's own. Its error texts are read from its
// table (error_text).
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/system_library.h"
#include "store/json_io.h"
#include "text/utf8_scan.h"

namespace zelkor::store::json_io {
namespace {

using ActiveImplementation = simdjson::internal::atomic_ptr<const simdjson::implementation>& (*)();
using ValidateUtf8 = bool (*)(const char*, size_t) noexcept;

struct Library {
  ActiveImplementation active = nullptr;
  ValidateUtf8 validate_utf8 = nullptr;
  const simdjson::internal::error_code_info* error_codes = nullptr;
  std::string error;  ///< why it could not be opened; empty when it was
};

const Library& library() {
  static const Library lib = [] {
    Library l;
    void* handle = system_library::open(ZELKOR_SIMDJSON_SONAME, &l.error);
    if (!handle) return l;
    // The functions' names as the C++ compiler gives them (Itanium ABI).
    l.active = reinterpret_cast<ActiveImplementation>(
        system_library::symbol(handle, "_ZN8simdjson25get_active_implementationEv", &l.error));
    l.validate_utf8 =
        reinterpret_cast<ValidateUtf8>(system_library::symbol(handle, "_ZN8simdjson13validate_utf8EPKcm", &l.error));
    l.error_codes = static_cast<const simdjson::internal::error_code_info*>(
        system_library::symbol(handle, "_ZN8simdjson8internal11error_codesE", &l.error));
    if (!l.active || !l.validate_utf8 || !l.error_codes) {
      l.active = nullptr;
      l.validate_utf8 = nullptr;
      l.error_codes = nullptr;
    } else {
      l.error.clear();
    }
    return l;
  }();
  return lib;
}

}  // namespace

bool parser_available(std::string* why) {
  const Library& lib = library();
  if (lib.active) return true;
  *why = "cannot load " + std::string(ZELKOR_SIMDJSON_SONAME) + ": " + lib.error;
  return false;
}

std::string error_text(simdjson::error_code code) {
  const Library& lib = library();
  int at = static_cast<int>(code);
  if (!lib.error_codes || at < 0 || at >= simdjson::NUM_ERROR_CODES) return "error " + std::to_string(at);
  return lib.error_codes[at].message;
}

}  // namespace zelkor::store::json_io

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
  const auto& lib = zelkor::store::json_io::library();
  if (!lib.active) {
    // Only parse_file reaches the parser, and it checks parser_available first.
    std::fprintf(stderr, "zelkor: cannot load %s: %s\n", ZELKOR_SIMDJSON_SONAME, lib.error.c_str());
    std::abort();
  }
  return lib.active();
}

bool validate_utf8(const char* buf, size_t len) noexcept {
  const auto& lib = zelkor::store::json_io::library();
  if (lib.validate_utf8) return lib.validate_utf8(buf, len);
  // The same answer without the library, a byte at a time.
  return zelkor::text::utf8_valid_fast(std::string_view(buf, len));
}

}  // namespace simdjson

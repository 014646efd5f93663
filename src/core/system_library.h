#pragma once
// Shared libraries of the system that only some commands need (the web
// server's HTTP library, the JSON parser of stored sessions) are opened on
// first use instead of being linked: every linked library costs each start of
// the program its mapping, its relocations and the pages they touch, and
// `zelkor help` or `zelkor run` should not pay for `zelkor web`.
#include <string>

namespace zelkor::system_library {

/// Opens the library of that soname ("libsimdjson.so.14") for the life of the
/// process; its symbols stay private to it. Null, with `*error` set to the
/// loader's message, when it cannot be opened.
void* open(const char* soname, std::string* error);

/// The address of the symbol `name` in `library` (a handle from open). Null,
/// with `*error` naming the symbol, when the library has no such symbol.
void* symbol(void* library, const char* name, std::string* error);

}  // namespace zelkor::system_library

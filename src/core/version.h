#pragma once

namespace zelkor {
/// The program's version, shown in the help, the status bar and the
/// environment blocks, and compared with the published one.
inline constexpr const char* ZELKOR_VERSION = "1.6.6";
}  // namespace zelkor

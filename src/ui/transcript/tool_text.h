#pragma once
// The transcript's side of the tool presentation (tools/presentation.h): the
// characters of a terminal character set as the presentation takes them.
#include "tools/presentation.h"
#include "ui/terminal_compat.h"

namespace zelkor::ui {

/// Views into `chars`, which must outlive the result (the sets are static).
tools::DisplayChars display_chars(const CharCapability& chars);

}  // namespace zelkor::ui

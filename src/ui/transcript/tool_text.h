#pragma once
// What a tool call is called where it is shown: the display name, the icon
// and the label from its arguments, and the one-line summary of a result.
// Pure text, shared by the transcript's tool widget and the one-shot run's
// progress lines on stderr.
#include <string>
#include <string_view>

#include "ui/terminal_compat.h"

namespace zelkor::ui {

/// The display name of a tool ("Bash", "Apply Patch"); the name itself for
/// tools the display does not know.
std::string tool_display_name(std::string_view name);

/// The icon drawn before a completed call's name, from the character set.
std::string tool_icon(std::string_view name, const CharCapability& chars);

/// Whether a completed call is shown as a bordered block with its output
/// (bash, write, edit, apply_patch, todowrite, question, task, codeview)
/// rather than one line.
bool is_block_tool(std::string_view name);

/// The label of a call: what it works on, from its arguments (a JSON text;
/// anything but a JSON object counts as no arguments).
std::string tool_label(std::string_view name, std::string_view arguments, const CharCapability& chars);

/// The label as a call's header shows it: a multi-line label keeps its first
/// lines (each cut like output lines) and says how many there are; a label
/// that only repeats the display name is empty.
std::string tool_header_label(std::string_view name, std::string_view arguments, const CharCapability& chars);

/// The one-line summary of an inline tool's result (" · 34 lines", " (1 match)");
/// empty for other tools and for results that carry no count.
std::string tool_result_summary(std::string_view name, std::string_view result, const CharCapability& chars);

/// One argument of a call as text, the way the model would read it back
/// (strings as they are, True/False/None, numbers); empty when absent, null
/// or when the arguments are not a JSON object.
std::string tool_argument_text(std::string_view arguments, const char* key);

}  // namespace zelkor::ui

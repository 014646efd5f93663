#pragma once
// How a tool call is shown, wherever it is shown (the transcript's tool
// blocks, the one-shot run's progress lines, scripting summaries): its display
// name and icon, the label taken from its arguments, and what its status says
// of the outcome. Outcomes come from the status alone, never from the text.
// Pure text; the characters come from the caller's character set.
#include <string>
#include <string_view>

#include "tools/result.h"

namespace zelkor::tools {

/// The characters a display draws with, as views into a character set that
/// outlives them (the defaults are the full Unicode set's).
struct DisplayChars {
  std::string_view arrow_right = "\u2192", arrow_left = "\u2190", arrow_double_h = "\u21c4",
                   diamond = "\u25c8", checkmark = "\u2713", bullet = "\u2022", cross = "\u2717",
                   cog_icon = "\u2699", middle_dot = "\u00b7", ellipsis = "\u2026", search = "\u2731";
};

/// Whether `name` is the name of a tool from an MCP server ("mcp__...").
bool is_mcp_tool(std::string_view name);

/// Tells the display the server and the server's own name of an MCP tool
/// offered under `exposed_name`, so that its calls show as "{server} · {tool}".
/// Safe from any thread; a later call for the same name replaces it.
void set_mcp_tool_display(const std::string& exposed_name, std::string_view server, std::string_view tool);

/// The display name of a tool ("Bash", "Apply Patch", "{server} · {tool}" for
/// an MCP tool); the name itself for tools the display does not know.
std::string tool_display_name(std::string_view name);

/// The icon drawn before a completed call's name.
std::string tool_icon(std::string_view name, const DisplayChars& chars);

/// Whether a completed call is shown as a bordered block with its output
/// (bash, write, edit, apply_patch, todowrite, question, task, codeview)
/// rather than one line.
bool is_block_tool(std::string_view name);

/// The label of a call: what it works on, from its arguments (a JSON text;
/// anything but a JSON object counts as no arguments).
std::string tool_label(std::string_view name, std::string_view arguments, const DisplayChars& chars);

/// The label as a call's header shows it: a multi-line label keeps its first
/// lines (each cut like output lines) and says how many there are; a label
/// that only repeats the display name is empty.
std::string tool_header_label(std::string_view name, std::string_view arguments, const DisplayChars& chars);

/// One argument of a call as text, the way the model would read it back
/// (strings as they are, True/False/None, numbers); empty when absent, null
/// or when the arguments are not a JSON object.
std::string tool_argument_text(std::string_view arguments, const char* key);

/// Whether a call is shown as failed (the error mark and colour): every
/// outcome but ok.
inline bool is_failure(const ToolStatus& status) { return !status.ok(); }

/// The one-line summary of an inline tool's result: " · 34 lines" (a read
/// that reached the end of its file), " · 200 lines total" (a page of a
/// longer file), " (1 match)", " (12 matches)" (grep; glob counts files);
/// empty for other tools and for results that carry no count.
std::string tool_result_summary(std::string_view name, const ToolStatus& status, const DisplayChars& chars);

/// What became of a call in a few words, as the text after its label:
/// " · exit code 3", " · timed out", " · interrupted", " · 12 lines", the
/// inline summary, or the first line of the text (an error's message, a
/// tool's one-line answer) cut to 80 characters. Empty for an empty text.
std::string tool_outcome_text(std::string_view name, const ToolResult& result, const DisplayChars& chars);

}  // namespace zelkor::tools

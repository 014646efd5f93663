// Table entries of glob and grep. Kept apart from the executors so that code
// which only runs the searches does not pull in the tool table.
#include <nlohmann/json.hpp>

#include "tools/registry.h"
#include "tools/search.h"

namespace zelkor::tools {
namespace {

constexpr const char* GLOB_DESCRIPTION =
    "Find files and folders by name pattern. Searches recursively below `path` (default: the current working "
    "directory) and returns the matching paths, one per line: relative to the working directory when they lie "
    "inside it, absolute otherwise, in file-system order (not sorted). Pattern syntax: components are separated "
    "by \"/\"; within a component \"*\" matches any run of characters (names starting with a dot included), \"?\" "
    "one character, \"[abc]\" or \"[a-z]\" one character of a set and \"[!abc]\" one character outside it; a "
    "component that is exactly \"**\" matches any number of folders, none included. The pattern may match at any "
    "depth below `path`: \"*.py\" finds every Python file in the tree and \"src/**/*.ts\" finds the .ts files below "
    "every folder named src. Matching is case-sensitive. The pattern must be relative: put the folder to search in "
    "`path`. Links to folders are not followed. At most `limit` results are returned (default 100); a note says "
    "when the list was cut. To search file contents, use the grep tool.";

// Two readers unescape this text in turn: C++ turns \\b into \b and \" into a plain quote, so each
// backslash meant for the regex is written twice. The result form differs from glob's: grep
// promises absolute paths in sorted order, glob relative paths where possible and no sorting, so
// wording can't be carried over from one to the other. `include`, `ignoreCase` and `limit` are
// quoted by their schema names.
constexpr const char* GREP_DESCRIPTION =
    "Search file contents with a regular expression. `path` may be a folder, searched recursively (files in "
    "sorted path order, .git folders skipped), or a single file. Every line is matched on its own, so a pattern "
    "cannot span lines; a line matches when the pattern is found anywhere in it. The regex syntax is "
    "Perl-compatible: character classes, quantifiers, groups, alternation, anchors, \\b, \\d, \\w, \\s and "
    "lookarounds; escape regex characters to search for them literally (\"foo\\(\" or \"a\\.b\"). The answer "
    "starts with \"Found N matches\", then lists each file with matches as its absolute path followed by a colon "
    "and lines of the form \"  Line N: text\" (the text trimmed). `include` limits a folder search to the files "
    "whose names match shell-style globs: several separated by commas, with brace lists, for example \"*.py\" or "
    "\"*.{ts,tsx},*.js\"; only the file name is matched, not its folders. Set `ignoreCase` to true for a "
    "case-insensitive search. At most `limit` matching lines are returned (default 100); a note says when more "
    "exist. Pass the text to look for as `pattern` and the file or folder as `path`. A pattern that makes the "
    "regex engine backtrack excessively is stopped with an error; simplify it then.";

}  // namespace

// Both entries go through register_abort_tool, as task does, whose executor receives an AbortFlag
// pointer beside the arguments; set_title uses register_tool and gets a ToolContext instead. The
// descriptions are string literals, so the pointers handed over stay valid for the whole run.
void register_search_tools(ToolTable& table) {
  // Nested braces become JSON by shape: a list made up only of pairs that start with a text turns
  // into an object, and other lists into arrays. So {"pattern"} after "required" is the array
  // ["pattern"], and a second name added there would still give an array. The limit of 100 appears
  // only in description text; there is no "default" member, so the schema itself supplies no value
  // when limit is left out.
  table.register_abort_tool("glob", GLOB_DESCRIPTION,
            Json{{"type", "object"},
                 {"properties",
                  {{"pattern",
                    {{"type", "string"},
                     {"description",
                      "Name pattern to match below path, for example \"*.py\", \"src/**/*.ts\" or \"test_?.go\"."}}},
                   {"path",
                    {{"type", "string"},
                     {"description",
                      "Folder to search in (\"~\" and relative paths allowed). Defaults to the current directory."}}},
                   {"limit",
                    {{"type", "integer"}, {"description", "Maximum number of results to return (default 100)."}}}}},
                 {"required", {"pattern"}},
                 {"additionalProperties", false}},
            detail::_glob_execute, true);

  // Only pattern is required, and additionalProperties false makes a misspelt name such as
  // "ignorecase" break the schema. "class \\w+Error" is held in memory with one backslash, which
  // gets escaped again when the schema is written out as JSON.
  table.register_abort_tool("grep", GREP_DESCRIPTION,
            Json{{"type", "object"},
                 {"properties",
                  {{"pattern",
                    {{"type", "string"},
                     {"description",
                      "Regular expression to search for in file contents, for example \"def main\", "
                      "\"TODO|FIXME\" or \"class \\w+Error\"."}}},
                   {"path",
                    {{"type", "string"},
                     {"description",
                      "File or folder to search (\"~\" and relative paths allowed). Defaults to the current "
                      "directory."}}},
                   {"include",
                    {{"type", "string"},
                     {"description",
                      "File-name globs that select the files searched in a folder, separated by commas, braces "
                      "allowed: \"*.py\", \"*.{ts,tsx}\"."}}},
                   {"ignoreCase",
                    {{"type", "boolean"}, {"description", "Match without regard to case (default false)."}}},
                   {"limit",
                    {{"type", "integer"},
                     {"description", "Maximum number of matching lines to return (default 100)."}}}}},
                 {"required", {"pattern"}},
                 {"additionalProperties", false}},
            detail::_grep_execute, true);
}

}  // namespace zelkor::tools

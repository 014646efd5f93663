// Registration of the file tools: schemas and the descriptions the model
// reads. Kept apart from the executors so that they can be used (and tested)
// without the tool table.
#include <nlohmann/json.hpp>

#include "tools/file_ops.h"
#include "tools/registry.h"

namespace zelkor::tools {
namespace {

// Wraps a property map in the JSON Schema form of an object with named parameters. Both arguments
// are taken by value and moved in, so a caller that is done with its map hands it over with
// std::move and saves a copy. Each name in required should also be a key of properties; nothing
// here checks that.
Json schema(Json properties, Json required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  s["required"] = std::move(required);
  // Tells the model that keys outside properties do not belong in a call. path_argument also
  // accepts "path", but the read schema offers filePath alone, so the model is shown a single
  // spelling.
  s["additionalProperties"] = false;
  return s;
}

// type is a JSON Schema type name such as "string", "integer" or "boolean". It is copied without a
// check, so a misspelt one would only show in the finished schema.
Json param(const char* type, const char* description) {
  Json p = Json::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

// The figures in this text are typed in, not built from READ_DEFAULT_LIMIT, READ_MAX_BYTES and
// READ_MAX_LINE_LENGTH, so changing one of those means changing the text too. The same goes for
// the line prefix and the closing notes, which read_text_file puts together, and for the
// folders-first order of read_directory.
constexpr const char* READ_DESCRIPTION = R"DESC(Read a file or list a directory from the local filesystem.

Usage:
- filePath may be absolute or relative to the current working directory; a leading "~" is the home folder.
- A text file is shown as numbered lines. Each line starts with its line number, a colon and a blank ("1: "). That prefix is not part of the file: never copy it into edit's oldString or newString.
- By default up to 2000 lines are shown, from the first line. offset is the line number to start at (counted from 1) and limit the most lines to show. The answer ends with a note: "(End of file - total N lines)" when everything up to the end was shown, otherwise the range shown and the offset to continue with.
- One answer holds at most 50 KB of file content; a longer page stops early at a line boundary and the note gives the offset to continue with. Lines longer than 2000 characters are cut.
- A directory is listed one entry per line, folders first and marked with a trailing "/"; offset and limit page through the entries.
- Binary files (images, archives, executables, anything that is not UTF-8 text) are not shown: you get their size and kind instead.
- When the path does not exist, similarly named files of the same folder are suggested.
- Read a file before you edit it. Several reads in one turn run in parallel, so read all the files you need at once.)DESC";

// Everything between the DESC delimiters is literal: line breaks and leading dashes reach the
// table as they stand, quotes need no escaping, and a C++ comment written inside would become part
// of what the model reads.
constexpr const char* WRITE_DESCRIPTION = R"DESC(Write a file to the local filesystem, replacing its whole content.

Usage:
- filePath may be absolute or relative to the current working directory. Missing parent folders are created.
- content is the complete new content, written exactly as given (line ends included). An empty string makes an empty file.
- An existing file is overwritten completely, so read it first; to change part of an existing file, use edit instead.
- A UTF-8 byte order mark of an existing file is kept. The file is replaced atomically: it holds either the old or the new content, never a mix.
- Do not create files (documentation, READMEs, notes) that were not asked for.)DESC";

// The prefix described here is the one read_text_file writes before each line: number, colon,
// blank. If its form changes there, this text and READ_DESCRIPTION have to follow, or the model
// would strip the wrong characters when it copies text into oldString.
constexpr const char* EDIT_DESCRIPTION = R"DESC(Performs exact string replacements in files.

Usage:
- You must use the read tool at least once in the conversation before editing a file.
- When you take text from read output, keep its exact indentation as it appears after the line number prefix. The prefix is the line number, a colon and a blank ("1: "); everything after it is the file's text. Never include any part of the prefix in oldString or newString.
- Always prefer editing existing files. Do not write new files unless explicitly required.
- The edit fails when oldString is not found in the file; the error then lists the most similar lines of the file. Small differences of indentation or surrounding white space are tolerated, but copy the text exactly whenever you can.
- The edit fails when oldString is found more than once. Then either give a larger oldString with enough surrounding lines to make it unique, or set replaceAll to change every occurrence.
- Use replaceAll to replace or rename a string throughout the file.
- newString must differ from oldString and is inserted exactly as given; to delete text, include a neighbouring line in both.
- Write line ends as "\n": a file with Windows line ends keeps them, and a byte order mark is kept.)DESC";

// Leading blanks in the sample patch carry meaning: the context line with config = load() has one
// blank as its marker and four more as the code's own indentation. Reindenting this literal would
// therefore teach the model a wrong example.
constexpr const char* APPLY_PATCH_DESCRIPTION = R"DESC(Apply a patch that adds, updates, renames or deletes one or more files in one call. Use it for changes that span several places or files; for one small change, edit is simpler.

The patch is a text envelope:

*** Begin Patch
*** Add File: src/new_module.py
+def hello():
+    return "hello"
*** Update File: src/app.py
@@ def main():
     config = load()
-    run(config)
+    run(config, verbose=True)
     return 0
*** Delete File: src/obsolete.py
*** End Patch

Rules:
- The patch must start with "*** Begin Patch" and should end with "*** End Patch". Each file section starts with "*** Add File: ", "*** Update File: " or "*** Delete File: " followed by the path (absolute, or relative to the current working directory).
- Add File: every line of the new content starts with "+" (an empty line is a lone "+"). An existing file at that path is overwritten.
- Update File: every hunk line starts with " " (a context line, unchanged), "-" (a line to remove) or "+" (a line to add), followed by the line's exact text, white space included. Give about three lines of context around each change.
- A hunk is applied where its context and removed lines appear in the file, exactly and in the same order. Hunks are looked for one after another from the top of the file, so list them in file order. When a hunk's lines cannot be found, that file is left unchanged and the patch stops with an error.
- Separate hunks with a line "@@". A header with text, such as "@@ def main():" or "@@ class Parser", is a position hint: the hunk is looked for from the first line (after the previous hunk) whose trimmed text equals the hint, or else contains it. Use a hint when the same lines occur more than once. Line numbers in a header ("@@ -12,7 +12,8 @@") are ignored.
- "*** Move to: new/path" on the line after "*** Update File: old/path" renames the file: the hunks, if any, are applied, the result is written to the new path (missing folders are created) and the old file is removed. The new path must not exist yet. Move to is only allowed after Update File.
- Delete File removes the file; a file that does not exist is skipped.
- Operations run in the order of the patch. When one fails, the earlier ones stay applied and the answer names them.
- Updated files are written with "\n" line ends; a byte order mark is kept.)DESC";

}  // namespace

// For each tool a property map is built, moved into schema and then registered together with the
// name, the description and the executor. The maps are moved from, so they must not be used after
// their registration call.
void register_file_tools(ToolTable& table) {
  Json read_props = Json::object();
  read_props["filePath"] = param("string", "The path of the file or directory to read (absolute, or relative to the current working directory).");
  // _read_execute takes 1 when offset is absent, and both readers raise smaller values to 1, so
  // the counting from 1 holds for lines and for folder entries.
  read_props["offset"] = param("integer", "The line number to start reading from, counted from 1 (for a directory: the first entry to show). Defaults to 1.");
  // The default is applied in _read_execute through READ_DEFAULT_LIMIT. The number is spelled out
  // here and in READ_DESCRIPTION, and neither follows the constant by itself.
  read_props["limit"] = param("integer", "The maximum number of lines (or directory entries) to show. Defaults to 2000.");
  // _read_execute is passed directly because it takes the abort flag itself. Json::array keeps
  // required a list although it holds a single name. The last argument is true for read and false
  // for the three tools that change files.
  table.register_abort_tool("read", READ_DESCRIPTION, schema(std::move(read_props), Json::array({"filePath"})), detail::_read_execute, true);

  Json write_props = Json::object();
  write_props["filePath"] = param("string", "The path of the file to write (absolute, or relative to the current working directory).");
  write_props["content"] = param("string", "The complete new content of the file.");
  // The lambda adapts an executor that takes the arguments alone to the signature with an abort
  // flag. The flag ends here, so _write_execute is never told about an abort through it.
  table.register_abort_tool("write", WRITE_DESCRIPTION, schema(std::move(write_props), Json::array({"filePath"})),
            [](const Json& args, const AbortFlag*) { return detail::_write_execute(args); }, false);

  Json edit_props = Json::object();
  edit_props["filePath"] = param("string", "The absolute path to the file to modify.");
  edit_props["oldString"] = param("string", "Exact text to replace (must match the file content exactly, without line number prefixes).");
  edit_props["newString"] = param("string", "Replacement text (must differ from oldString).");
  // Not among the required names below, so a call may leave it out.
  edit_props["replaceAll"] = param("boolean", "Replace all exact occurrences (default false)");
  table.register_abort_tool("edit", EDIT_DESCRIPTION,
            schema(std::move(edit_props), Json::array({"filePath", "oldString", "newString"})),
            [](const Json& args, const AbortFlag*) { return detail::_edit_execute(args); }, false);

  // The patch names its files inside its own text, so this tool has one string parameter and no
  // filePath.
  Json patch_props = Json::object();
  patch_props["patchText"] = param("string", "The full patch text, from \"*** Begin Patch\" to \"*** End Patch\".");
  // As with write and edit, the flag is not passed on: a patch with several operations gets no
  // signal through it to stop between two of them.
  table.register_abort_tool("apply_patch", APPLY_PATCH_DESCRIPTION, schema(std::move(patch_props), Json::array({"patchText"})),
            [](const Json& args, const AbortFlag*) { return detail::_apply_patch_execute(args); }, false);
}

}  // namespace zelkor::tools

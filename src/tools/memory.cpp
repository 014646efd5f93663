/*
 * Answers a memory call in one pass: the arguments are checked into a Request, candidate session
 * files are listed newest first, and each is parsed and tested as a whole before its lines are
 * walked. LineWalker does both the test and the walk, against text lower-cased by the same
 * function as the query, so matching is plain byte search. The walker reads the Request by
 * reference, so the query must be lower-cased before the first file is tested. Hits are collected
 * over all the files, then sorted, cut to the limit and joined into one text. The abort flag is
 * polled between files, messages and lines, and a stop drops the hits found so far.
 */
#include "tools/memory.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utf8proc.h>
#include <vector>

#include "store/json_io.h"
#include "store/session.h"
#include "text/lines.h"
#include "text/quoted.h"
#include "tools/arg_read.h"

namespace zelkor::tools {
namespace fs = std::filesystem;
using simdjson::dom::element;

namespace {

// Stands before the second and later lines of a message, where the first line has its role. It is
// part of the text that is searched, so a query that starts with a blank can match in it.
constexpr std::string_view CONTINUATION = "   ";

// One block of the answer: a single matching line, where first equals last, or a requested range
// with its lines joined by newlines. The strings are copies, because the parsed file they come
// from is gone by the time results are joined.
struct Result {
  std::string id;
  std::string name;
  long long first = 0;
  long long last = 0;
  std::string text;
};

struct Request {
  std::string query;        // lower-cased
  std::string raw_query;    // as given
  std::string session_id;   // empty: every recent session
  std::optional<long long> start_line, end_line;
  bool ranged = false;
};

// Lower-case mappings of the two-byte range (U+0080 to U+07FF), where most
// non-ASCII text of conversations lives, so it needs no library call.
const std::array<utf8proc_int32_t, 0x800>& two_byte_lower() {
  // Filled once, on first use; the language makes that safe when several threads arrive together.
  // A code point is its own index, so the ASCII entries are filled too, although lower_into
  // handles ASCII without the table.
  static const std::array<utf8proc_int32_t, 0x800> table = [] {
    std::array<utf8proc_int32_t, 0x800> t{};
    for (utf8proc_int32_t c = 0; c < 0x800; ++c) t[static_cast<size_t>(c)] = utf8proc_tolower(c);
    return t;
  }();
  return table;
}

// Lower-cases UTF-8 text into `out` (replacing its content): ASCII by
// arithmetic, other characters by their Unicode lower-case mapping. Bytes
// that are not UTF-8 are kept.
void lower_into(std::string& out, std::string_view text) {
  // `text` must not point into `out`, which is resized and overwritten while the input is still
  // being read.
  const auto& table = two_byte_lower();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out.resize(text.size() + 8);
  char* o = out.data();
  size_t w = 0;
  while (p < end) {
    // Room for the rest of the input as it is, plus one grown character.
    size_t need = w + static_cast<size_t>(end - p) + 8;
    // A mapping can grow: U+023A takes two bytes and its lower case U+2C65 takes three. The check
    // therefore runs again before every non-ASCII character, while the ASCII loops write one byte
    // for each byte read and stay within the room reserved here. The resize may move the buffer,
    // so `o` is fetched again.
    if (need > out.size()) {
      out.resize(std::max(need, out.size() * 2));
      o = out.data();
    }
    // Eight ASCII bytes at a time: the capitals among them get 0x20 added.
    constexpr uint64_t ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      // The additions below need bytes under 0x80 so that no carry reaches the next byte. A block
      // with a non-ASCII byte is left to the byte loop, which handles the ASCII bytes before it.
      if (word & HIGH) break;
      uint64_t ge_a = word + ONES * (0x80 - 'A');
      uint64_t gt_z = word + ONES * (0x7F - 'Z');
      // The high bit of ge_a is set for bytes from 'A' up, that of gt_z for bytes above 'Z', so
      // they differ just for capitals; shifted by two, 0x80 becomes 0x20. For 'M' (0x4D) the sums
      // are 0x8C and 0x72, and the byte becomes 0x6D, 'm'.
      word |= ((ge_a ^ gt_z) & HIGH) >> 2;
      std::memcpy(o + w, &word, 8);
      w += 8;
      p += 8;
    }
    for (; p < end && *p < 0x80; ++p) {
      unsigned char c = *p;
      // The unsigned subtraction wraps for characters below 'A' to a huge number, so one
      // comparison tests both ends of the range.
      o[w++] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + 32 : c);
    }
    if (p == end) break;
    utf8proc_int32_t cp;
    utf8proc_ssize_t len;
    // Lead bytes 0xC0 and 0xC1 would be overlong forms and go to the library, which rejects them.
    // C3 89 gives (3 << 6) | 9 = 0xC9, whose table entry is 0xE9.
    if ((*p & 0xE0) == 0xC0 && p + 1 < end && (p[1] & 0xC0) == 0x80 && *p >= 0xC2) {
      cp = table[static_cast<size_t>(((*p & 0x1F) << 6) | (p[1] & 0x3F))];
      len = 2;
    } else {
      len = utf8proc_iterate(p, end - p, &cp);
      if (len <= 0) {  // not UTF-8: keep the byte
        o[w++] = static_cast<char>(*p++);
        continue;
      }
      cp = utf8proc_tolower(cp);
    }
    w += static_cast<size_t>(utf8proc_encode_char(cp, reinterpret_cast<utf8proc_uint8_t*>(o + w)));
    p += len;
  }
  out.resize(w);
}

bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// Whether the query can match a line at a position inside its prefix.
bool overlaps_prefix(std::string_view prefix, std::string_view query) {
  // Only the part of the query that fits in the rest of the prefix is compared, so true means
  // "possible", not "found". With prefix "user: " and query "r: fix", position 3 compares "r: "
  // and answers true, whatever text follows.
  for (size_t p = 0; p < prefix.size(); ++p) {
    size_t n = std::min(prefix.size() - p, query.size());
    if (prefix.compare(p, n, query.substr(0, n)) == 0) return true;
  }
  return false;
}

struct SessionText {
  std::string id;
  std::string name;
  element messages;  // a list, or null when the session has none
};

// The candidate files, newest first (directory order when a time cannot be read).
std::vector<fs::path> candidates(const fs::path& dir, const std::string& session_id) {
  std::vector<std::pair<fs::path, double>> files;
  // One unreadable time turns sorting off for the whole list, since its 0 would otherwise pass for
  // the oldest file.
  bool timed = true;
  std::error_code ec;
  // A folder that cannot be opened sets `ec` and gives an empty list; an error during the walk
  // ends it and keeps the files found so far.
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    struct stat st {};
    double mtime = 0;
    if (::stat(it->path().c_str(), &st) == 0)
      mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
    else
      timed = false;
    files.emplace_back(it->path(), mtime);
  }
  if (timed)
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<fs::path> out;
  for (auto& [path, mtime] : files) {
    // A named session is looked for among all files, so the scan limit below does not hide an old
    // one.
    if (!session_id.empty()) {
      if (path.filename().string() == session_id + ".json") out.push_back(path);
      continue;
    }
    if (out.size() >= MAX_SCAN_SESSIONS) break;
    out.push_back(path);
  }
  return out;
}

// One session's lines, numbered from 1. `visit(number, prefix, line)` is
// called for the lines that may match (every line when `all` is set); the
// return value is false when the abort flag stopped the walk.
class LineWalker {
 public:
  LineWalker(const Request& request, const AbortFlag* abort) : request_(request), abort_(abort) {}

  /// Whether any line of the session can hold the query. Most sessions hold
  /// nothing, and for them no line needs to be numbered or cut out.
  bool may_match(element messages) {
    // May answer true for a session without a matching line, for instance when the query spans a
    // line break, but must not answer false for one that has a match. It therefore has to skip the
    // same messages and build the same prefixes as walk.
    simdjson::dom::array list;
    if (messages.get_array().get(list)) return false;
    const std::string& q = request_.query;
    if (overlaps_prefix(CONTINUATION, q)) return true;
    for (element m : list) {
      simdjson::dom::object message;
      if (m.get_object().get(message)) continue;
      std::string_view content;
      if (message.at_key("content").get_string().get(content) || content.empty()) continue;
      std::string_view role;
      if (message.at_key("role").get_string().get(role)) role = "unknown";
      lowered_prefix_.assign(role);
      lowered_prefix_ += ": ";
      lower_into(probe_, lowered_prefix_);
      if (overlaps_prefix(probe_, q)) return true;
      lower_into(lowered_, content);
      if (contains(lowered_, q)) return true;
    }
    return false;
  }

  // Numbers run on through the whole session, and messages without text content take none. The
  // views given to `visit` hold only during the call, so a visitor copies what it keeps.
  template <class Visit>
  bool walk(element messages, bool all, Visit&& visit) {
    long long number = 0;
    simdjson::dom::array list;
    if (messages.get_array().get(list)) return true;
    for (element m : list) {
      simdjson::dom::object message;
      if (m.get_object().get(message)) continue;
      std::string_view content;
      if (message.at_key("content").get_string().get(content) || content.empty()) continue;
      std::string_view role_view;
      std::string role = message.at_key("role").get_string().get(role_view) ? "unknown" : std::string(role_view);
      std::string first_prefix = role + ": ";
      if (aborted(abort_)) return false;
      lower_into(lowered_, content);
      lower_into(lowered_prefix_, first_prefix);
      const std::string& q = request_.query;
      bool possible = all || contains(lowered_, q) || overlaps_prefix(lowered_prefix_, q) ||
                      overlaps_prefix(CONTINUATION, q);
      if (!possible) {
        number += static_cast<long long>(text::split_lines(content).size());
        continue;
      }
      std::vector<std::string_view> lines = text::split_lines(content);
      std::vector<std::string_view> low = text::split_lines(lowered_);
      // Lower-casing keeps every line boundary, so the lines pair up; should
      // they not, each line is lower-cased on its own.
      bool paired = low.size() == lines.size();
      for (size_t i = 0; i < lines.size(); ++i) {
        if (aborted(abort_)) return false;
        ++number;
        std::string_view prefix = i == 0 ? std::string_view(first_prefix) : CONTINUATION;
        if (!all) {
          // Prefix and line are searched as one string, so "user: fix" can match across the point
          // where they meet.
          probe_.assign(i == 0 ? std::string_view(lowered_prefix_) : CONTINUATION);
          if (paired)
            probe_ += low[i];
          else
            lower_into(probe_, std::string(prefix) + std::string(lines[i]));
          if (!contains(probe_, q)) continue;
        }
        // The visitor gets the line in its original case; the lower-cased copy serves only the
        // comparison.
        visit(number, prefix, lines[i]);
      }
    }
    return true;
  }

 private:
  const Request& request_;
  const AbortFlag* abort_;
  // Scratch buffers kept between calls to save allocations. Both methods overwrite them, so one
  // walker must not be used by two threads or from inside its own visitor.
  std::string lowered_, lowered_prefix_, probe_;
};

std::string join_result(const Result& r) {
  return "Session: " + r.name + " (" + r.id + ")\nLines " + std::to_string(r.first) + "-" + std::to_string(r.last) +
         ":\n" + r.text + "\n";
}

Json parameters() {
  return Json::parse(R"json({
    "type": "object",
    "properties": {
      "query": {"type": "string", "description": "Text to search for (case-insensitive)."},
      "session_id": {"type": "string", "description": "Session ID to limit the search (optional)."},
      "start_line": {"type": "integer", "description": "Start line number (1-indexed) of the context to return (optional)."},
      "end_line": {"type": "integer", "description": "End line number (inclusive) of the context to return (optional)."},
      "max_results": {"type": "integer", "description": "Maximum number of results to return (default 5)."}
    },
    "required": ["query"],
    "additionalProperties": false
  })json");
}

// The default of 5 is written out here and in the schema, so both texts must change along with
// MEMORY_DEFAULT_MAX_RESULTS.
constexpr const char* DESCRIPTION =
    "Search previous Zelkor sessions for relevant context. It brings back decisions, patterns, solutions and code "
    "from earlier conversations.\n"
    "\n"
    "Consider calling it at the start of a task that resembles earlier work, before searching files or running "
    "commands. Use two or three short keyword queries taken from the user's request: file names, symbols, error "
    "messages, topic words.\n"
    "\n"
    "It is optional: skip it for trivial or conversational requests, and when the conversation already holds the "
    "context. When nothing is found, try one or two synonyms, then carry on normally.\n"
    "\n"
    "Parameters:\n"
    "- query: text to search for (case-insensitive, required)\n"
    "- session_id: limit the search to one session\n"
    "- start_line, end_line: a 1-indexed line range of the session to return\n"
    "- max_results: most results to return (default 5)";

}  // namespace

ToolResult detail::_memory_execute(const Json& args, const ToolContext& context) {
  const AbortFlag* abort = context.abort;
  Request request;
  request.raw_query = string_arg(args, "query").value_or("");
  if (request.raw_query.empty()) return ToolResult::error("Error: query is required");
  request.start_line = int_arg(args, "start_line");
  request.end_line = int_arg(args, "end_line");
  if (request.start_line && *request.start_line < 1) return ToolResult::error("Error: start_line must be >= 1");
  if (request.end_line && *request.end_line < 1) return ToolResult::error("Error: end_line must be >= 1");
  if (request.start_line && request.end_line && *request.start_line > *request.end_line)
    return ToolResult::error("Error: start_line must be <= end_line");
  request.ranged = request.start_line || request.end_line;
  request.session_id = string_arg(args, "session_id").value_or("");
  std::optional<long long> max_results = MEMORY_DEFAULT_MAX_RESULTS;
  // An absent key keeps the default, while a key for which int_arg yields no value leaves the
  // results uncut.
  if (auto it = args.find("max_results"); it != args.end()) max_results = int_arg(args, "max_results");
  lower_into(request.query, request.raw_query);

  std::vector<Result> results;
  // A named session must be a plain id: anything else names no file here.
  bool usable = request.session_id.empty() || store::is_valid_session_id(request.session_id);
  if (context.sessions_dir.empty()) return ToolResult::error("Error: session storage is not available");
  std::vector<fs::path> files =
      usable ? candidates(context.sessions_dir, request.session_id) : std::vector<fs::path>{};
  // Shared by all files to reuse its memory. Each parse invalidates the elements and views of the
  // previous one, so whatever outlives a round of the loop is copied into strings.
  simdjson::dom::parser parser;
  LineWalker walker(request, abort);
  for (const fs::path& path : files) {
    if (aborted(abort)) return ToolResult::interrupted();
    element root;
    try {
      root = store::json_io::parse_file(parser, path);
    } catch (const std::exception&) {
      continue;  // unreadable or caught half-written
    }
    simdjson::dom::object object;
    if (root.get_object().get(object)) continue;
    std::string_view stored_id;
    bool has_id = !object.at_key("id").get_string().get(stored_id);
    // The file name already matched; the id stored inside must agree too.
    if (!request.session_id.empty() && (!has_id || stored_id != request.session_id)) continue;
    SessionText session;
    session.id = has_id && !stored_id.empty() ? std::string(stored_id) : path.stem().string();
    std::string_view name;
    if (!object.at_key("name").get_string().get(name)) session.name = std::string(name);
    element messages;
    if (object.at_key("messages").get(messages)) continue;
    if (!walker.may_match(messages)) continue;

    if (!request.ranged) {
      bool finished = walker.walk(messages, false, [&](long long n, std::string_view prefix, std::string_view line) {
        Result r{session.id, session.name, n, n, std::string(prefix)};
        r.text += line;
        results.push_back(std::move(r));
      });
      if (!finished) return ToolResult::interrupted();
      continue;
    }
    // A range takes two walks: the first finds whether the session matches at all, on any line,
    // inside the range or not; the second visits every line and cuts the range out.
    bool matched = false;
    if (!walker.walk(messages, false, [&](long long, std::string_view, std::string_view) { matched = true; }))
      return ToolResult::interrupted();
    if (!matched) continue;
    long long first = request.start_line.value_or(1);
    long long total = 0;
    std::string text;
    bool any = false;
    if (!walker.walk(messages, true, [&](long long n, std::string_view prefix, std::string_view line) {
          // Set before the range test, so it ends as the session's line count; an end_line of 500
          // in a session of 120 lines is then reported as 120.
          total = n;
          if (n < first || (request.end_line && n > *request.end_line)) return;
          if (any) text += '\n';
          any = true;
          text += prefix;
          text += line;
        }))
      return ToolResult::interrupted();
    long long last = request.end_line ? std::min(*request.end_line, total) : total;
    results.push_back(Result{session.id, session.name, first, last, std::move(text)});
  }

  // Order is by session id, then line, which replaces the newest-first order of the files. The cut
  // below works on this order.
  std::stable_sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
    if (a.id != b.id) return a.id < b.id;
    return a.first < b.first;
  });
  if (max_results) {
    // A count keeps the first ones; a negative count drops that many from the end.
    long long n = *max_results;
    long long size = static_cast<long long>(results.size());
    // With 12 results, 5 keeps the first 5, -2 keeps 10, and -20 gives 0 rather than a negative
    // size.
    long long keep = n >= 0 ? std::min(n, size) : std::max(0LL, size + n);
    results.resize(static_cast<size_t>(keep));
  }
  ToolStatus status;
  status.matches = static_cast<long long>(results.size());
  if (results.empty()) return {"No matches found for query: " + text::quoted_form(request.raw_query), status};
  std::string out;
  for (size_t i = 0; i < results.size(); ++i) {
    if (i) out += "\n---\n";
    out += join_result(results[i]);
  }
  return {std::move(out), std::move(status)};
}

void register_memory_tool(ToolTable& table) {
  table.register_tool("memory", DESCRIPTION, parameters(), detail::_memory_execute, true);
}

}  // namespace zelkor::tools

/*
 * Finds the Markdown prompts of a project and of the user and turns a typed "/name args" into one
 * of them. A scan empties the list, walks the project's folder and then the user's, and passes
 * each ".md" file through the cache or the parser; sorting and the marking of hidden entries work
 * on the finished list. Matching looks only at the last scan's result, so a scan comes first, and
 * the pointer a match holds is good only until the next one. Expansion works on a body alone and
 * needs no catalog.
 */
#include "agents/custom_commands.h"

#include <algorithm>
#include <set>

#include "core/debuglog.h"
#include "text/lines.h"
#include "text/utf8_scan.h"

namespace zelkor::agents {
namespace fs = std::filesystem;

namespace {

// A folder tree deeper than this, or with more files, is not walked further:
// a command folder holds a handful of prompts, not a source tree.
constexpr int MAX_DEPTH = 8;
// Counted over both folders of one scan, the project's first.
constexpr size_t MAX_FILES = 1000;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string unquote(std::string_view v) {
  // The length test keeps a lone quote from being its own partner; marks that differ, as in
  // "plan', stay in the value.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

// Rounds up, so a file one byte over the limit (262145 bytes) shows as 257 KiB and not as the
// limit itself.
std::string kib(size_t bytes) { return std::to_string((bytes + 1023) / 1024); }

}  // namespace

bool CustomCommand::takes_arguments() const {
  for (size_t at = body.find('$'); at != std::string::npos; at = body.find('$', at + 1)) {
    // The same two tests as in expand_command; they must stay in step, or a command would take
    // arguments that it never places.
    std::string_view rest = std::string_view(body).substr(at + 1);
    if (rest.starts_with("ARGUMENTS") || (!rest.empty() && rest[0] >= '1' && rest[0] <= '9')) return true;
  }
  return false;
}

std::string CustomCommand::summary() const {
  if (!description.empty()) return description;
  std::string_view b = text::strip(body);
  return std::string(text::rstrip(b.substr(0, b.find('\n'))));
}

bool valid_command_word(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

fs::path user_commands_dir() { return user_config_dir() / "commands"; }

void parse_command_file(std::string_view text, CustomCommand& command) {
  command.description.clear();
  command.mode.clear();
  std::string_view body = text;
  // The front matter: a first line "---", then "key: value" lines up to the
  // next "---". Without the closing line the whole file is the body.
  auto line_at = [&](size_t pos, size_t* next) {
    size_t nl = text.find('\n', pos);
    *next = nl == std::string_view::npos ? text.size() : nl + 1;
    // Trimming also drops the '\r' of a CRLF line end, so "---\r" still counts as a fence.
    return trim_ascii(text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos));
  };
  size_t next = 0;
  if (line_at(0, &next) == "---") {
    // Held back until the closing line turns up: without one these lines belong to the body and
    // must not set a description or mode.
    std::vector<std::string_view> lines;
    bool closed = false;
    size_t pos = next;
    while (pos < text.size()) {
      std::string_view line = line_at(pos, &next);
      pos = next;
      if (line == "---") {
        closed = true;
        break;
      }
      lines.push_back(line);
    }
    if (closed) {
      body = text.substr(pos);
      for (std::string_view line : lines) {
        // Only the first colon splits, so "description: Fix: typos" keeps "Fix: typos" as its
        // value.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = text::ascii_lower(trim_ascii(line.substr(0, colon)));
        std::string value = unquote(trim_ascii(line.substr(colon + 1)));
        if (key == "description") {
          command.description = value;
        } else if (key == "mode") {
          std::string mode = text::ascii_lower(value);
          if (mode == "build" || mode == "plan" || mode == "chat")
            command.mode = mode;
          else
            command.error = "unknown mode '" + value + "' in its front matter (build, plan or chat)";
        }
      }
    }
  }
  command.body = std::string(text::strip(body));
}

std::vector<std::string> split_shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: a '' b gives three words, the middle one
  // empty, which a test of word.empty() would lose.
  bool in_word = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\' && i + 1 < s.size()) {
      word += s[++i];
    } else if (c == '\'' && s.find('\'', i + 1) != std::string_view::npos) {
      size_t end = s.find('\'', i + 1);
      word.append(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      // The closing quote: the next one that no backslash escapes.
      size_t end = i + 1;
      while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
      // Skipping two characters at a backslash can step past the end, hence >= and not ==.
      if (end >= s.size()) {
        word += c;  // no partner: an ordinary character
        continue;
      }
      for (size_t k = i + 1; k < end; ++k) {
        // A backslash goes only before the four characters listed; before others it is kept, so
        // "a\"b\n" in quotes gives a"b\n with its last backslash.
        if (s[k] == '\\' && k + 1 < end && std::string_view("\"\\$`").find(s[k + 1]) != std::string_view::npos)
          ++k;
        word += s[k];
      }
      i = end;
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string expand_command(const std::string& body, std::string_view args_in) {
  std::string args(text::strip(args_in));
  std::vector<std::string> words;
  bool words_split = false;
  std::string out;
  bool placed = false;
  size_t from = 0;
  // The search runs over the body and never over the result, so a "$1" inside the user's arguments
  // is inserted as plain text. With the arguments bug "a b.c", the body "Fix $1 in $2" becomes
  // "Fix bug in a b.c"; "$12" is the first word followed by a 2.
  for (size_t at = body.find('$'); at != std::string::npos; at = body.find('$', at + 1)) {
    std::string_view rest = std::string_view(body).substr(at + 1);
    if (rest.starts_with("ARGUMENTS")) {
      out.append(body, from, at - from);
      out += args;
      from = at + 1 + 9;
      placed = true;
    } else if (!rest.empty() && rest[0] >= '1' && rest[0] <= '9') {
      if (!words_split) {
        words = split_shell_words(args);
        words_split = true;
      }
      out.append(body, from, at - from);
      size_t n = static_cast<size_t>(rest[0] - '1');
      if (n < words.size()) out += words[n];
      from = at + 2;
      placed = true;
    }
  }
  // The rest after the last placeholder; without one, `from` is still 0 and this copies the whole
  // body.
  out.append(body, from, std::string::npos);
  if (!placed && !args.empty()) out = out.empty() ? args : out + "\n\n" + args;
  return out;
}

// --- the catalog -------------------------------------------------------------

void CommandCatalog::add(const fs::path& file, std::string name, bool global) {
  if (files_seen_ >= MAX_FILES) return;
  ++files_seen_;
  FileProbe probe = probe_file(file);
  if (probe.kind == FileProbe::MISSING) return;
  // Only project files are held to the project; the user's own links may lead anywhere.
  if (probe.link && probe.kind == FileProbe::REGULAR && !global && !resolves_inside(file, project_)) {
    probe.kind = FileProbe::OTHER;
    probe.reason = LINK_OUT_OF_PROJECT;
  }
  // As for the instructions: a file that was read stays as read while its
  // size, time and inode do; one that failed is tried again after any change.
  auto it = cache_.find(file.native());
  if (it != cache_.end() && it->second.stamp == probe.stamp && it->second.command.name == name &&
      (it->second.read || it->second.ctime_ns == probe.ctime_ns)) {
    commands_.push_back(it->second.command);
    return;
  }
  Cached entry;
  entry.stamp = probe.stamp;
  entry.ctime_ns = probe.ctime_ns;
  CustomCommand& c = entry.command;
  c.name = std::move(name);
  c.file = file;
  c.global = global;
  if (probe.kind != FileProbe::REGULAR) {
    c.error = "cannot read " + file.string() + ": " + probe.reason;
  } else {
    FileRead r = read_regular_file(file, COMMAND_FILE_LIMIT);
    if (!r.ok) {
      c.error = "cannot read " + file.string() + ": " + r.reason;
    } else if (r.bytes.size() > COMMAND_FILE_LIMIT) {
      // The larger of the two sizes, so the message never names less than was actually read.
      c.error = file.string() + " is " + kib(std::max<size_t>(r.size, r.bytes.size())) +
                " KiB; command files are limited to " + kib(COMMAND_FILE_LIMIT) + " KiB";
    } else {
      entry.read = true;
      // The stamp that came with the read replaces the probe's, so the cache describes the bytes
      // it holds even if the file changed in between.
      entry.stamp = r.stamp;
      parse_command_file(prompt_text(r.bytes), c);
    }
  }
  // Reached only on a cache miss, so a broken file that stays unchanged is not logged again at
  // each scan.
  if (!c.error.empty()) log("commands: /" + c.name + ": " + c.error);
  // The copy comes before the move below, because `c` refers into `entry`.
  commands_.push_back(c);
  cache_[file.native()] = std::move(entry);
}

void CommandCatalog::walk(const fs::path& dir, const std::string& prefix, bool global, int depth) {
  if (depth > MAX_DEPTH) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // Directory order is unspecified; sorting first makes it predictable which files are still taken
  // when MAX_FILES is reached.
  std::vector<fs::directory_entry> entries;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    const fs::path& p = e.path();
    std::string file = p.filename().string();
    std::error_code kind_ec;
    // Folders are walked only when they are folders themselves: a link to a
    // folder could lead back up the tree.
    if (e.symlink_status(kind_ec).type() == fs::file_type::directory) {
      // The prefix grows with each folder: "git/commit.md" is walked with "git:" and added as
      // "git:commit".
      if (valid_command_word(file)) walk(p, prefix + file + ":", global, depth + 1);
      continue;
    }
    if (p.extension() != ".md") continue;
    std::string stem = p.stem().string();
    if (!valid_command_word(stem)) {
      log("commands: skipped " + p.string() + ": not a command name ([A-Za-z0-9_-]+)");
      continue;
    }
    add(p, prefix + stem, global);
  }
}

const std::vector<CustomCommand>& CommandCatalog::scan(const fs::path& cwd) {
  commands_.clear();
  files_seen_ = 0;
  std::optional<fs::path> root = find_project_root(cwd);
  // Set before the walk, since add() checks links against it.
  project_ = root ? *root : cwd;
  // The folder itself must not lead out of the project either (its
  // sub-folders are walked only when they are no links).
  const fs::path local = project_ / ".zelkor" / "commands";
  std::error_code ec;
  // A folder that does not exist goes on to walk(), which returns quietly, so a project without
  // commands logs nothing here.
  if (fs::exists(local, ec) && !resolves_inside(local, project_))
    log("commands: skipped " + local.string() + ": " + LINK_OUT_OF_PROJECT);
  else
    walk(local, "", false, 0);
  walk(user_commands_dir(), "", true, 0);
  std::stable_sort(commands_.begin(), commands_.end(), [](const CustomCommand& a, const CustomCommand& b) {
    if (a.name != b.name) return a.name < b.name;
    return !a.global && b.global;
  });
  std::set<std::string> project_names;
  for (const auto& c : commands_)
    if (!c.global) project_names.insert(c.name);
  // Marks go on the list's copies, not on the cached commands, so each scan works them out afresh.
  // A built-in is tested first and hides project and global commands alike.
  for (auto& c : commands_) {
    if (builtin_)
      if (std::optional<std::string> b = builtin_(c.name)) {
        c.hidden_by = "/" + *b;
        continue;
      }
    if (c.global && project_names.count(c.name)) c.hidden_by = "the project's /" + c.name;
  }
  // Files that are gone are forgotten.
  std::set<std::string, std::less<>> live;
  // Entries not listed by this scan go too, so changing to another project drops the former one's
  // files from the cache.
  for (const auto& c : commands_) live.insert(c.file.native());
  std::erase_if(cache_, [&](const auto& kv) { return !live.count(kv.first); });
  return commands_;
}

const std::vector<CustomCommand>& CommandCatalog::scan() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) {
    commands_.clear();
    return commands_;
  }
  return scan(cwd);
}

const CustomCommand* CommandCatalog::find(std::string_view name) const {
  // A command with an error is still found; the caller has to look at `error` before running it.
  for (const auto& c : commands_)
    if (c.name == name && c.hidden_by.empty()) return &c;
  return nullptr;
}

std::optional<CommandCall> match_custom_command(const CommandCatalog& catalog, std::string_view text) {
  std::string_view t = text::strip(text);
  if (!t.starts_with('/')) return std::nullopt;
  size_t cut = text::find_space(t, 0);
  std::string_view word = t.substr(0, cut);
  while (word.starts_with('/')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  const CustomCommand* command = catalog.find(word);
  if (!command) return std::nullopt;
  CommandCall call;
  call.command = command;
  // `cut` serves as a start here, so it must not exceed t.size(); a call without arguments leaves
  // an empty string.
  call.arguments = std::string(text::strip(t.substr(cut)));
  call.display = "/" + command->name + (call.arguments.empty() ? "" : " " + call.arguments);
  return call;
}

}  // namespace zelkor::agents

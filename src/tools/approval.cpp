/*
 * Decides whether a tool call must wait for the user, which rule would let it through, and what
 * the user is shown about it. The tool's name picks the branch throughout: bash is judged by its
 * command's leading words, the file tools and apply_patch by paths, webfetch by host, and other
 * tools by name alone. rule_for_call makes a rule from a call and rule_matches tests a rule
 * against a call; both read the call through the same helpers, so a change to one of these shifts
 * both sides together. approval_view builds the dialog's text and uses rule_for_call to word the
 * offer to remember. ApprovalStore holds no rules in memory: its methods read the JSON file
 * afresh, and add and remove rewrite it when something changed.
 */
#include "tools/approval.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/atomic_file.h"
#include "core/debuglog.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "text/lines.h"
#include "tools/arg_read.h"
#include "tools/file_ops.h"

namespace zelkor::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// tool_needs_approval tests this list first, so a name in it asks whatever its record says about
// being read-only.
constexpr std::array ASKING_TOOLS{"bash"sv, "write"sv, "edit"sv, "apply_patch"sv, "webfetch"sv};
// Tools whose subject is one path taken from an argument. apply_patch is kept apart because its
// paths stand inside the patch text and there may be several.
constexpr std::array FILE_TOOLS{"write"sv, "edit"sv};

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_builtin(std::string_view name) {
  for (const char* t : TOOL_ORDER)
    if (name == t) return true;
  return false;
}

// An absent or null argument reads as empty text, so callers test for emptiness alone. A value of
// another type comes back in its text form, since string_arg converts it.
std::string arg_text(const Json& args, std::string_view key) { return string_arg(args, key).value_or(""); }

// The command's words as the shell would first split them: blanks separate,
// quotes are kept with their word. Good enough to compare leading words.
std::vector<std::string> words_of(std::string_view command) {
  std::vector<std::string> words;
  std::string cur;
  char quote = 0;
  // A blank inside quotes does not end a word: git commit -m "a b" gives four words, the last one
  // with its quotes. A quote left open runs to the end of the command, and the push after the loop
  // keeps that last word.
  for (char c : command) {
    if (quote) {
      cur += c;
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
      cur += c;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      // Runs of blanks add no empty words, so "git   status" and "git status" split alike. The
      // clear() that follows puts the moved-from string back into a known state.
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Makes a path absolute and folds "." and ".." by its text alone, so the file need not exist.
// Paths compared by is_under go through here first, which gives both sides the same form.
fs::path absolute_in(const fs::path& cwd, std::string_view path) {
  fs::path p(path);
  if (!path.empty() && path[0] == '~') {
    // For "~/x" the substr(2) drops the slash as well: joining "/x" to the home folder would
    // replace it, since an absolute right side wins. A lone "~" gives the home folder. Without
    // HOME the "~" stays as an ordinary name below cwd.
    if (const char* home = std::getenv("HOME")) p = fs::path(home) / std::string(path.substr(path.size() > 1 ? 2 : 1));
  }
  if (p.is_relative()) p = cwd / p;
  return p.lexically_normal();
}

// True for the folder itself and for what lies below it. The character after the common part must
// be a slash, so "/a/bc" is not under "/a/b".
bool is_under(const fs::path& path, const fs::path& folder) {
  fs::path f = folder.lexically_normal();
  std::string fs_ = f.string();
  std::string ps = path.lexically_normal().string();
  if (fs_.size() > 1 && fs_.back() == '/') fs_.pop_back();
  if (ps == fs_) return true;
  // The root needs its own case: in "/etc" the character after the leading "/" is "e", so the
  // slash test below would fail.
  if (fs_ == "/") return true;
  return ps.size() > fs_.size() && ps.compare(0, fs_.size(), fs_) == 0 && ps[fs_.size()] == '/';
}

// The target of a redirection starting at `i` (after the operator), up to
// the next blank or operator; quotes are dropped.
std::string redirect_target(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  std::string out;
  char quote = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        out += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    // Leaves `i` on the character that ended the target, so the caller can go on from there and
    // still see an operator. For > "a b.txt"; ls the target is a b.txt, and `i` stands on the
    // semicolon.
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>') break;
    out += c;
  }
  return out;
}

// Tries three spellings of the path argument in turn, and the first that is not empty wins. An
// empty result means the call names no path, which callers must test before they compare.
std::string file_subject(std::string_view tool, const Json& args, const fs::path& cwd) {
  std::string path = arg_text(args, "filePath");
  if (path.empty()) path = arg_text(args, "file_path");
  if (path.empty()) path = arg_text(args, "path");
  (void)tool;
  if (path.empty()) return {};
  return absolute_in(cwd, path).string();
}

// The paths an apply_patch text names ("*** Add File: p", "*** Update File:
// p", "*** Delete File: p", "*** Move to: p").
std::vector<std::string> patch_paths(std::string_view patch) {
  static constexpr std::array MARKS{"*** Add File: "sv, "*** Update File: "sv, "*** Delete File: "sv,
                                    "*** Move to: "sv};
  std::vector<std::string> out;
  // Paths come out in patch order and repeats are kept. An update with a move gives two entries,
  // the old path and the new one, so both have to pass rule_matches.
  for (std::string_view line : text::split_lines(patch)) {
    for (std::string_view m : MARKS)
      if (line.starts_with(m)) out.emplace_back(text::strip(line.substr(m.size())));
  }
  return out;
}

std::string patch_text(const Json& args) {
  std::string p = arg_text(args, "patchText");
  if (p.empty()) p = arg_text(args, "patch");
  return p;
}

}  // namespace

std::optional<ApprovalMode> approval_mode_from_name(std::string_view name) {
  if (name == "auto") return ApprovalMode::automatic;
  if (name == "ask") return ApprovalMode::ask;
  return std::nullopt;
}

// The reverse of approval_mode_from_name. The result points to a string literal, so it stays valid
// and must not be freed.
const char* approval_mode_name(ApprovalMode mode) { return mode == ApprovalMode::ask ? "ask" : "auto"; }

bool tool_needs_approval(std::string_view canonical_name, const ToolRecord* record) {
  if (is_one_of(canonical_name, ASKING_TOOLS)) return true;
  // A built-in tool that is not in ASKING_TOOLS runs without asking, and its record is not looked
  // at. The record counts for other names alone, and a null one means asking.
  if (is_builtin(canonical_name)) return false;
  return !(record && record->read_only);
}

std::optional<ApprovalRule> parse_allow_rule(std::string_view text) {
  // The first colon splits the text, so a subject may hold further colons. "bash: git status"
  // gives bash and "git status"; "bash:" gives an empty subject, the same rule as plain "bash".
  // The tool's name is not checked against the known tools.
  size_t colon = text.find(':');
  std::string tool(text::strip(text.substr(0, colon)));
  if (tool.empty()) return std::nullopt;
  ApprovalRule rule{tool, {}};
  if (colon != std::string_view::npos) rule.subject = std::string(text::strip(text.substr(colon + 1)));
  return rule;
}

std::string rule_label(const ApprovalRule& rule) {
  if (rule.subject.empty()) return rule.tool;
  // The bytes are an ellipsis in UTF-8. It tells the reader that the words are the beginning of a
  // command and that anything may follow them.
  if (rule.tool == "bash") return rule.tool + ": " + rule.subject + " \xE2\x80\xA6";
  return rule.tool + ": " + rule.subject;
}

std::string url_host(std::string_view url) {
  std::string lower = text::ascii_lower(url);
  size_t start;
  if (lower.starts_with("http://"))
    start = 7;
  else if (lower.starts_with("https://"))
    start = 8;
  else
    return {};
  // The authority ends at the first "/", "?" or "#". For an https URL with me@Host:8080/x after
  // the scheme, this leaves "me@host:8080", then "host:8080" after the last "@", then "host".
  size_t end = lower.find_first_of("/?#", start);
  std::string auth = lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  // An IPv6 address is cut at its bracket before the search for a port, because it contains colons
  // itself: "[::1]:80" gives "[::1]". Without a closing bracket there is no host.
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    return close == std::string::npos ? std::string() : auth.substr(0, close + 1);
  }
  if (size_t colon = auth.find(':'); colon != std::string::npos) auth = auth.substr(0, colon);
  return auth;
}

// Walks the command once, tracking the open quote, and returns true at the first sign of a second
// command or of a write outside project_root. The order of the tests carries the shell's quoting
// rules: single quotes hide everything, double quotes hide operators but not substitutions, and a
// backslash outside single quotes hides the next character.
bool chains_commands(std::string_view s, const fs::path& cwd, const fs::path& project_root) {
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      continue;
    }
    if (c == '\\' && i + 1 < s.size()) {
      ++i;
      continue;
    }
    // Inside double quotes the shell still runs `…` and $(…).
    if (c == '`') return true;
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '(') return true;
    if (quote == '"') {
      if (c == '"') quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c == ';' || c == '|' || c == '&' || c == '\n') {
      // "2>&1" and "&>" are redirections, not a second command.
      if (c == '&' && i > 0 && s[i - 1] == '>') continue;
      if (c == '&' && i + 1 < s.size() && s[i + 1] == '>') continue;
      return true;
    }
    if (c == '>') {
      if (i + 1 < s.size() && s[i + 1] == '(') return true;  // process substitution runs a command
      size_t j = i + 1;
      // ">>" and ">|" are one operator, so the second character must be skipped here; otherwise it
      // would end the target at once and leave it empty.
      if (j < s.size() && (s[j] == '>' || s[j] == '|')) ++j;
      if (j < s.size() && s[j] == '&') continue;  // ">&2": a descriptor
      std::string target = redirect_target(s, j);
      // The loop's own ++i then lands on the character that ended the target, so an operator there
      // is still judged. In "echo a > out.txt; ls" the next round sees the semicolon and returns
      // true.
      i = j == 0 ? i : j - 1;
      if (target.empty() || target == "/dev/null") continue;
      // A target the shell expands ("$HOME/x") may lie anywhere.
      if (target.find('$') != std::string::npos) return true;
      // A relative target starts from cwd but is measured against project_root: with cwd /p/src
      // and root /p, "> ../out" means /p/out and is inside.
      if (!is_under(absolute_in(cwd, target), project_root)) return true;
    }
    if (c == '<' && i + 1 < s.size() && s[i + 1] == '(') return true;  // process substitution
  }
  return false;
}

std::optional<ApprovalRule> rule_for_call(std::string_view tool, const Json& args, const fs::path& cwd) {
  ApprovalRule rule{std::string(tool), {}};
  if (tool == "bash") {
    std::string command = arg_text(args, "command");
    // There is no project root among the parameters, so cwd takes its place: a command that
    // redirects to a path outside cwd gets no rule to remember.
    if (chains_commands(command, cwd, cwd)) return std::nullopt;
    auto words = words_of(command);
    if (words.empty()) return std::nullopt;
    // "git commit -m x" is remembered as "git commit", and "ls" as "ls". An empty command has been
    // turned away above, because an empty subject would approve every bash call.
    rule.subject = words[0];
    if (words.size() > 1) rule.subject += " " + words[1];
    return rule;
  }
  if (is_one_of(tool, FILE_TOOLS)) {
    rule.subject = file_subject(tool, args, cwd);
    if (rule.subject.empty()) return std::nullopt;
    return rule;
  }
  if (tool == "apply_patch") {
    auto paths = patch_paths(patch_text(args));
    // A rule holds one subject, so a patch that names several paths, or none, cannot be
    // remembered.
    if (paths.size() != 1) return std::nullopt;
    rule.subject = absolute_in(cwd, paths[0]).string();
    return rule;
  }
  if (tool == "webfetch") {
    rule.subject = url_host(arg_text(args, "url"));
    if (rule.subject.empty()) return std::nullopt;
    return rule;
  }
  // Any other tool keeps an empty subject, which rule_matches takes as approval for every call of
  // that tool.
  return rule;
}

bool rule_matches(const ApprovalRule& rule, std::string_view tool, const Json& args, const fs::path& cwd,
                  const fs::path& project_root) {
  if (rule.tool != tool) return false;
  if (tool == "bash") {
    // A rule without a prefix ("--allow bash") is the user's word for every
    // command; a prefix says nothing about what a chain runs after it.
    if (rule.subject.empty()) return true;
    std::string command = arg_text(args, "command");
    if (chains_commands(command, cwd, project_root)) return false;
    // Whole words are compared, not characters: the rule "git st" does not match "git status",
    // while "git status" matches "git status -s".
    auto want = words_of(rule.subject);
    auto have = words_of(command);
    // std::equal reads as many words from `have` as `want` holds, so a command shorter than the
    // rule must be turned away first.
    if (want.size() > have.size()) return false;
    return std::equal(want.begin(), want.end(), have.begin());
  }
  if (rule.subject.empty()) return true;
  if (is_one_of(tool, FILE_TOOLS)) {
    std::string path = file_subject(tool, args, cwd);
    // A relative subject, as in "edit: src", is resolved against the cwd of this call, so the same
    // rule may mean another folder when cwd changes.
    return !path.empty() && is_under(path, absolute_in(cwd, rule.subject));
  }
  if (tool == "apply_patch") {
    auto paths = patch_paths(patch_text(args));
    // Without this test a patch in which no path was found would pass the loop below unchecked and
    // count as approved.
    if (paths.empty()) return false;
    for (const auto& p : paths)
      if (!is_under(absolute_in(cwd, p), absolute_in(cwd, rule.subject))) return false;
    return true;
  }
  // url_host gives lower case, so the rule's subject is lowered to match. The hosts must be equal,
  // and a subdomain is a different host. A URL without a host gives empty text, which cannot equal
  // the subject, known here not to be empty.
  if (tool == "webfetch") return url_host(arg_text(args, "url")) == text::ascii_lower(rule.subject);
  // Other tools have no subject to compare, so a rule that names one matches none of their calls.
  return false;
}

std::string denial_text(std::string_view tool, std::string_view reason) {
  std::string out = "The user denied this " + std::string(tool) + " call.";
  if (!reason.empty()) out += " Reason: " + std::string(reason);
  return out;
}

// ---- store -------------------------------------------------------------------

namespace {

// Gives back an object in every case, so callers can search it at once. A missing file, one that
// does not parse, and one whose top level is not an object all read as empty; exceptions are
// logged and go no further.
Json read_store(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return Json::object();
  try {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    Json doc = Json::parse(ss.str());
    if (doc.is_object()) return doc;
  } catch (...) {
    log_exception("approvals_load");
  }
  return Json::object();
}

void write_store(const fs::path& file, const Json& doc) {
  // The folder may not exist before the first rule is saved. Mode 0600 lets the file's owner alone
  // read and write it.
  fs::create_directories(file.parent_path());
  write_file_atomic(file, json_text::dump_file(doc), 0600);
}

}  // namespace

// The text of the normalized root is the project's key in the file, so "/a/b/../c" and "/a/c"
// share their rules. Nothing is read or written here.
ApprovalStore::ApprovalStore(fs::path project_root, fs::path file)
    : root_(project_root.lexically_normal()), file_(file.empty() ? paths::data_dir() / "approvals.json" : file) {}

std::vector<ApprovalRule> ApprovalStore::rules() const {
  std::vector<ApprovalRule> out;
  Json doc = read_store(file_);
  auto projects = doc.find("projects");
  if (projects == doc.end() || !projects->is_object()) return out;
  auto list = projects->find(root_.string());
  if (list == projects->end() || !list->is_array()) return out;
  for (const Json& item : *list) {
    // Entries of an unexpected shape are passed over, so one odd entry does not hide the others.
    // An entry without a text subject becomes a rule for the whole tool.
    if (!item.is_object()) continue;
    auto tool = item.find("tool");
    if (tool == item.end() || !tool->is_string()) continue;
    ApprovalRule rule{tool->get<std::string>(), {}};
    if (auto s = item.find("subject"); s != item.end() && s->is_string()) rule.subject = s->get<std::string>();
    out.push_back(std::move(rule));
  }
  return out;
}

void ApprovalStore::add(const ApprovalRule& rule) {
  Json doc = read_store(file_);
  // operator[] creates a missing member as null, and the type tests turn it into an object or a
  // list. `projects` and `list` are references into `doc`, so the push below changes the document
  // that is saved.
  Json& projects = doc["projects"];
  if (!projects.is_object()) projects = Json::object();
  Json& list = projects[root_.string()];
  if (!list.is_array()) list = Json::array();
  // An equal rule ends the call before the write, so adding it again leaves the file as it was.
  for (const Json& item : list)
    if (item.is_object() && item.value("tool", "") == rule.tool && item.value("subject", "") == rule.subject) return;
  list.push_back(Json{{"tool", rule.tool}, {"subject", rule.subject}});
  write_store(file_, doc);
}

bool ApprovalStore::remove(const ApprovalRule& rule) {
  Json doc = read_store(file_);
  auto projects = doc.find("projects");
  if (projects == doc.end() || !projects->is_object()) return false;
  auto list = projects->find(root_.string());
  if (list == projects->end() || !list->is_array()) return false;
  auto before = list->size();
  // Copies over the entries that differ, so repeated copies of the rule go together. If the sizes
  // are equal nothing matched, and the file is not written.
  Json kept = Json::array();
  for (const Json& item : *list)
    if (!(item.is_object() && item.value("tool", "") == rule.tool && item.value("subject", "") == rule.subject))
      kept.push_back(item);
  if (kept.size() == before) return false;
  *list = std::move(kept);
  write_store(file_, doc);
  return true;
}

}  // namespace zelkor::tools

namespace zelkor::tools {
namespace {

// Up to `limit` lines of `text`, each behind `mark`; a line saying how many
// more there are when it is cut.
void add_lines(std::string& out, std::string_view text, char mark, size_t limit) {
  auto lines = text::split_lines(text);
  size_t n = 0;
  for (std::string_view line : lines) {
    // Reached only when another line follows the first `limit` ones: 45 lines with a limit of 40
    // show 40 and then "5 more lines", while exactly 40 show no such note.
    if (n == limit) {
      out += "\xE2\x80\xA6 " + std::to_string(lines.size() - limit) + " more lines\n";
      break;
    }
    out += mark;
    out += line;
    out += '\n';
    ++n;
  }
}

std::string timeout_text(const Json& args) {
  // The argument is in milliseconds, 120000 when absent and capped at 600000. The stream drops
  // needless zeros: 120000 shows as "120 s" and 90500 as "90.5 s". A timeout that cannot be read
  // as a number makes number_arg throw.
  double ms = number_arg(args, "timeout").value_or(120000);
  ms = std::min(ms, 600000.0);
  double s = ms / 1000;
  std::ostringstream os;
  os << s;
  return os.str() + " s";
}

}  // namespace

ApprovalView approval_view(std::string_view tool, const Json& args, const fs::path& cwd, std::string_view subagent) {
  ApprovalView v;
  v.title = "Allow " + std::string(tool) + (subagent.empty() ? "" : " (" + std::string(subagent) + ")") + "?";
  // When the call gives no rule, `always` stays empty, which tells the dialog that there is
  // nothing to remember.
  if (auto rule = rule_for_call(tool, args, cwd)) {
    if (tool == "bash")
      v.always = "`" + rule->subject + "` \xE2\x80\xA6";
    else if (tool == "webfetch")
      v.always = "this host (" + rule->subject + ")";
    else if (is_one_of(tool, FILE_TOOLS) || tool == "apply_patch")
      v.always = "this path";
    else
      v.always = "this tool";
  }
  if (tool == "bash") {
    std::string workdir = arg_text(args, "workdir");
    fs::path dir = workdir.empty() ? cwd : absolute_in(cwd, workdir);
    v.body = "$ " + arg_text(args, "command") + "\n\nin " + dir.string() + " \xC2\xB7 timeout " + timeout_text(args);
    return v;
  }
  if (tool == "webfetch") {
    v.body = "GET " + arg_text(args, "url");
    return v;
  }
  if (tool == "write" || tool == "edit" || tool == "apply_patch") {
    v.diff = true;
    std::vector<FileChange> changes;
    if (tool == "write") {
      if (auto c = detail::_write_change(args)) changes.push_back(std::move(*c));
    } else if (tool == "edit") {
      auto c = detail::_edit_change(args);
      // An edit whose result cannot be worked out returns early with an empty body. It does not
      // reach the fallback below, which serves write and apply_patch.
      if (!c) {
        v.ask = false;
        return v;
      }
      changes.push_back(std::move(*c));
    } else if (auto cs = detail::_apply_patch_changes(args)) {
      changes = std::move(*cs);
    }
    // Each diff ends with a newline, so the extra one between two changes leaves a blank line.
    for (const FileChange& c : changes) v.body += (v.body.empty() ? "" : "\n") + change_diff(c);
    // A patch (or a write) that cannot be worked out ahead still asks, with
    // what the model sent: the tool may manage what the preview could not.
    if (changes.empty()) v.body = tool == "write" ? "+++ " + file_subject(tool, args, cwd) + "\n" + arg_text(args, "content")
                                                  : patch_text(args);
    return v;
  }
  // A tool of a server: its name says "mcp__{server}__{tool}" or is the
  // tool alone; the arguments are shown as sent.
  std::string name(tool), server;
  if (name.starts_with("mcp__")) {
    // "mcp__files__read_all" leaves "files__read_all", which is cut at its first double underscore
    // into server "files" and tool "read_all". Without a second one the name is shown whole and no
    // server line appears.
    std::string rest = name.substr(5);
    size_t cut = rest.find("__");
    if (cut != std::string::npos) {
      server = rest.substr(0, cut);
      name = rest.substr(cut + 2);
    }
  }
  // The replace handler puts a replacement character where text is not valid UTF-8; the default
  // handler would throw, and the user would see no dialog.
  v.body = (server.empty() ? "" : "server: " + server + "\n") + "tool: " + name + "\narguments: " + args.dump(2, ' ', false, Json::error_handler_t::replace);
  return v;
}

}  // namespace zelkor::tools

namespace zelkor::tools {

std::string change_diff(const FileChange& change) {
  constexpr size_t CONTEXT = 3;
  const std::string& path = change.path;
  // A change without `after` is a deletion and one without `before` is a new file. With neither it
  // counts as a deletion with no lines.
  if (!change.after) {
    std::string out = "--- " + path + " (deleted)\n";
    add_lines(out, change.before.value_or(""), '-', NEW_FILE_PREVIEW_LINES);
    return out;
  }
  if (!change.before) {
    std::string out = "+++ " + path + " (new file)\n";
    add_lines(out, *change.after, '+', NEW_FILE_PREVIEW_LINES);
    return out;
  }
  auto a = text::split_lines(*change.before);
  auto b = text::split_lines(*change.after);
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  size_t suffix = 0;
  // The suffix may not reach into the prefix, or a line would count twice. From "x, x" to "x" the
  // prefix is 1, which leaves `b` no lines for a suffix, so exactly one "x" is shown as removed.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    ++suffix;
  std::string out = "--- " + path + "\n+++ " + path + "\n";
  if (prefix == a.size() && prefix == b.size()) return out + "(no change)\n";
  size_t from = prefix > CONTEXT ? prefix - CONTEXT : 0;
  size_t a_end = a.size() - suffix, b_end = b.size() - suffix;
  size_t a_to = std::min(a.size(), a_end + CONTEXT), b_to = std::min(b.size(), b_end + CONTEXT);
  out += "@@ -" + std::to_string(from + 1) + "," + std::to_string(a_to - from) + " +" + std::to_string(from + 1) + "," +
         std::to_string(b_to - from) + " @@\n";
  for (size_t i = from; i < prefix; ++i) out += " " + std::string(a[i]) + "\n";
  auto removed = std::vector<std::string_view>(a.begin() + static_cast<std::ptrdiff_t>(prefix), a.begin() + static_cast<std::ptrdiff_t>(a_end));
  auto added = std::vector<std::string_view>(b.begin() + static_cast<std::ptrdiff_t>(prefix), b.begin() + static_cast<std::ptrdiff_t>(b_end));
  // Removed and added lines are cut separately at NEW_FILE_PREVIEW_LINES, while the hunk header
  // keeps the full counts. 60 removed lines show 40 and a note of 20 more.
  auto emit = [&](const std::vector<std::string_view>& lines, char mark) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == NEW_FILE_PREVIEW_LINES) {
        out += "\xE2\x80\xA6 " + std::to_string(lines.size() - i) + " more lines\n";
        break;
      }
      out += mark;
      out += lines[i];
      out += '\n';
    }
  };
  emit(removed, '-');
  emit(added, '+');
  // The lines after the change belong to the common suffix, so taking them from `a` serves both
  // sides.
  for (size_t i = a_end; i < a_to; ++i) out += " " + std::string(a[i]) + "\n";
  return out;
}

}  // namespace zelkor::tools

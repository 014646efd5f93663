/*
 * Turns the arguments of a run into RunOptions by looking each option up in one table and calling
 * the function stored in its entry. That function checks the value and either stores it or returns
 * an error text, and the first error ends the parsing. The usage line and the help text are
 * generated from the same table, so its order and its null or empty fields shape both of them.
 */
#include "cli/run_options.h"

#include <algorithm>
#include <charconv>

namespace zelkor::cli {
namespace {

std::optional<std::string> set_format(RunOptions& o, const std::string& v) {
  if (v == "text")
    o.format = RunFormat::text;
  else if (v == "json")
    o.format = RunFormat::json;
  else if (v == "stream-json")
    o.format = RunFormat::stream_json;
  else
    return "invalid --format '" + v + "' (text, json or stream-json)";
  return std::nullopt;
}

std::optional<std::string> set_model(RunOptions& o, const std::string& v) {
  // A value of only spaces and tabs is refused too; any other value is stored untrimmed.
  if (v.empty() || v.find_first_not_of(" \t") == std::string::npos) return "--model requires a model name";
  o.model = v;
  return std::nullopt;
}

std::optional<std::string> set_mode(RunOptions& o, const std::string& v) {
  if (v != "build" && v != "plan" && v != "chat") return "invalid --mode '" + v + "' (build, plan or chat)";
  o.mode = v;
  return std::nullopt;
}

std::optional<std::string> set_max_rounds(RunOptions& o, const std::string& v) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character that is no digit, so "12x" yields 12 with the end
  // short of the string, and the comparison of ends refuses it. A number too large for int is
  // reported through ec. An empty string, a leading blank or a plus sign fails as well.
  if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 100)
    return "invalid --max-rounds '" + v + "' (a whole number from 1 to 100)";
  o.max_rounds = n;
  return std::nullopt;
}

std::optional<std::string> set_session(RunOptions& o, const std::string& v) {
  o.session_id = v;
  return std::nullopt;
}

// A switch: the parser hands over an empty string here, so the value is ignored.
std::optional<std::string> set_save(RunOptions& o, const std::string&) {
  o.save = true;
  return std::nullopt;
}

std::optional<std::string> set_checkpoint(RunOptions& o, const std::string&) {
  o.checkpoint = true;
  return std::nullopt;
}

std::optional<std::string> set_approval(RunOptions& o, const std::string& v) {
  if (v != "auto" && v != "ask") return "invalid --approval '" + v + "' (auto or ask)";
  o.approval = v;
  return std::nullopt;
}

std::optional<std::string> add_allow(RunOptions& o, const std::string& v) {
  // A leading colon means a prefix without a tool: ":git" is refused, "bash:git" is kept whole.
  // Rules add up when the option is repeated, whereas a repeated --model or --mode replaces the
  // earlier value.
  if (v.empty() || v[0] == ':' || v.find_first_not_of(" \t") == std::string::npos)
    return "--allow requires a tool name (TOOL or TOOL:PREFIX)";
  o.allow.push_back(v);
  return std::nullopt;
}

std::optional<std::string> set_directory(RunOptions& o, const std::string& v) {
  if (v.empty()) return "-C requires a directory";
  o.directory = v;
  return std::nullopt;
}

// The text after "Error: " for an option given without its value; "-s"
// keeps the words the command line has always used for it.
std::string missing_value(const RunOptionSpec& spec) {
  // The string_view makes this a comparison of characters; two plain const char* would be compared
  // by address.
  if (std::string_view(spec.name) == "--session") return "-s requires a session ID";
  return std::string(spec.name[0] ? spec.name : spec.short_name) + " requires a value";
}

}  // namespace

const std::vector<RunOptionSpec>& run_option_table() {
  // An option without a long name has "" there, not nullptr, because readers of the table look at
  // name[0]. A missing short name or value is nullptr and is tested before use.
  static const std::vector<RunOptionSpec> table = {
      {"--format", nullptr, "text|json|stream-json", "Output: the answer as text (default), one JSON object, or JSON Lines as it streams", set_format},
      {"--model", nullptr, "NAME", "The model for this run", set_model},
      {"--mode", nullptr, "build|plan|chat", "The tools offered: all (default), read-only, web only", set_mode},
      {"--max-rounds", nullptr, "N", "At most N model requests (1-100; default: no limit)", set_max_rounds},
      {"--session", "-s", "ID", "Continue the saved session ID and save the run into it", set_session},
      {"--save", nullptr, nullptr, "Save the run as a new session (its id on stderr, or in the JSON)", set_save},
      {"--checkpoint", nullptr, nullptr, "Snapshot the project first, so that 'zelkor undo' can restore what the run changed", set_checkpoint},
      {"--approval", nullptr, "auto|ask", "ask: calls that change something need approval, denied unless --allow covers them (default: the setting)", set_approval},
      {"--allow", nullptr, "TOOL[:PREFIX]", "Approve the calls of TOOL (bash: commands starting with PREFIX; repeatable)", add_allow},
      {"", "-C", "DIR", "Run in the directory DIR", set_directory},
  };
  return table;
}

std::string run_usage_line() {
  std::string line = "Usage: zelkor run";
  for (const auto& spec : run_option_table()) {
    line += " [";
    // The short name wins where there is one, so the session option appears as "[-s ID]".
    line += spec.short_name ? spec.short_name : spec.name;
    if (spec.value) line += std::string(" ") + spec.value;
    line += "]";
  }
  return line + " [--] [TEXT]";
}

std::string run_options_help() {
  // Two passes are needed, since the help column depends on the widest name. That is "  --format
  // text|json|stream-json" with 32 characters, so the descriptions start after 34.
  std::vector<std::string> names;
  size_t width = 0;
  for (const auto& spec : run_option_table()) {
    std::string n = "  ";
    if (spec.short_name) n += spec.short_name;
    if (spec.short_name && spec.name[0]) n += ", ";
    n += spec.name;
    if (spec.value) n += std::string(" ") + spec.value;
    width = std::max(width, n.size());
    names.push_back(std::move(n));
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    names[i].resize(width + 2, ' ');
    out += names[i] + run_option_table()[i].help + "\n";
  }
  return out;
}

// Options count only before TEXT: "--max-rounds 5 fix --save" sets the limit to 5 and leaves "fix"
// and "--save" as words.
RunArgs parse_run_args(const std::vector<std::string>& args) {
  RunArgs result;
  RunOptions& o = result.options;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Steps over the "--" itself, as break skips the loop's own increment and TEXT starts at i.
      ++i;
      break;
    }
    // A lone "-" and an empty argument are too short to be options and begin TEXT.
    if (a.size() < 2 || a[0] != '-') break;  // the first word of TEXT
    std::string name = a, value;
    bool inline_value = false;
    if (a.starts_with("--")) {
      // Only the first "=" splits, so "--model=a=b" gives the value "a=b". Short options are not
      // split: "-s=x" is looked up whole and is unknown.
      if (auto eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        inline_value = true;
      }
    }
    const RunOptionSpec* spec = nullptr;
    for (const auto& s : run_option_table())
      if ((s.name[0] && name == s.name) || (s.short_name && name == s.short_name)) spec = &s;
    if (!spec) {
      result.error = "unknown option '" + name + "'";
      return result;
    }
    if (!spec->value) {
      if (inline_value) {
        result.error = name + " takes no value";
        return result;
      }
    } else if (!inline_value) {
      if (i + 1 >= args.size()) {
        result.error = missing_value(*spec);
        return result;
      }
      value = args[++i];
    }
    if (auto error = spec->apply(o, value)) {
      result.error = *error;
      return result;
    }
  }
  o.words.assign(args.begin() + static_cast<long>(i), args.end());
  o.has_text = !o.words.empty();
  // Checked after the loop, because the two options may come in either order.
  if (!o.session_id.empty() && o.save) result.error = "-s and --save cannot be used together";
  return result;
}

}  // namespace zelkor::cli

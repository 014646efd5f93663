/*
 * Turns the program's arguments into one action and an exit status. main() first strips the log
 * flag and sets up debug logging, then takes a leading session option, and finally dispatches on
 * the first remaining word; with no word left it starts the terminal interface. Argument errors go
 * to stderr and end with a non-zero status before the command they belong to starts. The terminal
 * path loads the settings, runs the application and prints a resume hint once the application
 * object is gone, while the help path asks for the published version before it prints.
 */
#include "cli/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "build_config.h"
#include "core/debuglog.h"
#include "core/http.h"
#include "core/update_check.h"
#include "text/lines.h"
#include "cli/one_shot.h"
#include "cli/run_checkpoint.h"
#include "cli/run_input.h"
#include "cli/run_options.h"
#include "core/settings.h"
#include "store/session.h"
#include "tui/inline_output.h"
#include "tui/unicode.h"
#include "ui/app/app.h"
#include "ui/terminal_compat.h"
#include "ui/theme.h"
#include "web/web_command.h"

namespace zelkor::cli {
namespace {

constexpr const char* WEB_USAGE = "Usage: zelkor web [--port PORT] [--public-url URL]";

// Reads a decimal integer the forgiving way people type them: surrounding
// blanks, a sign, and single underscores between digits.
std::optional<long long> parse_int(const std::string& raw) {
  // Blanks are stripped from the ends only; one inside the number makes the loop below refuse it.
  std::string s(text::strip(raw));
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size()) return std::nullopt;
  long long v = 0;
  bool prev_digit = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // The test comes before the multiplication, so v is at most 2^53 here and v * 10 + 9 stays
      // near 9.0e16, far inside long long. Overlong input thus ends as nullopt and not as signed
      // overflow.
      if (v > (1LL << 53)) return std::nullopt;
      v = v * 10 + (c - '0');
      prev_digit = true;
    } else if (c == '_' && prev_digit && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      // An underscore adds nothing to v and needs a digit on both sides: "1_000" gives 1000, while
      // "_5", "5_" and "1__0" give nullopt.
      prev_digit = false;
    } else {
      return std::nullopt;
    }
  }
  return neg ? -v : v;
}

// The product name in six rows for the exit banner.
constexpr const char* BANNER_LOGO[] = {
    R"( ______ ______ _      _  __  ____   _____  )",
    R"(|___  /|  ____| |    | |/ / / __ \ |  __ \ )",
    R"(   / / | |__  | |    | ' / | |  | || |__) |)",
    R"(  / /  |  __| | |    |  <  | |  | ||  _  / )",
    R"( / /__ | |____| |____| . \ | |__| || | \ \ )",
    R"(/_____||______|______|_|\_\ \____/ |_|  \_\)",
};
constexpr const char* BANNER_ACCENT = "#9d7cd8";

// Prints the logo, the session id and the command that resumes it. cmd_tui() calls it only for a
// session that can be loaded again, so the printed command has something to open.
void _print_exit_banner(const std::string& session_id) {
  tui::InlineOutput out(ui::get_color_depth(), &ui::QUORVANE_DARK.get());
  tui::StyledLines lines;
  for (const char* row : BANNER_LOGO) lines.push_back({{row, tui::fg(BANNER_ACCENT)}});
  lines.emplace_back();
  // The id came from the command line or a session file: the canvas shows
  // its control characters as symbols.
  lines.push_back({{"Session: " + session_id, tui::fg(BANNER_ACCENT).bold()}});
  lines.push_back({{"Resume it with: zelkor -s " + session_id, {}}});
  lines.emplace_back();
  lines.push_back({{build::WEB_ADDRESS, {}}});
  lines.emplace_back();
  out.print(lines);
}

}  // namespace

// Turns a std::exception from Settings::load() into a message on stderr and nullopt, so a caller
// only has to stop. cmd_tui() then returns 1 before it builds the application.
std::optional<Settings> load_settings() {
  try {
    return Settings::load();
  } catch (const std::exception& e) {
    std::cerr << "Error: cannot write the settings file: " << e.what() << "\n";
    return std::nullopt;
  }
}

namespace {

int cmd_tui(const std::string& session_id) {
  std::optional<Settings> loaded = load_settings();
  if (!loaded) return 1;
  Settings settings = std::move(*loaded);
  tui::AppOptions options;
  options.color_depth = ui::get_color_depth();
  int code = 0;
  std::string saved_id;
  {
    // The enclosing block ends the application's lifetime before the banner is printed. The
    // session pointer comes from the application, which is why the id is copied into saved_id
    // while app still exists.
    ui::ZelkorApp app(std::move(settings), session_id, options);
    // SIGTERM and SIGHUP reach the application's on_signal on its loop: a
    // graceful exit with status 0.
    code = app.run();
    if (const store::Session* s = app.current_session()) saved_id = s->id;
  }
  // An empty id means there was no current session. The load proves that the store can open the
  // id, so no resume hint appears for a session that cannot be loaded.
  if (!saved_id.empty() && store::load(saved_id)) _print_exit_banner(saved_id);
  return code;
}

int cmd_help() {
  // The version check runs to its end before any help text is written, so the output waits for
  // that request.
  std::cout << help_text(detail::_check_for_update()) << std::flush;
  return 0;
}

}  // namespace

// Removes each argument that is exactly "--log", at whatever position, and keeps the order of the
// rest. The command parsers therefore never see the flag: {"web", "--log", "--port", "80"} becomes
// {"web", "--port", "80"} and true.
std::pair<std::vector<std::string>, bool> detail::_extract_log_flag(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  bool found = false;
  for (const auto& a : args) {
    if (a == "--log")
      found = true;
    else
      rest.push_back(a);
  }
  return {rest, found};
}

// Returns the published version only when it differs from VERSION. An equal version, an unreadable
// one and a failed request all give nullopt, so the caller cannot tell them apart; the last two
// leave a trace in the log.
std::optional<std::string> detail::_check_for_update() {
  try {
    auto [head, body] = http::fetch_text(updates::version_request(5.0));
    auto v = updates::remote_version(body);
    if (!v) {
      log("check_update: the version file does not hold a version", debuglog::Level::WARNING);
      return std::nullopt;
    }
    // This tests for difference, not order: an older published version is returned as well.
    if (*v != VERSION) return v;
  } catch (...) {
    // Catching everything keeps the help command working without a network.
    log_exception("check_update");
  }
  return std::nullopt;
}

std::string help_text(const std::optional<std::string>& latest) {
  std::string version_line = std::string("Version: v") + VERSION;
  // With VERSION "1.2.0" and latest "1.3.0" the line reads "Version: v1.2.0 (update available:
  // v1.3.0)".
  if (latest) version_line += " (update available: v" + *latest + ")";
  std::string t;
  t += "Zelkor \xE2\x80\x94 AI-powered coding assistant in your terminal\n";
  t += "\n";
  t += version_line + "\n";
  t += "\n";
  t += "Usage: zelkor [command]\n";
  t += "\n";
  t += "Commands:\n";
  t += "  (none)     Start the TUI (default)\n";
  t += "  web        Serve via web browser\n";
  t += "  run TEXT   Run a prompt and print the response\n";
  t += "  undo       Restore the files the last 'run --checkpoint' changed here\n";
  t += "  help       Show this help message\n";
  t += "\n";
  t += "Options:\n";
  t += "  -s ID      Resume the TUI in the session with the given ID\n";
  t += "\n";
  t += "Options for 'web':\n";
  // The default is spelled out here, while main() uses DEFAULT_WEB_PORT: change both together.
  t += "  --port PORT       Web server port (default: 10365)\n";
  t += "  --public-url URL  Public URL for websocket (e.g. http://192.168.1.50:10365)\n";
  t += "\n";
  t += "Options for 'run' (before TEXT; without TEXT the prompt is read from stdin):\n";
  t += run_options_help();
  t += "\n";
  t += "Options for 'undo':\n";
  t += "  --force  Restore even the files changed since the run\n";
  t += "\n";
  t += "Made by the Zelkor team\n";
  t += std::string("Web: ") + build::WEB_ADDRESS + "\n";
  t += "Contact: hello@zelkor.dev\n";
  t += "\n";
  return t;
}

int main(const std::vector<std::string>& argv, const std::vector<std::string>& raw_args) {
  auto [args, log_flag] = detail::_extract_log_flag(raw_args);
  const char* env_log = std::getenv("ZELKOR_LOG");
  bool enable = log_flag || (env_log && std::string(env_log) == "1");
  // Exporting the variable lets child processes inherit the logging choice, even when it came from
  // the flag.
  if (debuglog::setup(enable, argv)) setenv("ZELKOR_LOG", "1", 1);
  debuglog::install_terminate_hook();

  std::string session_id;
  // The session option counts only as the first argument left after the log flag is removed.
  if (!args.empty() && (args[0] == "-s" || args[0] == "--session")) {
    if (args.size() < 2) {
      std::cerr << "Error: -s requires a session ID\n";
      return 1;
    }
    session_id = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return cmd_tui(session_id);

  // This is a reference into args, so args must not be modified from here on.
  const std::string& cmd = args[0];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") return cmd_help();
  if (cmd == "web") {
    // Help is looked for before any option is checked, so "web --port -h" prints the help and
    // returns 0.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "-h" || args[i] == "--help") {
        std::cout << web::web_help_text();
        return 0;
      }
    }
    // The value after an option's first appearance; `missing` once one
    // stands last without its value (the message is written).
    bool missing = false;
    auto value_of = [&](std::string_view name) -> std::optional<std::string> {
      for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] != name) continue;
        if (i + 1 < args.size()) return args[i + 1];
        std::cerr << "Error: " << name << " requires a value\n" << WEB_USAGE << "\n";
        missing = true;
        return std::nullopt;
      }
      return std::nullopt;
    };
    long long port = DEFAULT_WEB_PORT;
    auto port_text = value_of("--port");
    // An absent option and one without its value both come back as nullopt; only this flag
    // separates them, so it is tested after each lookup.
    if (missing) return 1;
    if (port_text) {
      auto p = parse_int(*port_text);
      if (!p) {
        std::cerr << "Error: invalid port '" << *port_text << "'\n" << WEB_USAGE << "\n";
        return 1;
      }
      port = *p;
    }
    auto public_url = value_of("--public-url");
    if (missing) return 1;
    auto host = value_of("--host");
    if (missing) return 1;
    // Unknown options are refused rather than ignored: a mistyped --host
    // would otherwise serve a shell on every interface. A word counts as
    // known when it names an option or follows one (as its value).
    for (size_t i = 1; i < args.size(); ++i) {
      auto is_option = [&](size_t k) {
        return args[k] == "--port" || args[k] == "--public-url" || args[k] == "--host";
      };
      // At i = 1 the second test looks at the word "web" itself, which is no option. In "web
      // --port 80 --prot 90", "80" passes because it follows "--port", and "--prot" is refused
      // with status 2.
      if (is_option(i) || is_option(i - 1)) continue;
      std::cerr << "Error: unknown option '" << args[i] << "'\n" << WEB_USAGE << "\n";
      return 2;
    }
    return web::cmd_web(port, public_url.value_or(""), host.value_or(web::DEFAULT_HOST));
  }
  if (cmd == "run") {
    RunArgs parsed = parse_run_args(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!parsed.error.empty()) {
      std::cerr << "Error: " << tui::sanitize(parsed.error) << "\n" << run_usage_line() << "\n";
      return 2;
    }
    const RunOptions& options = parsed.options;
    // The change of directory comes before the prompt is read and the run starts, so relative
    // paths used from there on resolve against the new directory.
    if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) {
      std::cerr << "Error: cannot change to the directory '" << tui::sanitize(options.directory)
                << "': " << std::strerror(errno) << "\n"
                << run_usage_line() << "\n";
      return 2;
    }
    PromptInput input = read_prompt(options.words);
    // A usage status returns 1, whereas an error while getting the prompt returns 2, like a bad
    // option.
    if (input.status == PromptInput::Status::usage) {
      std::cerr << "Usage: zelkor run TEXT\n";
      return 1;
    }
    if (input.status == PromptInput::Status::error) {
      std::cerr << "Error: " << input.error << "\n" << run_usage_line() << "\n";
      return 2;
    }
    return cmd_run(options, std::move(input.prompt));
  }
  if (cmd == "undo") return cmd_undo(std::vector<std::string>(args.begin() + 1, args.end()));
  std::cerr << "Unknown command: " << cmd << "\nRun 'zelkor help' for usage.\n";
  return 1;
}

}  // namespace zelkor::cli

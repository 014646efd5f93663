// The pickers and dialogs, each opened from a key, their results listed.
//
//   zelkor_ui_gallery screens [SCREEN [PATH]]
//
//   SCREEN opens at the start: theme, model, provider, sessions, file, commands,
//   copy, help or question (PATH: the file picker's folder). Then:
//   t theme   m model   p provider   s sessions (of ZELKOR_DATA_DIR)   f file
//   /  commands   c copy   h help   q question   Ctrl+Q quit
#include <cstdio>
#include <string>
#include <vector>

#include "scenes.h"
#include "store/session.h"
#include "tui/app.h"
#include "tui/text.h"
#include "ui/commands/slash_commands.h"
#include "ui/screens/command_menu.h"
#include "ui/screens/copy_dialog.h"
#include "ui/screens/file_picker.h"
#include "ui/screens/help_dialog.h"
#include "ui/screens/list_pickers.h"
#include "ui/screens/provider_picker.h"
#include "ui/screens/question_dialog.h"
#include "ui/terminal_compat.h"
#include "ui/theme.h"
#include "ui/themes.h"

namespace zelkor::ui_gallery {
namespace {

using namespace zelkor::tui;

// Opens pickers and dialogs over a main screen and lists what they return. A key, or the screen
// name given at the start, reaches open, which builds the screen and passes it to show; show
// pushes it and, when it closes, unpacks the result for a callback that turns it into a line of
// text. A screen's name is spelled alike in three places: this list, which checks the command
// line, the key table in compose, and the branches of open. A new screen needs all three.
const char* const SCREENS[] = {"theme", "model", "provider", "sessions", "file", "commands", "copy", "help", "question"};

class ScreensScene : public App {
 public:
  ScreensScene(AppOptions o, std::string first, std::string path)
      : App(o), first_(std::move(first)), path_(std::move(path)) {}

  void compose(Screen& main) override {
    main.mount(std::make_unique<Text>(
        "t theme  m model  p provider  s sessions  f file  / commands  c copy  h help  q question  Ctrl+Q quit",
        fg(ThemeSlot::TEXT_MUTED)));
    log_ = main.mount(std::make_unique<Text>("", Style{}, "results"));
    const std::pair<const char*, const char*> KEYS[] = {{"t", "theme"}, {"m", "model"},    {"p", "provider"},
                                                        {"s", "sessions"}, {"f", "file"}, {"slash", "commands"},
                                                        {"c", "copy"},  {"h", "help"},     {"q", "question"}};
    for (auto [key, name] : KEYS) {
      // The lambda keeps its own std::string, since capturing a structured binding is not allowed
      // before C++20.
      std::string n = name;
      main.define_action(n, [this, n] { open(n); });
      // The action has the screen's name, so "slash" in the table opens "commands" from the "/"
      // key.
      main.bind(std::string(key) == "slash" ? Key("/") : Key(key), n);
    }
  }

  void on_mount() override {
    if (!first_.empty()) open(first_);
  }

 private:
  // Adds a line to lines_ and hands the whole list to the log, so earlier results stay above the
  // new one. Needs log_, which compose sets.
  void result(const std::string& text) {
    lines_ += "Result: " + text + "\n";
    log_->update(lines_);
  }
  static std::string opt(const std::optional<std::string>& v) { return v ? *v : "(none)"; }

  // S::Result must be exactly the type the screen puts in the std::any, or any_cast throws. An
  // empty any is listed as "(closed)" and never reaches on_result; a screen that returns an empty
  // optional does reach it, and its callback words that case, mostly as "(none)".
  template <class S, class F>
  void show(std::unique_ptr<S> screen, F on_result) {
    push_screen(std::move(screen), [this, on_result](std::any r) {
      if (!r.has_value()) return result("(closed)");
      on_result(std::any_cast<typename S::Result>(std::move(r)));
    });
  }

  // An unknown name falls through all the branches and does nothing, which is why run checks the
  // name first.
  void open(const std::string& name) {
    using OptString = std::optional<std::string>;
    if (name == "theme") {
      show(std::make_unique<ui::ThemePickerScreen>(theme_names(), theme().name), [this](OptString r) {
        // An empty result leaves the current theme in place.
        if (r) set_theme(*r);
        result(opt(r));
      });
    } else if (name == "model") {
      std::vector<std::string> models = {"gpt-oss-120b-free", "qwen3-coder",
                                         "a-model-with-a-name-so-long-that-it-needs-to-be-cut-in-the-row-free"};
      // With the three names above this makes 23 rows, one of them very long.
      for (int i = 1; i <= 20; ++i) models.push_back("model-" + std::to_string(i));
      show(std::make_unique<ui::ModelPickerScreen>(models, "qwen3-coder"), [this](OptString r) { result(opt(r)); });
    } else if (name == "provider") {
      show(std::make_unique<ui::ProviderPickerScreen>("", ""), [this](std::optional<ui::ProviderChoice> r) {
        // The key is never shown: only whether one was typed.
        result(r ? "url=" + r->url + " key=" + (r->api_key.empty() ? "empty" : "set") : "(none)");
      });
    } else if (name == "sessions") {
      // The sessions are listed anew at each opening.
      show(std::make_unique<ui::SessionPickerScreen>(store::list_infos(), ""), [this](OptString r) { result(opt(r)); });
    } else if (name == "file") {
      show(std::make_unique<ui::FilePickerScreen>(path_.empty() ? "." : path_), [this](OptString r) { result(opt(r)); });
    } else if (name == "commands") {
      show(std::make_unique<ui::CommandMenuScreen>(), [this](std::optional<ui::MenuChoice> r) {
        // A built-in command is told by its non-null pointer; otherwise the name comes from
        // custom.
        result(r ? "/" + (r->builtin ? std::string(r->builtin->name) : r->custom) : "(none)");
      });
    } else if (name == "copy") {
      std::vector<api::Message> messages;
      // Makes 24 messages, a question and a two-line answer in turn.
      for (int i = 1; i <= 12; ++i) {
        messages.push_back(api::Message::user("Question " + std::to_string(i)));
        messages.push_back(api::Message::make(api::RoleKind::assistant,
                                              "Answer " + std::to_string(i) + ": line one\nline two of answer " +
                                                  std::to_string(i)));
      }
      show(std::make_unique<ui::CopyScreen>(messages), [this](int r) { result(std::to_string(r)); });
    } else if (name == "help") {
      show(std::make_unique<ui::HelpScreen>(ui::help_pages(bindings(), ui::SLASH_COMMANDS)),
           [this](std::optional<bool>) { result("help closed"); });
    } else if (name == "question") {
      std::vector<ui::Question> qs = {
          {"Which database should the service use?", "Storage",
           {{"PostgreSQL", "relational, the team knows it"}, {"SQLite", "a file, no server"}}, false, true},
          {"Which checks should run before a merge?", "Checks",
           {{"Unit tests", ""}, {"Linters", ""}, {"Benchmarks", ""}}, true, true},
      };
      show(std::make_unique<ui::QuestionScreen>(qs), [this](std::optional<ui::QuestionAnswers> r) {
        if (!r) return result("(dismissed)");
        std::string s;
        for (auto& answers : *r) {
          s += "[";
          // One bracket group per question: answers {"SQLite"} and {"Unit tests", "Linters"} give
          // "[SQLite] [Unit tests, Linters] ". A question without answers gives "[] ".
          for (size_t i = 0; i < answers.size(); ++i) s += (i ? ", " : "") + answers[i];
          s += "] ";
        }
        result(s);
      });
    }
  }

  std::string first_, path_, lines_;
  // Points to a widget mounted in the main screen; null until compose has run.
  Text* log_ = nullptr;
};

int run(int argc, char** argv) {
  std::string first = argc > 1 ? argv[1] : "", path = argc > 2 ? argv[2] : "";
  if (!first.empty()) {
    bool known = false;
    for (const char* s : SCREENS) known = known || first == s;
    // Checked before app.run, so the usage text goes to the plain terminal.
    if (!known || argc > 3) {
      std::fprintf(stderr, "usage: zelkor_ui_gallery screens [SCREEN [PATH]]\nscreens:");
      for (const char* s : SCREENS) std::fprintf(stderr, " %s", s);
      std::fprintf(stderr, "\n");
      return 2;
    }
  }
  AppOptions o;
  o.color_depth = ui::get_color_depth();
  ScreensScene app(o, first, path);
  // The themes are registered before set_theme picks one by name; theme_names later fills the
  // theme picker.
  ui::register_builtin_themes(app, o.color_depth);
  app.set_theme("quorvane-dark");
  app.set_border_rules(ui::get_border_rules());
  return app.run();
}

const SceneRegistration REGISTERED({"screens", "the pickers and dialogs, their results listed", run});

}  // namespace
}  // namespace zelkor::ui_gallery

// The banner, the prompt input and the status bar over a scrolling log that
// stands in for the transcript.
//
//   zelkor_ui_gallery input [--stream TOKENS_PER_SECOND] [--draft KIB]
//
//   Enter          send (the log gets the text; the history keeps it)
//   Shift+Enter, Ctrl+J, paste   line breaks
//   Up/Down        earlier prompts (from the first/last row)
//   "@" / "/"      at a line start: a notice standing in for the file picker / command menu
//   Ctrl+U         a notice standing in for the provider picker
//   PgUp/PgDn, wheel   scroll the log, the input keeps the focus
//   Ctrl+B         next mode;  F5  next model name;  Ctrl+N  new conversation (the banner again)
//   Ctrl+Q         quit
//
// --stream appends generated text to the log at the given rate, as a long
// answer would stream in; --draft starts with that many KiB in the input.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scenes.h"
#include "tui/app.h"
#include "tui/markdown_view.h"
#include "tui/scroll.h"
#include "tui/text.h"
#include "ui/terminal_compat.h"
#include "ui/theme.h"
#include "ui/widgets/chat_input.h"
#include "ui/widgets/logo.h"
#include "ui/widgets/status_bar.h"

namespace zelkor::ui_gallery {
namespace {

using namespace zelkor::tui;

// Words for the streamed text. None has the letters j, q, x or z, so a
// benchmark can type those and find their echo in the output.
const char* const WORDS[] = {"the", "stream", "of", "an", "answer", "keeps", "coming", "while", "you", "type",
                             "and", "each", "word", "is", "about", "one", "token", "long", "so", "rate",
                             "means", "tokens", "per", "second", "in", "this", "log", "here"};

const std::vector<std::string> MODEL_NAMES = {
    "", "gpt-oss-120b-free", "claude-like-model-with-a-very-long-name-that-will-not-fit", "\u6a21\u578b-\u4e2d\u6587",
    "qwen3-coder"};

class InputScene : public App {
 public:
  InputScene(AppOptions o, double tokens_per_second, size_t draft_kib)
      : App(o), rate_(tokens_per_second), draft_kib_(draft_kib) {}

  void compose(Screen& main) override {
    logo_ = main.mount(std::make_unique<ui::LogoWidget>());
    log_ = main.mount(std::make_unique<ScrollView>("chat-area"));
    log_->box.height = Dim::fr(1);
    log_->can_focus = false;
    for (int i = 0; i < 40; ++i)
      add_block("Earlier block " + std::to_string(i) + ": the transcript is drawn here by its own widget.");

    auto* bottom = main.mount(std::make_unique<Widget>("bottom-zone"));
    bottom->box.dock_bottom = true;
    input_ = bottom->mount(std::make_unique<ui::ChatInput>());
    input_->placeholder = "Type a message... (@ files, / commands)";
    bar_ = bottom->mount(std::make_unique<ui::StatusBar>());
    bar_->context_tokens = [this] { return static_cast<long long>(log_chars_ / 4); };
    bar_->context_window = [] { return 128000LL; };
    bar_->set_model_name(MODEL_NAMES[1]);

    input_->on_submit = [this](const std::string& text) {
      logo_->box.visible = false;
      logo_->refresh(true);
      add_block(get_chars_bar() + text);
      input_->clear();
      log_->scroll_end();
      bar_->update_render();
    };
    input_->on_file_pick = [this] { notify("File picker (@)"); };
    input_->on_command_menu = [this] { notify("Command menu (/)"); };
    input_->on_provider = [this] { notify("Provider picker (Ctrl+U)"); };
    input_->on_scroll_up = [this] { log_->page_up(); };
    input_->on_scroll_down = [this] { log_->page_down(); };

    define_action("mode", [this] {
      static const char* const MODES[] = {"build", "plan", "chat"};
      bar_->set_mode_name(MODES[++mode_ % 3]);
    });
    define_action("model", [this] { bar_->set_model_name(MODEL_NAMES[++model_ % MODEL_NAMES.size()]); });
    define_action("new", [this] {
      log_->remove_children();
      log_chars_ = 0;
      logo_->box.visible = true;
      logo_->refresh(true);
      bar_->update_render();
    });
    bind("ctrl+b", "mode", "Mode");
    bind("f5", "model", "Model");
    bind("ctrl+n", "new", "New");
  }

  void on_mount() override {
    input_->focus();
    log_->scroll_end();
    if (draft_kib_ > 0) {
      std::string draft;
      while (draft.size() < draft_kib_ * 1024) draft += "draft text that is long ";
      input_->set_text(draft);
    }
    if (rate_ > 0) {
      logo_->box.visible = false;
      stream_block_ = log_->mount(std::make_unique<MarkdownView>());
      // Ten ticks a second would bunch; a hundred keeps the rate even.
      stream_timer_ = set_interval(0.01, [this] { stream_tick(); });
    }
  }

 private:
  static std::string get_chars_bar() { return ui::get_chars().box_vertical + " "; }

  void add_block(const std::string& text) {
    auto* b = log_->mount(std::make_unique<Text>(text, Style{}));
    b->box.margin = Edges{0, 0, 1, 0};
    log_chars_ += text.size();
  }

  void stream_tick() {
    owed_ += rate_ / 100.0;
    std::string more;
    while (owed_ >= 1) {
      more += WORDS[word_++ % (sizeof WORDS / sizeof *WORDS)];
      more += (word_ % 97 == 0) ? "\n\n" : " ";
      owed_ -= 1;
    }
    if (more.empty()) return;
    bool follow = log_->is_at_bottom();
    stream_block_->append(more);
    log_chars_ += more.size();
    // A new answer every few thousand tokens, as turns follow each other.
    if ((streamed_ += more.size()) > 16000) {
      streamed_ = 0;
      stream_block_ = log_->mount(std::make_unique<MarkdownView>());
    }
    if (follow) log_->scroll_end();
  }

  double rate_;
  size_t draft_kib_;
  ui::LogoWidget* logo_ = nullptr;
  ScrollView* log_ = nullptr;
  ui::ChatInput* input_ = nullptr;
  ui::StatusBar* bar_ = nullptr;
  MarkdownView* stream_block_ = nullptr;
  Timer stream_timer_;
  double owed_ = 0;
  size_t word_ = 0, streamed_ = 0, log_chars_ = 0;
  unsigned mode_ = 0, model_ = 1;
};

int run(int argc, char** argv) {
  double rate = 0;
  size_t draft_kib = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--stream") && i + 1 < argc) {
      rate = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--draft") && i + 1 < argc) {
      draft_kib = static_cast<size_t>(std::atol(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: zelkor_ui_gallery input [--stream TOKENS_PER_SECOND] [--draft KIB]\n");
      return 2;
    }
  }
  AppOptions o;
  o.color_depth = ui::get_color_depth();
  InputScene app(o, rate, draft_kib);
  app.register_theme(ui::QUORVANE_DARK);
  app.set_theme("quorvane-dark");
  app.set_border_rules(ui::get_border_rules());
  return app.run();
}

const SceneRegistration REGISTERED({"input", "banner, prompt input and status bar over a log", run});

}  // namespace
}  // namespace zelkor::ui_gallery

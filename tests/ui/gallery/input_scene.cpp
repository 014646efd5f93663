// The banner, the prompt input and the status bar over the transcript.
//
//   zelkor_ui_gallery input [--stream TOKENS_PER_SECOND] [--draft KIB]
//
//   Enter          send (the transcript shows it; the history keeps it)
//   Shift+Enter, Ctrl+J, paste   line breaks
//   Up/Down        earlier prompts (from the first/last row)
//   "@" / "/"      at a line start: a notice standing in for the file picker / command menu
//   Ctrl+U         a notice standing in for the provider picker
//   PgUp/PgDn, wheel   scroll the transcript, the input keeps the focus
//   Ctrl+B         next mode;  F5  next model name;  Ctrl+N  new conversation (the banner again)
//   Ctrl+Q         quit
//
// --stream streams generated text into an answer at the given rate, with the
// turn's re-render rule (at a line break or every 256 characters); --draft
// starts with that many KiB in the input.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scenes.h"
#include "tui/app.h"
#include "ui/terminal_compat.h"
#include "ui/theme.h"
#include "ui/transcript/chat_area.h"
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
    area_ = main.mount(std::make_unique<ui::ChatArea>());
    area_->box.height = Dim::fr(1);
    for (int i = 0; i < 20; ++i) {
      add_user("Earlier prompt " + std::to_string(i));
      add_answer("Earlier answer " + std::to_string(i) + ": the transcript keeps what was said before.");
    }

    auto* bottom = main.mount(std::make_unique<Widget>("bottom-zone"));
    bottom->box.dock_bottom = true;
    input_ = bottom->mount(std::make_unique<ui::ChatInput>());
    input_->placeholder = "Type a message... (@ files, / commands)";
    bar_ = bottom->mount(std::make_unique<ui::StatusBar>());
    bar_->context_tokens = [this] { return static_cast<long long>(shown_chars_ / 4); };
    bar_->context_window = [] { return 128000LL; };
    bar_->set_model_name(MODEL_NAMES[1]);

    input_->on_submit = [this](const std::string& text) {
      logo_->box.visible = false;
      logo_->refresh(true);
      add_user(text);
      input_->clear();
      bar_->update_render();
    };
    input_->on_file_pick = [this] { notify("File picker (@)"); };
    input_->on_command_menu = [this] { notify("Command menu (/)"); };
    input_->on_provider = [this] { notify("Provider picker (Ctrl+U)"); };
    input_->on_scroll_up = [this] { area_->user_scroll_up(); };
    input_->on_scroll_down = [this] { area_->user_scroll_down(); };
    area_->set_key_target(input_);

    define_action("mode", [this] {
      static const char* const MODES[] = {"build", "plan", "chat"};
      bar_->set_mode_name(MODES[++mode_ % 3]);
    });
    define_action("model", [this] { bar_->set_model_name(MODEL_NAMES[++model_ % MODEL_NAMES.size()]); });
    define_action("new", [this] {
      area_->clear_messages();
      shown_chars_ = 0;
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
    area_->scroll_to_bottom(true);
    if (draft_kib_ > 0) {
      std::string draft;
      while (draft.size() < draft_kib_ * 1024) draft += "draft text that is long ";
      input_->set_text(draft);
    }
    if (rate_ > 0) {
      logo_->box.visible = false;
      new_answer();
      // Ten ticks a second would bunch; a hundred keeps the rate even.
      stream_timer_ = set_interval(0.01, [this] { stream_tick(); });
      // The application's auto-scroll: follows the bottom unless the user reads back.
      scroll_timer_ = set_interval(0.05, [this] { area_->scroll_to_bottom(); });
    }
  }

 private:
  void add_user(const std::string& text) {
    area_->add_user_message(text);
    shown_chars_ += text.size();
  }
  void add_answer(const std::string& text) {
    area_->add_assistant_message()->set_content(text);
    shown_chars_ += text.size();
  }
  void new_answer() {
    answer_ = area_->add_assistant_message();
    answer_->new_segment();
    answer_text_.clear();
    unrendered_ = 0;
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
    answer_text_ += more;
    unrendered_ += more.size();
    shown_chars_ += more.size();
    if (more.find('\n') != std::string::npos || unrendered_ >= 256) {
      answer_->set_content(answer_text_);
      unrendered_ = 0;
    }
    // A new answer every few thousand tokens, as turns follow each other.
    if (answer_text_.size() > 16000) {
      answer_->set_content(answer_text_);
      add_user("Go on.");
      new_answer();
    }
  }

  double rate_;
  size_t draft_kib_;
  ui::LogoWidget* logo_ = nullptr;
  ui::ChatArea* area_ = nullptr;
  ui::ChatInput* input_ = nullptr;
  ui::StatusBar* bar_ = nullptr;
  ui::ChatMessage* answer_ = nullptr;
  std::string answer_text_;
  Timer stream_timer_, scroll_timer_;
  double owed_ = 0;
  size_t word_ = 0, unrendered_ = 0, shown_chars_ = 0;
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

const SceneRegistration REGISTERED({"input", "banner, prompt input and status bar over the transcript", run});

}  // namespace
}  // namespace zelkor::ui_gallery

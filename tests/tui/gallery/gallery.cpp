// A gallery of the terminal toolkit's widgets, for trying them by hand and for
// the end-to-end tests that drive it in tmux. Not installed.
//
//   Enter      send the text (appended to the log, kept in the history)
//   Up/Down    recall earlier texts (on the first/last row of the input)
//   F3, Ctrl+P open the picker (a modal screen that returns the choice)
//   F2         start/stop the spinner
//   F4         show a warning and an error notification
//   Ctrl+S     switch mouse reporting off/on (native selection)
//   Ctrl+Y     copy the last sent text to the clipboard
//   PgUp/PgDn  scroll the log; the wheel scrolls too
//   Ctrl+Q     quit
#include <sys/resource.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "tui/app.h"
#include "tui/list_view.h"
#include "tui/scroll.h"
#include "tui/text.h"
#include "tui/textarea.h"
#include "tui/unicode.h"
#include "ui/terminal_compat.h"
#include "ui/theme.h"

using namespace zelkor;
using namespace zelkor::tui;

namespace {

// Set during static initialisation, before main runs, so first_frame_ms in on_mount also covers
// theme set-up and compose.
const auto START = std::chrono::steady_clock::now();

// Names must stay lower case: PickerScreen::filter lowers the typed text but not these, so a
// capital here could never be matched.
const std::vector<std::string> FRUITS = {
    "apple", "apricot", "avocado", "banana", "blackberry", "blueberry", "cherry", "coconut", "cranberry",
    "date", "dragonfruit", "durian", "elderberry", "fig", "gooseberry", "grape", "grapefruit", "guava",
    "honeydew", "jackfruit", "kiwi", "kumquat", "lemon", "lime", "lychee", "mango", "melon", "mulberry",
    "nectarine", "olive", "orange", "papaya", "passionfruit", "peach", "pear", "persimmon", "pineapple",
    "plum", "pomegranate", "quince", "raspberry", "starfruit", "strawberry", "tangerine", "watermelon"};

Color pal(std::string_view key) { return ui::COLORS->color(key); }

// Modal list picker whose result is the chosen fruit, or nullopt after Escape. The search field
// holds the focus throughout, typing refills the list through filter(), and both Enter in the
// field and a selection in the list end in choose().
class PickerScreen : public ModalScreen<std::optional<std::string>> {
 public:
  PickerScreen() : ModalScreen("picker") {
    auto dialog = std::make_unique<Widget>("picker-dialog");
    dialog->box.width = Dim::cells(44);
    dialog->box.height = Dim::cells(16);
    dialog->box.background = Color::theme(ThemeSlot::SURFACE);
    dialog->box.border = Border::solid();
    dialog->box.padding = Edges::vh(0, 1);
    auto* title = dialog->mount(std::make_unique<Text>("Pick a fruit", fg(ThemeSlot::PRIMARY).bold()));
    title->box.align_h = Align::CENTER;
    search_ = dialog->mount(std::make_unique<Input>("picker-search"));
    search_->placeholder = "Type to filter...";
    list_ = dialog->mount(std::make_unique<ListView>("picker-list"));
    list_->box.height = Dim::fr(1);
    list_->can_focus = false;  // the filter keeps the focus; the list takes the keys it leaves
    list_->empty_text = "No matches";
    auto* hint = dialog->mount(std::make_unique<Text>(" Enter: select | Esc: cancel ", fg(ThemeSlot::TEXT_MUTED)));
    hint->box.align_h = Align::CENTER;
    mount(std::move(dialog));
    search_->on_change = [this](const std::string&) { filter(); };
    search_->on_submit = [this](const std::string&) { choose(); };
    // Up, Down, Page Up/Down go to the list while the filter has the focus.
    search_->add_key_intercept([this](const KeyEvent& k) {
      // The list's own answer is returned, so a key it does not handle is still offered to the
      // search field.
      for (const Key* key : {&UP, &DOWN, &PAGE_UP, &PAGE_DOWN})
        if (k.is(*key)) return list_->on_key(k);
      return false;
    });
    list_->on_select = [this](size_t) { choose(); };
    bind("escape", "cancel");
    define_action("cancel", [this] { dismiss(std::nullopt); });
    // Fills the list before the first keystroke; an empty filter is found at position 0 of each
    // name, so all fruits show.
    filter();
  }

 private:
  static inline const Key UP{"up"}, DOWN{"down"}, PAGE_UP{"pageup"}, PAGE_DOWN{"pagedown"};

  // Maps the selected row back through shown_ to the fruit. With "berry" typed, shown_ starts 4,
  // 5, 8, so row 1 gives index 5, blueberry. When nothing matches there is no selection, and the
  // picker stays open.
  void choose() {
    if (auto i = list_->selected()) dismiss(FRUITS[shown_[*i]]);
  }
  void filter() {
    shown_.clear();
    std::string f = search_->value();
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes of non-ASCII text can be where char is signed.
    for (auto& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < FRUITS.size(); ++i)
      if (FRUITS[i].find(f) != std::string::npos) shown_.push_back(i);
    // The row callback reads shown_ through this rather than from a copy, so shown_ must be
    // refilled before the new row count is set, and the two must change together.
    list_->set_rows(shown_.size(), [this](size_t i) { return Spans{{FRUITS[shown_[i]], {}}}; });
  }
  Input* search_;
  ListView* list_;
  std::vector<size_t> shown_;  ///< indexes into FRUITS
};

// Builds the content of log block i, cycling through six kinds by i % 6. compose() gives blocks
// with i % 6 == 3 a left border and background, so case 3 here and that test must stay in step.
Spans block_content(int i) {
  std::string n = std::to_string(i);
  Spans s{{"#" + n + " ", fg(pal("accent")).bold()}};
  switch (i % 6) {
    case 0:
      s.push_back({"A plain block with a line long enough to wrap when the terminal is narrow, which tests the "
                   "word wrapping of styled text.",
                   {}});
      break;
    case 1:
      s.push_back({"Wide text: \u4e2d\u6587\u5b57\u7b26 and emoji \U0001F600\U0001F680 stay aligned.", {}});
      break;
    case 2:
      // The literal is split after \x9b because a hex escape takes as many hex digits as follow;
      // joined, it would swallow the "31" as well.
      s.push_back({"Hostile text: \x1b[2J\x1b]0;owned\x07 bell\x07 c1 \xc2\x9b" "31m del\x7f bad \xff\xfe end",
                   fg(pal("warning"))});
      break;
    case 3:
      s.push_back({"multi-line block\n  second line\n  third line", fg(pal("text_muted"))});
      break;
    case 4:
      s.push_back({"success ", fg(pal("success"))});
      s.push_back({"error ", fg(pal("error"))});
      s.push_back({"italic", fg(pal("info")).italic()});
      break;
    default:
      s.push_back({"tab\tseparated\tcolumns", {}});
  }
  return s;
}

// The application itself: a header, a scrolling log and a docked bottom zone with input and status
// line. Sent texts become log blocks and history entries; the header follows the spinner, the
// status line the block and history counts.
class Gallery : public App {
 public:
  explicit Gallery(AppOptions o) : App(o) {}

  // Builds the widget tree and sets the raw pointers the other methods use without checking. The
  // header and status updates come last because they write to header_ and status_ and count the
  // children of log_.
  void compose(Screen& main) override {
    const auto& chars = ui::get_chars();
    frames_ = chars.spinner_frames;
    main.box.padding = Edges::vh(0, 1);
    header_ = main.mount(std::make_unique<Text>("", Style{}));
    header_->id = "header";
    log_ = main.mount(std::make_unique<ScrollView>("log"));
    for (int i = 0; i < 2000; ++i) {
      auto* b = log_->mount(std::make_unique<Text>(block_content(i)));
      b->box.margin = Edges{0, 0, 1, 0};
      if (i % 6 == 3) {
        b->add_class("block");
        b->box.border = Border::solid(Color::parse("#484848"), side::LEFT);
        b->box.background = Color::parse("#141414");
        b->box.padding = Edges{0, 1, 0, 1};
      }
    }
    auto* bottom = main.mount(std::make_unique<Widget>("bottom-zone"));
    bottom->box.dock_bottom = true;
    input_ = bottom->mount(std::make_unique<TextArea>("input"));
    // The gallery's own keys in front of the text area: Enter sends, Up and
    // Down recall history at the edges.
    input_->add_key_intercept([this](const KeyEvent& k) {
      static const Key ENTER("enter"), UP("up"), DOWN("down");
      // submit() returns false for blank text, so Enter is then not consumed here and passes on to
      // the text area.
      if (k.is(ENTER)) return submit();
      if (k.is(UP) && input_->cursor_at_first_row() && !history_.empty()) {
        recall(-1);
        return true;
      }
      // browsing_ is negative unless a history entry is being shown, so Down keeps its normal
      // meaning while the user edits a draft.
      if (k.is(DOWN) && input_->cursor_at_last_row() && browsing_ >= 0) {
        recall(1);
        return true;
      }
      return false;
    });
    input_->placeholder = "Type a message...  (F3 picker, F2 spinner, Ctrl+Q quit)";
    input_->box.border = Border::solid();
    input_->box.background = Color::theme(ThemeSlot::SURFACE);
    status_ = bottom->mount(std::make_unique<Text>("", fg(ThemeSlot::TEXT_MUTED)));
    status_->id = "status";
    status_->wrap = false;
    status_->use_ellipsis = true;

    define_action("picker", [this] { run_worker(open_picker()); });
    define_action("spinner", [this] { toggle_spinner(); });
    define_action("toasts", [this] {
      notify("Disk almost full", Severity::WARNING, 4);
      notify("Could not reach the server", Severity::ERROR, 6, "Error");
    });
    define_action("selection", [this] {
      mouse_ = !mouse_;
      if (!set_mouse_reporting(mouse_)) {
        notify("Mouse selection not available in this driver", Severity::ERROR, 3);
        // After a failed switch the flag returns to true, so the next press asks to turn reporting
        // off again.
        mouse_ = true;
        return;
      }
      notify(mouse_ ? "Mouse capture restored" : "Select mode: drag with mouse to select");
    });
    define_action("copy", [this] {
      if (history_.empty()) return notify("Nothing to copy", Severity::WARNING);
      copy_to_clipboard(history_.back());
      notify("Copied to clipboard");
    });
    define_action("page_up", [this] { log_->page_up(); });
    define_action("page_down", [this] { log_->page_down(); });
    bind("f3", "picker", "Picker");
    bind("ctrl+p", "picker", "Picker");
    bind("f2", "spinner", "Spinner");
    bind("f4", "toasts", "Toasts");
    bind("ctrl+s", "selection", "Select");
    bind("ctrl+y", "copy", "Copy");
    bind("pageup", "page_up", "", false);
    bind("pagedown", "page_down", "", false);
    update_header();
    update_status();
  }

  void on_mount() override {
    input_->focus();
    log_->scroll_end();
    if (const char* path = std::getenv("ZELKOR_GALLERY_STATS")) {
      std::string p = path;
      // The path is captured by value since the callback runs after on_mount has returned and its
      // local string is gone.
      call_after_refresh([p] {
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - START).count();
        struct rusage ru {};
        getrusage(RUSAGE_SELF, &ru);
        // User and system time added up in milliseconds: 1 s and 250000 us give 1000 + 250 = 1250.
        double cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
        std::ofstream(p) << "first_frame_ms " << ms << "\ncpu_ms " << cpu_ms << "\nmax_rss_kb " << ru.ru_maxrss << "\n";
      });
    }
  }

  // Sends the input: sanitizes and trims it, records it, appends it to the log and clears the
  // field. Returns whether the key was used; blank text leaves everything as it was.
  bool submit() {
    std::string text(zelkor::tui::sanitize(input_->text()));
    auto b = text.find_first_not_of(" \n\t"), e = text.find_last_not_of(" \n\t");
    if (b == std::string::npos) return false;
    // Both ends are inclusive, hence the + 1: "  hi " has b = 2 and e = 3, so two characters are
    // kept.
    text = text.substr(b, e - b + 1);
    // Repeating the last text adds no history entry, though it still gets its own log block, so
    // the two counts in the status line can drift apart.
    if (history_.empty() || history_.back() != text) history_.push_back(text);
    browsing_ = -1;
    auto* block = log_->mount(std::make_unique<Text>(
        Spans{{ui::get_chars().box_vertical + " ", fg(pal("secondary")).bold()}, {text, {}}}));
    block->box.margin = Edges{0, 0, 1, 0};
    input_->clear();
    log_->scroll_end();
    update_status();
    return true;
  }

  // Moves through history_, -1 towards older texts and 1 towards newer. With two entries, Up goes
  // from 2 to 1 (newest), then to 0, and stays there; Down returns to 1, then reaches 2, which
  // ends browsing and restores the draft.
  void recall(int delta) {
    if (history_.empty()) return;
    int n = static_cast<int>(history_.size());
    if (browsing_ < 0) {
      if (delta > 0) return;
      // Saved only on entering the history, so later steps do not overwrite the draft with a
      // recalled text.
      draft_ = input_->text();
      browsing_ = n;
    }
    browsing_ += delta;
    if (browsing_ < 0) browsing_ = 0;
    if (browsing_ >= n) {
      browsing_ = -1;
      input_->set_text(draft_);
    } else {
      input_->set_text(history_[static_cast<size_t>(browsing_)]);
    }
    // The cursor goes to the first row so that another Up recalls again at once, even when the
    // recalled text has several lines.
    input_->set_cursor({0, 0});
  }

  void toggle_spinner() {
    if (spinning_) {
      spinning_ = false;
      spinner_.stop();
    } else {
      // Must be set before tick(), which arms the next timer only while spinning_ is true.
      spinning_ = true;
      tick();
    }
    update_header();
  }

  // Advances one frame and arms the timer for the next, so the animation keeps itself going every
  // 0.15 seconds until spinning_ is cleared.
  void tick() {
    ++frame_;
    update_header();
    if (spinning_) spinner_ = set_timer(0.15, [this] { tick(); });
  }

  // While spinning, frame_ wraps around the frame list by modulo, so frames_ must not be empty.
  void update_header() {
    Spans s{{"Toolkit gallery ", fg(ThemeSlot::PRIMARY).bold()}};
    if (spinning_)
      s.push_back({frames_[static_cast<size_t>(frame_) % frames_.size()] + " working", fg(pal("warning")).bold()});
    else
      s.push_back({"idle", fg(ThemeSlot::TEXT_MUTED)});
    header_->update(std::move(s));
  }

  void update_status() {
    status_->update("blocks " + std::to_string(log_->children().size()) + "  history " +
                        std::to_string(history_.size()) + "  " + ui::get_chars().middle_dot + "  F3 picker  F2 spinner  F4 toasts  Ctrl+Q quit",
                    fg(ThemeSlot::TEXT_MUTED));
  }

  // Runs as a worker because it suspends until the picker is dismissed; the choice is inserted
  // into the input, leaving any draft there, and the focus is handed back in either case.
  asio::awaitable<void> open_picker() {
    auto choice = co_await push_screen_wait(std::make_unique<PickerScreen>());
    if (choice) {
      notify("Picked: " + *choice);
      input_->insert(*choice);
    } else {
      notify("Picker cancelled", Severity::WARNING, 2);
    }
    input_->focus();
  }

  TextArea* input_ = nullptr;

 private:
  // Non-owning: mount() takes the unique_ptr, and these point into the widget tree.
  Text* header_ = nullptr;
  Text* status_ = nullptr;
  ScrollView* log_ = nullptr;
  std::vector<std::string> frames_;
  std::vector<std::string> history_;
  std::string draft_;
  // Index into history_ of the entry on show, or -1 when the input holds the user's own text.
  int browsing_ = -1;
  bool spinning_ = false;
  int frame_ = 0;
  bool mouse_ = true;
  Timer spinner_;
};

}  // namespace

int main() {
  AppOptions o;
  o.color_depth = ui::get_color_depth();
  Gallery app(o);
  app.register_theme(ui::QUORVANE_DARK);
  app.set_theme("quorvane-dark");
  auto rules = ui::get_border_rules();
  // Tested before anything is added: with an empty set, the erase below would remove the "#input"
  // rule instead of the first built-in one. That erase also relies on the order get_border_rules()
  // returns.
  if (!rules.empty()) {
    rules.push_back({"#input", Color::theme(ThemeSlot::BORDER)});
    rules.push_back({"#picker-dialog", Color::theme(ThemeSlot::BORDER)});
    rules.push_back({"#picker-search", Color::theme(ThemeSlot::BORDER)});
    rules.push_back({"#picker-search:focus", Color::theme(ThemeSlot::PRIMARY)});
    rules.push_back({"Static.block", Color::parse("#484848"), side::LEFT});
    // The gallery keeps its screen without a frame.
    rules.erase(rules.begin());
  }
  app.set_border_rules(rules);
  return app.run();
}

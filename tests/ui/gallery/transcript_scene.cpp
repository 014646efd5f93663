// A scripted conversation in the transcript: every block kind and every
// tool, streamed in as a turn would show them.
//
//   zelkor_ui_gallery transcript [--static] [--rate TOKENS_PER_SECOND]
//
//   Enter        send the input as a user message (queued while the script plays)
//   PgUp/PgDn    scroll the transcript (the input keeps the focus); the wheel scrolls too
//   click        a "Thought" line expands or collapses the reasoning
//   F5           play the script again below
//   Ctrl+Q       quit
//
// --static shows the whole conversation at once, finished; --rate sets how
// fast the answer text streams (tokens of about four characters per second).
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "scenes.h"
#include "tui/app.h"
#include "tui/textarea.h"
#include "ui/terminal_compat.h"
#include "ui/theme.h"
#include "ui/transcript/chat_area.h"

namespace zelkor::ui_gallery {
namespace {

using namespace zelkor::tui;
using ui::ChatArea;
using ui::ChatMessage;
using ui::make_tool_call;
using ui::ToolCallPtr;

// Plays a fixed conversation into a ChatArea as a list of small closures. build_script fills
// steps_ without showing anything; play starts a timer that runs one closure a tick, while two
// more timers turn the spinners and follow the bottom. With --static, on_mount runs the whole list
// in one loop and starts no timer. The closures share answer_, set by an early step and cleared by
// the footer step, so their order matters. Comparing next_ with the length of steps_ tells the
// input and F5 whether a script is still playing.
const char* const REASONING =
    "**Planning the parser change**\n\nThe parser reads the header twice. I will look at `parse_header`, "
    "then search for its callers, run the tests and fix what fails. A `Vec<String>` of names is enough here.";

// Streamed in pieces cut at arbitrary places, so the transcript also gets half a table, an open
// code fence and half a tag on the way.
const char* const ANSWER =
    "## What changed\n\nThe header is read **once** now; `parse_header` returns the offset it stopped at.\n\n"
    "| File | Change |\n|---|---|\n| parser.cpp | one read |\n| parser.h | new return type |\n\n"
    "```cpp\nsize_t parse_header(std::string_view text);\n```\n\n"
    "Text that looks like a tag stays as written: use `Vec<String>` or Vec<String> freely, and <b>real</b> "
    "HTML still converts.\n\n- tests pass\n- nothing else moved\n";

// numbered("  case ", 2) gives "  case 1\n  case 2\n"; n below 1 gives an empty string.
std::string numbered(const char* prefix, int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::string(prefix) + std::to_string(i) + "\n";
  return s;
}

// The calls of the tool round, with their results.
struct ScriptedCall {
  // Points to a string literal, so copies of the call can share it.
  const char* name;
  // JSON text; build_script first sends its front half, then all of it.
  std::string arguments;
  tools::ToolResult result;
};

// A scripted result with the status its tool would give.
tools::ToolResult with_status(std::string text, std::function<void(tools::ToolStatus&)> fill) {
  tools::ToolResult r(std::move(text));
  fill(r.status);
  return r;
}

// The order here sets the call ids: the first entry becomes "call_0", the next "call_1".
std::vector<ScriptedCall> tool_round() {
  // 32 lines with color and bold escapes: the PASS line, 30 cases and the total.
  std::string bash_out = "\x1b[32mPASS\x1b[0m parser_test (12 ms)\n" + numbered("  case ", 30) + "\x1b[1m31 passed\x1b[0m";
  return {
      {"read", R"({"filePath": "/src/parser/parser.cpp", "offset": 120, "limit": 50})",
       with_status("120: size_t parse_header(...)\n(Showing lines 120-169 of 412. Use offset=170 to continue.)",
                   [](tools::ToolStatus& s) {
                     // Agrees with the text and the arguments: 50 lines from offset 120 end at
                     // 169, so reading goes on at 170 and the result is truncated.
                     s.lines = 50;
                     s.total_lines = 412;
                     s.truncated = true;
                   })},
      {"grep", R"({"pattern": "parse_header", "path": "src"})",
       with_status("Found 3 matches\n/src/a.cpp:\n  Line 4: parse_header", [](tools::ToolStatus& s) { s.matches = 3; })},
      {"glob", R"({"pattern": "**/*_test.cpp"})",
       with_status("/tests/parser_test.cpp\n/tests/lexer_test.cpp", [](tools::ToolStatus& s) { s.files = 2; })},
      {"bash", R"({"command": "ctest -R parser --output-on-failure"})", bash_out},
      {"edit", R"({"filePath": "/src/parser/parser.cpp", "oldString": "a", "newString": "b"})",
       "Edit applied successfully.\n\n```diff\n--- a/src/parser/parser.cpp\n+++ b/src/parser/parser.cpp\n"
       "@@ -120,4 +120,4 @@\n size_t parse_header(std::string_view text) {\n-  read_header(text);\n"
       "-  read_header(text);\n+  return read_header(text);\n }\n```"},
      {"write", R"({"filePath": "/src/parser/NOTES.md", "content": "notes"})", "Wrote file successfully."},
      {"apply_patch", R"({"patchText": "..."})",
       "*** Begin Patch\n*** Update File: src/parser/parser.h\n@@\n-void parse_header(std::string_view);\n"
       "+size_t parse_header(std::string_view);\n*** End Patch"},
      {"todowrite", R"({"todos": []})", ""},  // filled from the character set in use below
      {"question", R"({"questions": []})",
       with_status("User has answered your questions: \"Keep the old name?\"=Yes, as an alias, \"Run the "
                   "benchmarks?\"=No. You can now continue with the user's answers in mind.",
                   [](tools::ToolStatus& s) {
                     // The same answers as in the text above, in structured form; keep the two
                     // alike.
                     s.questions = {{"Keep the old name?", {"Yes, as an alias"}}, {"Run the benchmarks?", {"No"}}};
                   })},
      {"task", R"({"subagent_type": "explore", "description": "Find every caller of parse_header and how each one uses the returned offset"})",
       "Found 3 callers:\n- \x1b[36msrc/a.cpp\x1b[0m reads the offset\n- src/b.cpp ignores it\n- src/c.cpp logs it"},
      {"codeview", R"({"language": "cpp", "title": "parser.h", "code": "#pragma once\n#include <string_view>\n\nsize_t parse_header(std::string_view text);\n"})",
       "Code shown to the user."},
      {"codeview", R"({"language": "markdown", "code": "### Release note\n\nThe header is parsed **once**."})",
       "Code shown to the user."},
      {"webfetch", R"({"url": "https://example.org/spec/headers"})", "# Headers\n..."},
      {"websearch", R"({"query": "single pass header parsing"})", "1. Result"},
      {"memory", R"({"query": "parser decisions"})", "No matches found for query: 'parser decisions'"},
      {"set_title", R"({"title": "Parser: read the header once"})", "Title set."},
      {"lint", R"({"command": "lint src/parser"})", "clean"},
  };
}

class TranscriptScene : public App {
 public:
  TranscriptScene(AppOptions o, bool finished, double rate) : App(o), finished_(finished), rate_(rate) {}

  void compose(Screen& main) override {
    area_ = main.mount(std::make_unique<ChatArea>());
    input_ = main.mount(std::make_unique<TextArea>("chat-input"));
    input_->box.dock_bottom = true;
    input_->box.border = Border::solid(Color::theme(ThemeSlot::BORDER));
    input_->placeholder = "Type a message, Enter to send; F5 plays the script again";
    area_->set_key_target(input_);
    // Returning true marks the key as handled, so Enter sends instead of reaching the text area,
    // and the page keys move the transcript while the input has the focus.
    input_->add_key_intercept([this](const KeyEvent& k) {
      static const Key ENTER("enter"), PAGE_UP("pageup"), PAGE_DOWN("pagedown");
      if (k.is(ENTER)) {
        // Taken before clear, which empties the input. Enter on an empty input is still handled
        // but adds no message.
        std::string text = input_->text();
        if (text.empty()) return true;
        input_->clear();
        area_->add_user_message(text, playing());
        return true;
      }
      if (k.is(PAGE_UP)) {
        area_->user_scroll_up();
        return true;
      }
      if (k.is(PAGE_DOWN)) {
        area_->user_scroll_down();
        return true;
      }
      return false;
    });
    define_action("replay", [this] {
      // Ignored while a script plays, because play rebuilds steps_ and would cut the running one
      // short. After --static the list is empty, so F5 plays the script with the timers.
      if (!playing()) play();
    });
    bind("f5", "replay", "Play again");
  }

  void on_mount() override {
    input_->focus();
    if (finished_) {
      build_script();
      for (auto& step : steps_) step();
      // next_ stays 0 in this mode, so playing() would remain true if the list were not emptied.
      steps_.clear();
      area_->scroll_to_bottom(true);
    } else {
      play();
    }
  }

 private:
  // False before the first script and again once the last step has been taken.
  bool playing() const { return next_ < steps_.size(); }

  void play() {
    build_script();
    next_ = 0;
    started_ = std::chrono::steady_clock::now();
    // One step every 0.05 s is 20 a second, the figure build_script divides by to get the
    // characters per step; change both together.
    step_timer_ = set_interval(0.05, [this] { step(); });
    spinner_ = set_interval(0.15, [this] {
      // answer_ is null until the script adds its answer and again after the footer.
      if (answer_) answer_->tick_spinners();
    });
    scroller_ = set_interval(0.05, [this] { area_->scroll_to_bottom(); });
  }

  // The tick after the last step finds nothing left and stops all three timers, its own among
  // them.
  void step() {
    if (!playing()) {
      step_timer_.stop();
      spinner_.stop();
      scroller_.stop();
      return;
    }
    steps_[next_++]();
  }

  // Uses the steady clock, which a change of the system time does not move; started_ is set by
  // play.
  double elapsed_ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
  }

  // Several steps that grow a text to its end, `chars` characters a step.
  void stream(std::string text, size_t chars, std::function<void(const std::string&)> show) {
    // At least 1, or end would never advance and the loop would not finish. A text of 30
    // characters at 12 a step gives ends 12, 24 and 30. Each step shows the whole text so far, not
    // just the new part, and an empty text still gives one step. Cuts count bytes, which suits the
    // ASCII texts used here; others could be split inside a UTF-8 character.
    size_t n = std::max<size_t>(1, chars);
    for (size_t end = std::min(n, text.size());; end = std::min(end + n, text.size())) {
      steps_.push_back([text, end, show] { show(text.substr(0, end)); });
      if (end == text.size()) break;
    }
  }

  // Each empty step takes one tick, so pause(8) waits about 0.4 s; with --static it takes no time.
  void pause(int n) {
    for (int i = 0; i < n; ++i) steps_.push_back([] {});
  }

  // Only queues closures; what they capture must outlive this call, hence the copies and the
  // shared pointer below. At the default rate of 400 a step adds 400 * 4 / 20 = 80 characters; a
  // rate of 1 gives 0.2, raised to 1.
  void build_script() {
    steps_.clear();
    const auto& chars = ui::get_chars();
    // Tokens of about four characters, at the rate, 20 steps a second.
    size_t chars_per_step = std::max<size_t>(1, static_cast<size_t>(rate_ * 4 / 20));
    steps_.push_back([this] { area_->add_user_message("Tidy up the parser: it reads the header twice."); });
    // Must come before the steps that use answer_, which do not check it for null.
    steps_.push_back([this] {
      answer_ = area_->add_assistant_message();
      answer_->new_segment();
      answer_->show_waiting();
    });
    pause(8);
    steps_.push_back([this] { answer_->add_retry_message("\u27f3 Retrying in 1s (1/3)"); });
    pause(6);
    steps_.push_back([this] {
      answer_->clear_retry_messages();
      answer_->hide_waiting();
    });
    // The reasoning grows by a fixed 12 characters a step, whatever the rate.
    stream(REASONING, 12, [this](const std::string& t) { answer_->update_reasoning(t); });
    // The full text once more, now with the flag set, as no more reasoning follows in this
    // segment.
    steps_.push_back([this] { answer_->update_reasoning(REASONING, true); });
    stream("I'll read the parser, find its callers and run the tests.", chars_per_step,
           [this](const std::string& t) { answer_->set_content(t); });
    // The calls stream in (arguments first incomplete), then the results.
    auto calls = tool_round();
    for (auto& c : calls)
      if (std::strcmp(c.name, "todowrite") == 0)
        c.result = "[" + chars.checkmark + "] Read the parser\n[" + chars.bullet + "] Fix the double read\n[ ] Run the benchmarks\n\n2 todos remaining";
    // Filled when the steps run, long after this function has returned, so the steps share
    // ownership of it.
    auto records = std::make_shared<std::vector<ToolCallPtr>>();
    for (const auto& c : calls) {
      ScriptedCall call = c;
      steps_.push_back([this, call, records] {
        auto r = make_tool_call("call_" + std::to_string(records->size()), call.name,
                                call.arguments.substr(0, call.arguments.size() / 2));
        records->push_back(r);
        answer_->add_tool_call(r);
      });
      // Has to follow its own call's step directly: back() is then the record just added, the same
      // one the message was given.
      steps_.push_back([records, call] { records->back()->arguments = call.arguments; });
    }
    pause(6);
    // Results start after the last call has been added and find their calls by id, so i must match
    // the numbering above.
    for (size_t i = 0; i < calls.size(); ++i) {
      tools::ToolResult result = calls[i].result;
      steps_.push_back([this, i, result] { answer_->add_tool_result("call_" + std::to_string(i), result); });
    }
    // A result that no call asked for.
    steps_.push_back([this] { answer_->add_tool_result("", "a result without its call"); });
    steps_.push_back([this] { answer_->new_segment(); });
    steps_.push_back([this] { answer_->update_reasoning("Everything passes; time to sum up."); });
    pause(4);
    steps_.push_back([this] { answer_->update_reasoning("Everything passes; time to sum up.", true); });
    stream(ANSWER, chars_per_step, [this](const std::string& t) { answer_->set_content(t); });
    steps_.push_back([this] {
      // With --static the duration is a fixed 83250 ms, as play has not set started_ and the
      // output should not vary between runs.
      answer_->set_footer("Build", "scripted-model", finished_ ? 83250 : elapsed_ms());
      // Stops the spinner ticks from using the finished answer; the steps after this one need only
      // area_.
      answer_ = nullptr;
    });
    steps_.push_back([this] {
      area_->add_shell_output("git status --short",
                              " M src/parser/parser.cpp\n M src/parser/parser.h\n?? src/parser/NOTES.md");
    });
    steps_.push_back([this] { area_->add_compaction_divider(); });
    steps_.push_back([this] {
      area_->add_compaction_summary(
          "**Summary so far:** the parser reads its header once; tests and callers are updated.");
    });
    // Sent with the flag that the input sets while a script plays, so the conversation ends on a
    // queued message.
    steps_.push_back([this] { area_->add_user_message("And the benchmarks?", true); });
  }

  bool finished_;
  double rate_;
  ChatArea* area_ = nullptr;
  TextArea* input_ = nullptr;
  // Set and cleared by script steps; the message itself belongs to the transcript.
  ChatMessage* answer_ = nullptr;
  std::vector<std::function<void()>> steps_;
  // Index of the next step to run; step moves it on before calling the step.
  size_t next_ = 0;
  std::chrono::steady_clock::time_point started_;
  Timer step_timer_, spinner_, scroller_;
};

int run(int argc, char** argv) {
  bool finished = false;
  double rate = 400;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--static") == 0) {
      finished = true;
    } else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
      // atof gives 0 for text that is not a number, so such a value, like a negative one, becomes
      // 1. A --rate without a value prints the usage.
      rate = std::max(1.0, std::atof(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: zelkor_ui_gallery transcript [--static] [--rate TOKENS_PER_SECOND]\n");
      return 2;
    }
  }
  AppOptions options;
  options.color_depth = ui::get_color_depth();
  TranscriptScene app(options, finished, rate);
  // Registered first, since set_theme looks the theme up by name.
  app.register_theme(ui::QUORVANE_DARK.get());
  app.set_theme(ui::QUORVANE_DARK->name);
  app.set_border_rules(ui::get_border_rules());
  return app.run();
}

// Built during static initialization, which puts the scene in the gallery's list before main looks
// for it.
const SceneRegistration REGISTERED{{"transcript", "a scripted conversation: every block kind and every tool", run}};

}  // namespace
}  // namespace zelkor::ui_gallery

#pragma once
// The scrolling transcript: a column of blocks (user messages, answers,
// compaction dividers, shell escape output) that follows the bottom while the
// model works, unless the user scrolled up to read, and keeps at most
// MAX_VISIBLE_WIDGETS blocks mounted.
#include <memory>
#include <string>
#include <string_view>

#include "tui/scroll.h"
#include "tui/text.h"
#include "tui/timer.h"
#include "tui/widget.h"
#include "ui/transcript/chat_message.h"
#include "ui/transcript/look.h"

namespace zelkor::ui {

class ChatArea;

/// The scroll container of the transcript; reports every user scroll
/// gesture (wheel, scroll keys) to its ChatArea.
class ChatScroll : public tui::ScrollView {
 public:
  explicit ChatScroll(ChatArea* area = nullptr);
  std::string_view type_name() const override { return "ChatScroll"; }
  ChatArea* chat_area = nullptr;
};

/// "── Compaction ──" between the blocks before and after a compaction.
class CompactionDivider : public tui::Widget {
 public:
  explicit CompactionDivider(TranscriptLook look = TranscriptLook::detected());
  std::string_view type_name() const override { return "CompactionDivider"; }
  static constexpr std::string_view LABEL = " Compaction ";
  int content_height(int content_width) override { return 1; }
  void render_content(tui::Canvas& canvas, tui::Rect content, const tui::Style& text_style) override;
  /// The line for a content width.
  tui::Spans line_for(int content_width) const;

 private:
  TranscriptLook look_;
};

class ChatArea : public tui::Widget {
 public:
  static constexpr size_t MAX_VISIBLE_WIDGETS = 100;

  explicit ChatArea(std::string id = "chat-area", TranscriptLook look = TranscriptLook::detected(),
                    SecondsClock clock = monotonic_seconds);
  ~ChatArea() override;
  std::string_view type_name() const override { return "ChatArea"; }

  /// A user block; unless queued, the view is forced to the bottom.
  ChatMessage* add_user_message(std::string content, bool queued = false);
  /// A new, empty answer block (its raw_content is the text, or " ").
  ChatMessage* add_assistant_message(std::string content = "");
  void add_compaction_divider();
  /// An answer block that shows the summary as Markdown.
  ChatMessage* add_compaction_summary(std::string summary);
  /// "$ command" and the output lines (30 at most, then the total).
  /// `failure`, when not empty, says how the command failed (" · exit code
  /// 3"): the block then shows the error mark and colour, as a failed tool
  /// call does.
  void add_shell_output(std::string_view command, std::string_view result, std::string_view failure = {});
  /// A muted line of the application's own ("Instructions: AGENTS.md").
  void add_note(std::string_view text);
  /// Removes every block (every handle to one reads null from then on); the
  /// numbering and the user-scrolled flag stay.
  void clear_messages();
  /// Uses up the numbers of `n` blocks that are not shown: a stored
  /// conversation shown again skips the blocks pruning would remove at once
  /// (all but the newest MAX_VISIBLE_WIDGETS) and adds only the others, so a
  /// session of 10,000 messages opens as fast as one of 200.
  void skip_blocks(size_t n) { counter_ += static_cast<int>(n); }

  /// With `force`, follows the bottom again; without, scrolls to the end
  /// only while the user is not reading back.
  void scroll_to_bottom(bool force = false);
  /// Page Up / Page Down from the prompt input: one page, and the reading
  /// state decided at once from where the page move left the view.
  void user_scroll_up();
  void user_scroll_down();
  /// The reading state: true after the user scrolled away from the bottom.
  bool user_scrolled() const { return user_scrolled_; }
  /// After a user gesture has moved the view (ChatScroll calls it).
  void on_user_scroll();

  ChatScroll& scroll() { return *scroll_; }
  /// Blocks added so far, including those pruned or cleared ("msg-{n}").
  int message_counter() const { return counter_; }
  /// Blocks mounted now.
  size_t block_count() const { return scroll_->children().size(); }

  /// Where keys typed while the transcript has the focus go (the prompt
  /// input): scroll keys act here, everything else is handed on.
  void set_key_target(tui::Widget* target) { key_target_ = target; }
  bool on_key(const tui::KeyEvent& key) override;
  bool on_paste(const std::string& text) override;

  /// Removes the oldest blocks beyond MAX_VISIBLE_WIDGETS unless the user is
  /// reading back; blocks a turn still works in are kept, handles to the
  /// others read null. Runs after the next refresh when scheduled by the
  /// operations above.
  void prune();

 private:
  template <class W>
  W* add_block(std::unique_ptr<W> block);
  void schedule_prune();
  bool at_bottom();
  /// Ends the handles of the blocks [from, to) of the scroll container.
  void end_blocks(size_t from, size_t to);

  TranscriptLook look_;
  SecondsClock clock_;
  ChatScroll* scroll_ = nullptr;
  int counter_ = 0;
  bool user_scrolled_ = false;
  bool prune_scheduled_ = false;
  BlockHandle live_;  ///< the answer the running turn fills
  tui::Widget* key_target_ = nullptr;
  /// Lets a scheduled prune see that the area is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zelkor::ui

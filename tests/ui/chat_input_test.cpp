#include "ui/widgets/chat_input.h"

#include <gtest/gtest.h>

#include "tui/app.h"

namespace zelkor::ui {
namespace {

class InputApp : public tui::App {
 public:
  explicit InputApp(std::shared_ptr<PromptHistory> history) : history_(std::move(history)) {}
  void compose(tui::Screen& main) override {
    input = main.mount(std::make_unique<ChatInput>("chat-input", history_));
    input->on_submit = [this](const std::string& t) { submitted.push_back(t); };
  }
  void on_mount() override { input->focus(); }
  ChatInput* input = nullptr;
  std::vector<std::string> submitted;

 private:
  std::shared_ptr<PromptHistory> history_;
};

TEST(ChatInput, EnterSubmitsTheTrimmedTextAndRecordsIt) {
  auto history = std::make_shared<PromptHistory>();
  InputApp app(history);
  app.start_headless(40, 10);
  app.feed_bytes("  hello  ");
  app.feed_bytes("\r");
  EXPECT_EQ(app.submitted, std::vector<std::string>{"hello"});
  EXPECT_EQ(history->entries(), std::vector<std::string>{"hello"});
}

}  // namespace
}  // namespace zelkor::ui

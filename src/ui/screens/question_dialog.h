#pragma once
// The question dialog: the question tool's questions, one after the other,
// each answered by picking options (single or multiple choice) or typing an
// answer of one's own. Result: per question the chosen answer texts, or
// nothing when the user dismissed the questions.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tui/screen.h"
#include "tui/text.h"
#include "tui/textarea.h"

namespace zelkor::ui {

struct QuestionOption {
  std::string label;
  std::string description;
};

struct Question {
  std::string question;
  std::string header;
  std::vector<QuestionOption> options;
  bool multiple = false;
  bool custom = true;  ///< offers "Type your own answer"
};

/// The tool's question list as records; an element that is not an object
/// becomes a question of its text form without options.
std::vector<Question> questions_from_json(const nlohmann::ordered_json& questions);

using QuestionAnswers = std::vector<std::vector<std::string>>;

class QuestionScreen : public tui::ModalScreen<std::optional<QuestionAnswers>> {
 public:
  explicit QuestionScreen(std::vector<Question> questions);
  bool on_key(const tui::KeyEvent& key) override;
  void on_mount() override;

  /// The body's text as drawn.
  std::string body_text() const;
  size_t current() const { return current_; }
  bool editing() const { return editing_; }
  const tui::Input& answer_field() const { return *field_; }

 private:
  struct State {
    size_t cursor = 0;
    std::set<size_t> picked;
    std::string custom_text;
  };
  size_t entries() const;  ///< options, and the custom entry when offered
  bool on_custom() const;
  const Question& q() const { return questions_[current_]; }
  State& st() { return states_[current_]; }

  void refresh_body();
  void move(int delta);
  void select(size_t entry);
  void toggle(size_t entry);
  bool digit(const tui::KeyEvent& key);
  void enter();
  void submit_field();
  void advance();
  void finish();

  std::vector<Question> questions_;
  std::vector<State> states_;
  size_t current_ = 0;
  bool editing_ = false;
  bool syncing_ = false;  ///< the field's text is being set by the dialog
  tui::Text* body_ = nullptr;
  tui::Input* field_ = nullptr;
};

}  // namespace zelkor::ui

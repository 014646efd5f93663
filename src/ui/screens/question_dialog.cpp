#include "ui/screens/question_dialog.h"

#include <nlohmann/json.hpp>

#include "core/debuglog.h"
#include "text/lines.h"
#include "tui/app.h"

namespace zelkor::ui {

using tui::Color;
using tui::ThemeSlot;

namespace {

using Json = nlohmann::ordered_json;

const tui::Key UP("up"), DOWN("down"), SPACE("space");

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string member_text(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  return text_of(*it);
}

bool member_bool(const Json& o, const char* key, bool fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

int digit_of(const tui::KeyEvent& k) {
  std::string t = k.text();
  return t.size() == 1 && t[0] >= '1' && t[0] <= '9' ? t[0] - '0' : 0;
}

}  // namespace

std::vector<Question> questions_from_json(const Json& questions) {
  std::vector<Question> out;
  if (!questions.is_array()) return out;
  for (const Json& e : questions) {
    Question q;
    if (!e.is_object()) {
      q.question = text_of(e);
      out.push_back(std::move(q));
      continue;
    }
    q.question = member_text(e, "question");
    q.header = member_text(e, "header");
    q.multiple = member_bool(e, "multiple", false);
    q.custom = member_bool(e, "custom", true);
    auto opts = e.find("options");
    if (opts != e.end() && opts->is_array()) {
      for (const Json& o : *opts) {
        if (o.is_object())
          q.options.push_back({member_text(o, "label"), member_text(o, "description")});
        else
          q.options.push_back({text_of(o), {}});
      }
    }
    out.push_back(std::move(q));
  }
  return out;
}

QuestionScreen::QuestionScreen(std::vector<Question> questions)
    : questions_(std::move(questions)), states_(questions_.size()) {
  auto* column = mount(std::make_unique<tui::Widget>("question-dialog"));
  column->box.width = tui::Dim::cells(70);
  // At most 80 % of the screen: the limit sits on the column, whose parent is
  // the screen (on the body it would be 80 % of the column fitted around it);
  // a long body gives up rows, the answer field keeps its own.
  column->box.max_height = tui::Dim::percent(80);
  body_ = column->mount(std::make_unique<tui::Text>("Loading...", tui::Style{}, "question-body"));
  body_->box.padding = tui::Edges::vh(1, 2);
  body_->box.min_height = 8;
  body_->box.shrink = true;
  body_->box.background = Color::theme(ThemeSlot::SURFACE);
  body_->box.border = tui::Border::solid(Color::theme(ThemeSlot::BORDER));
  field_ = column->mount(std::make_unique<tui::Input>("question-input"));
  field_->placeholder = "Type your answer...";
  field_->box.margin.top = 1;
  field_->box.background = Color::theme(ThemeSlot::BOOST);
  field_->box.border = tui::Border::solid(Color::theme(ThemeSlot::BORDER));
  field_->box.border.focus_color = Color::theme(ThemeSlot::PRIMARY);

  field_->on_change = [this](const std::string& v) {
    if (syncing_ || questions_.empty()) return;
    st().custom_text = v;
    size_t custom = q().options.size();
    if (!q().multiple) {
      // Typing is choosing the custom answer.
      editing_ = true;
      st().picked = {custom};
    } else if (!text::strip(v).empty()) {
      st().picked.insert(custom);
    } else {
      st().picked.erase(custom);
    }
    refresh_body();
  };
  field_->on_submit = [this](const std::string&) { submit_field(); };
  field_->add_key_intercept([this](const tui::KeyEvent& k) {
    // Before anything is typed, digits (and Space in a multiple-choice
    // question) still choose, as they do everywhere else in the dialog.
    if (editing_ || !field_->value().empty()) return false;
    if (digit_of(k)) return digit(k);
    if (q().multiple && (k.is(SPACE) || k.text() == " ")) {
      toggle(st().cursor);
      return true;
    }
    return false;
  });

  define_action("up", [this] { move(-1); });
  define_action("down", [this] { move(1); });
  define_action("enter", [this] { enter(); });
  define_action("cancel", [this] { dismiss(std::nullopt); });
  define_action("quit", [this] {
    dismiss(std::nullopt);
    if (tui::App* a = app()) a->exit(0);
  });
  bind("up", "up");
  bind("down", "down");
  bind("enter", "enter");
  bind("escape", "cancel");
  bind("ctrl+q", "quit");
  if (!questions_.empty()) refresh_body();
}

bool QuestionScreen::on_key(const tui::KeyEvent& k) {
  if (questions_.empty()) return false;
  if (digit_of(k)) return digit(k);
  if (q().multiple && (k.is(SPACE) || k.text() == " ")) {
    toggle(st().cursor);
    return true;
  }
  return false;
}

void QuestionScreen::on_mount() {
  // Nothing to ask: answer at once with no answers.
  if (questions_.empty())
    if (tui::App* a = app()) a->call_later([this] { dismiss(QuestionAnswers{}); });
}

size_t QuestionScreen::entries() const { return q().options.size() + (q().custom ? 1 : 0); }

bool QuestionScreen::on_custom() const {
  return q().custom && states_[current_].cursor == q().options.size();
}

std::string QuestionScreen::body_text() const { return body_->plain(); }

void QuestionScreen::refresh_body() {
  try {
    const Question& qu = q();
    const State& s = states_[current_];
    std::string b;
    if (questions_.size() > 1 && !qu.header.empty())
      b += qu.header + "  (" + std::to_string(current_ + 1) + "/" + std::to_string(questions_.size()) + ")\n";
    b += qu.question + "\n";
    if (qu.multiple) b += "(select all that apply)\n";
    b += "\n";
    for (size_t i = 0; i < qu.options.size(); ++i) {
      b += (s.cursor == i ? ">" : " ");
      b += " " + std::to_string(i + 1) + ".";
      if (qu.multiple) b += std::string(" [") + (s.picked.count(i) ? "x" : " ") + "] ";
      else b += " ";
      b += qu.options[i].label + "\n";
      if (!qu.options[i].description.empty()) b += "     " + qu.options[i].description + "\n";
    }
    size_t custom = qu.options.size();
    if (qu.custom) {
      b += (s.cursor == custom ? ">" : " ");
      b += " " + std::to_string(custom + 1);
      if (qu.multiple) b += std::string(". [") + (s.picked.count(custom) ? "x" : " ") + "] Type your own answer\n";
      else b += ". Type your own answer\n";
      if (s.picked.count(custom) && !s.custom_text.empty()) b += "     " + s.custom_text + "\n";
    }
    b += "\n";
    b += on_custom() ? "Type your answer above, then press Enter to confirm" : "\u2191\u2193 select | enter confirm | esc dismiss";
    body_->update(std::move(b));

    tui::App* a = app();
    if (on_custom()) {
      field_->box.visible = true;
      if (field_->value() != s.custom_text) {
        syncing_ = true;
        field_->set_value(s.custom_text);
        syncing_ = false;
      }
      if (a && !editing_ && !field_->has_focus()) field_->focus();
    } else {
      field_->box.visible = false;
      editing_ = false;
      if (a && a->focused() == field_) a->set_focus(nullptr);
    }
    refresh(true);
  } catch (...) {
    log_exception("question_refresh_body");
  }
}

void QuestionScreen::move(int delta) {
  if (editing_) return;
  size_t n = entries();
  if (n == 0) return;
  size_t& c = st().cursor;
  if (delta < 0 && c > 0) --c;
  if (delta > 0 && c + 1 < n) ++c;
  refresh_body();
}

void QuestionScreen::select(size_t entry) {
  st().cursor = entry;
  st().picked = {entry};
  if (q().custom && entry == q().options.size()) {
    editing_ = true;
    refresh_body();
    if (app()) field_->focus();
    return;
  }
  advance();
}

void QuestionScreen::toggle(size_t entry) {
  if (entry >= entries()) return;
  auto& p = st().picked;
  if (!p.erase(entry)) p.insert(entry);
  refresh_body();
}

bool QuestionScreen::digit(const tui::KeyEvent& k) {
  if (editing_) return false;
  size_t n = static_cast<size_t>(digit_of(k));
  if (n == 0 || n > entries()) return true;  // a digit beyond the entries does nothing
  st().cursor = n - 1;
  if (q().multiple)
    toggle(n - 1);
  else
    select(n - 1);
  return true;
}

void QuestionScreen::enter() {
  if (questions_.empty() || editing_) return;
  if (q().multiple) return advance();  // Enter confirms the marks
  if (entries() == 0) return advance();
  select(st().cursor);
}

void QuestionScreen::submit_field() {
  if (questions_.empty()) return;
  size_t custom = q().options.size();
  if (q().multiple) {
    st().custom_text = std::string(text::strip(field_->value()));
    if (!st().custom_text.empty()) st().picked.insert(custom);
    return advance();
  }
  if (!editing_) return select(custom);  // Enter on the custom entry opens it for typing
  st().custom_text = std::string(text::strip(field_->value()));
  editing_ = false;
  advance();
}

void QuestionScreen::advance() {
  editing_ = false;
  if (current_ + 1 < questions_.size()) {
    ++current_;
    refresh_body();
  } else {
    finish();
  }
}

void QuestionScreen::finish() {
  QuestionAnswers out;
  for (size_t i = 0; i < questions_.size(); ++i) {
    std::vector<std::string> answers;
    const Question& qu = questions_[i];
    for (size_t e : states_[i].picked) {
      if (e < qu.options.size()) {
        answers.push_back(qu.options[e].label);
      } else {
        std::string t(text::strip(states_[i].custom_text));
        if (!t.empty()) answers.push_back(std::move(t));
      }
    }
    out.push_back(std::move(answers));
  }
  dismiss(std::move(out));
}

}  // namespace zelkor::ui

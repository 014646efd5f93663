// Sessions: the conversation in memory tied to its stored file, the stored
// conversation shown again, and titles asked from the model.
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>

#include "api/client.h"
#include "core/debuglog.h"
#include "core/prompts.h"
#include "store/session.h"
#include "store/session_store.h"
#include "text/lines.h"
#include "tools/context.h"
#include "ui/app/app.h"
#include "ui/transcript/chat_area.h"
#include "ui/widgets/logo.h"
#include "ui/widgets/status_bar.h"

namespace zelkor::ui {

namespace {
// A stored tool message as the transcript shows it: its text and the status
// it was saved with (a file from before statuses were kept shows a success).
tools::ToolResult stored_result(const api::Message& m) {
  return tools::ToolResult(m.text(), m.status.value_or(tools::ToolStatus{}));
}
}  // namespace

namespace {

constexpr size_t TITLE_MAX = 80;
constexpr size_t FALLBACK_WORDS = 6;
constexpr size_t FALLBACK_MAX = 60;

bool digits(std::string_view s, size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool is_task_management_prompt(const std::string& text) {
  return text.starts_with("Always respond in the same language") && text.find("Task Management") != std::string::npos;
}

std::string capitalized(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

bool is_space_or_punct(char c) {
  return (c >= 0 && c <= ' ') || (c > ' ' && c < '0') || (c > '9' && c < 'A') || (c > 'Z' && c < 'a' && c != '_') ||
         (c > 'z' && c <= '~');
}

bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80;
}

std::string_view strip_quotes(std::string_view s) {
  s = text::strip(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return text::strip(s);
}

}  // namespace

std::string strip_title_markdown(std::string_view title) {
  std::string_view s = text::strip(title);
  // "# Title" and "## Title ##": the heading marks, not a "#" in the text.
  size_t hashes = 0;
  while (hashes < s.size() && s[hashes] == '#') ++hashes;
  if (hashes > 0 && hashes <= 6 && (hashes == s.size() || s[hashes] == ' ' || s[hashes] == '\t')) {
    s = text::strip(s.substr(hashes));
    size_t end = s.size();
    while (end > 0 && s[end - 1] == '#') --end;
    if (end < s.size() && (end == 0 || s[end - 1] == ' ' || s[end - 1] == '\t')) s = text::strip(s.substr(0, end));
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '`') {  // code spans keep their text
      ++i;
      continue;
    }
    if (c == '*' || c == '_' || c == '~') {
      size_t run = i;
      while (run < s.size() && s[run] == c) ++run;
      char before = i == 0 ? ' ' : s[i - 1];
      char after = run == s.size() ? ' ' : s[run];
      // A delimiter opens before a word or closes after one; between two
      // word characters it is part of the text ("snake_case", "2*3"), and
      // a single "~" is text too.
      auto blank = [](char ch) { return ch >= 0 && ch <= ' '; };
      bool opens = !blank(after) && (!is_space_or_punct(after) || is_space_or_punct(before));
      bool closes = !blank(before) && (!is_space_or_punct(before) || is_space_or_punct(after));
      bool inside_word = is_word_char(before) && is_word_char(after);
      if ((opens || closes) && !inside_word && !(c == '~' && run - i < 2)) {
        i = run;
        continue;
      }
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    out += c;
    ++i;
  }
  // What was between removed marks may leave doubled blanks.
  std::string tidy;
  for (char c : out) {
    if (c == ' ' && (tidy.empty() || tidy.back() == ' ')) continue;
    tidy += c;
  }
  return std::string(text::strip(tidy));
}

size_t answer_open_calls(std::vector<api::Message>& messages, const std::string& text) {
  size_t added = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role != api::RoleKind::assistant || !messages[i].tool_calls || messages[i].tool_calls->empty())
      continue;
    const std::vector<api::ToolCall> calls = *messages[i].tool_calls;
    size_t end = i + 1;
    while (end < messages.size() && messages[end].role == api::RoleKind::tool) ++end;
    std::vector<api::Message> results(std::make_move_iterator(messages.begin() + static_cast<long>(i) + 1),
                                      std::make_move_iterator(messages.begin() + static_cast<long>(end)));
    auto answered = [&](const std::string& id) {
      return std::any_of(results.begin(), results.end(), [&](const api::Message& r) { return r.tool_call_id == id; });
    };
    size_t missing = 0;
    for (const auto& c : calls) missing += answered(c.id) ? 0 : 1;
    if (missing == 0) {
      std::move(results.begin(), results.end(), messages.begin() + static_cast<long>(i) + 1);
      i = end - 1;
      continue;
    }
    // Each call's result in the calls' order (the transcript pairs them by
    // position), then whatever answered no call of this message.
    std::vector<api::Message> ordered;
    std::vector<bool> used(results.size(), false);
    for (const auto& c : calls) {
      size_t r = 0;
      while (r < results.size() && (used[r] || results[r].tool_call_id != c.id)) ++r;
      if (r < results.size()) {
        used[r] = true;
        ordered.push_back(std::move(results[r]));
      } else {
        api::ToolStatus status;
        status.outcome = api::Outcome::cancelled;
        ordered.push_back(api::Message::tool(c.id, text, status));
      }
    }
    for (size_t r = 0; r < results.size(); ++r)
      if (!used[r]) ordered.push_back(std::move(results[r]));
    messages.erase(messages.begin() + static_cast<long>(i) + 1, messages.begin() + static_cast<long>(end));
    messages.insert(messages.begin() + static_cast<long>(i) + 1, std::make_move_iterator(ordered.begin()),
                    std::make_move_iterator(ordered.end()));
    added += missing;
    i += ordered.size();
  }
  return added;
}

std::string session_title_of(std::string_view name) {
  size_t dash = name.find(" - ");
  if (dash != std::string_view::npos && is_default_session_name(name.substr(0, dash))) return std::string(name.substr(dash + 3));
  return std::string(name);
}

bool is_default_session_name(std::string_view n) {
  return n.size() == 16 && digits(n, 0, 4) && n[4] == '-' && digits(n, 5, 2) && n[7] == '-' && digits(n, 8, 2) &&
         n[10] == ' ' && digits(n, 11, 2) && n[13] == ':' && digits(n, 14, 2);
}

std::string clean_generated_title(std::string_view raw) {
  // The first line only, and that before the quotes are looked at: a quoted
  // title followed by lines of explanation keeps neither its quotes nor them.
  std::string_view s = text::strip(raw);
  size_t nl = s.find_first_of("\r\n");
  if (nl != std::string_view::npos) s = s.substr(0, nl);
  // Quotes around the Markdown and inside it alike: "**\"Title\"**".
  std::string plain = strip_title_markdown(strip_quotes(s));
  return std::string(strip_quotes(plain));
}

std::string fallback_title(std::string_view first_text) {
  const std::string plain = strip_title_markdown(first_text);
  std::string_view first = plain;
  std::string joined;
  size_t words = 0, i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < first.size() && words < FALLBACK_WORDS) {
    while (i < first.size() && is_space(first[i])) ++i;
    size_t start = i;
    while (i < first.size() && !is_space(first[i])) ++i;
    if (i == start) break;
    if (!joined.empty()) joined += ' ';
    joined.append(first.substr(start, i - start));
    ++words;
  }
  if (text::code_points(joined) > FALLBACK_MAX) return std::string(text::utf8_prefix(joined, FALLBACK_MAX - 3)) + "...";
  return joined;
}

void ZelkorApp::new_session(const std::string& agent) {
  current_session_ = std::make_unique<store::Session>(store::create_session("", client_->model, chat_mode_, "", agent));
  todos_->clear();
  messages_.clear();
  *usage_ = api::Usage{};
  chat_area_->clear_messages();
  show_logo(true, nullptr);
  status_bar_->set_session_name(current_session_->name);
}

bool ZelkorApp::worth_saving() const {
  // Asked at every save: a long conversation is decided by its first
  // exchange, not read through.
  bool has_user = false, has_answer = false;
  for (const auto& m : messages_) {
    if (m.role == api::RoleKind::user) has_user = true;
    if (m.role == api::RoleKind::assistant && !text::strip(m.text()).empty()) has_answer = true;
    if (has_user && has_answer) return true;
  }
  return false;
}

void ZelkorApp::save_session() {
  if (!current_session_ || !worth_saving()) return;
  current_session_->mode = chat_mode_;
  current_session_->updated_at = store::now_seconds();
  // A snapshot for the store's thread, which writes it after this returns:
  // each message's file text is built once and shared, in runs that stay
  // from save to save while their messages do, so a save of a long session
  // hands over a few pointers.
  current_session_->message_texts.update(messages_.size(),
                                         [this](size_t i) -> const auto& { return messages_[i].stored_form(); });
  store::Session snapshot = *current_session_;
  try {
    session_store_->save(std::move(snapshot));
  } catch (const std::exception& e) {
    log_exception("save_session");
    notify("Session not saved: " + std::string(e.what()), tui::Severity::ERROR, 8);
  }
}

void ZelkorApp::set_session_store(std::shared_ptr<store::SessionStore> store) {
  session_store_ = std::move(store);
  // A failed write is reported on the store's thread and shown on the loop.
  session_store_->on_error = [this, loop = io().get_executor()](const std::string&, const std::string& error) {
    asio::post(loop, [this, error] { notify("Session not saved: " + error, tui::Severity::ERROR, 8); });
  };
}

asio::awaitable<void> ZelkorApp::flush_sessions() {
  auto timer = std::make_shared<asio::steady_timer>(io(), asio::steady_timer::time_point::max());
  auto written = std::make_shared<std::atomic<bool>>(false);
  session_store_->flush([timer, written, loop = io().get_executor()] {
    asio::post(loop, [timer, written] {
      written->store(true);
      timer->cancel();
    });
  });
  // Told on the loop, so the flag is only read here; a cancelled shutdown
  // stops waiting (the store still writes everything before it is gone).
  while (!written->load()) {
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!written->load() && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      break;
  }
}

void ZelkorApp::install_session_hooks() {
  // A subagent's session is written by the store's thread like the parent's;
  // the turn that ran it ends once it is on disk.
  turn_->add_after_turn([this](const TurnEnd&) -> asio::awaitable<void> {
    if (!child_sessions_saved_) co_return;
    child_sessions_saved_ = false;
    co_await flush_sessions();
  });
}

asio::awaitable<void> ZelkorApp::load_session(std::unique_ptr<store::Session> session) {
  current_session_ = std::move(session);
  chat_mode_ = current_session_->mode;
  tools::Json todos = tools::Json::array();
  for (const auto& t : current_session_->todos) todos.push_back(t);
  todos_->set(todos);
  messages_.clear();
  *usage_ = api::Usage{};
  for (const auto& d : current_session_->messages) {
    try {
      messages_.push_back(api::Message::from_dict(d));
    } catch (...) {
      log_exception("load_session");
    }
  }
  // A session that ended during a tool call (killed, or a crash) has calls
  // without results, which endpoints that check the pairs reject.
  answer_open_calls(messages_, cancelled_call_text(StopReason::SHUTDOWN));
  // The conversation now lives in messages_; each save stores it anew. Its
  // file texts are built here, while the session opens, rather than by the
  // first save, in the middle of typing.
  current_session_->messages.clear();
  current_session_->messages.shrink_to_fit();
  for (const auto& m : messages_) m.stored_form();
  show_logo(false, nullptr);
  co_await rebuild_chat_from_messages();
  chat_area_->scroll_to_bottom(true);
  status_bar_->set_session_name(current_session_->name);
  status_bar_->set_mode_name(current_session_->mode);
  status_bar_->update_render();
}

asio::awaitable<void> ZelkorApp::rebuild_chat_from_messages() {
  chat_area_->clear_messages();
  const std::string footer_mode = capitalized(chat_mode_);
  const std::string model = current_session_ ? current_session_->model : std::string();

  // Pruning keeps only the newest blocks: the older ones are counted, not
  // built, so a long session opens as fast as a short one.
  size_t total = 0;
  for (size_t i = 0; i < messages_.size();) {
    const api::Message& m = messages_[i++];
    if (m.role == api::RoleKind::user) {
      total += is_task_management_prompt(m.text()) ? 0 : 1;
    } else if (m.role == api::RoleKind::tool) {
      ++total;
    } else if (m.role == api::RoleKind::assistant) {
      total += m.summary ? 2 : 1;
      while (i < messages_.size() && messages_[i].role == api::RoleKind::tool) ++i;
    }
  }
  const size_t skip = total > ChatArea::MAX_VISIBLE_WIDGETS ? total - ChatArea::MAX_VISIBLE_WIDGETS : 0;
  chat_area_->skip_blocks(skip);
  size_t block_no = 0;
  auto shown = [&] { return block_no++ >= skip; };

  size_t i = 0;
  while (i < messages_.size()) {
    const api::Message& m = messages_[i];
    if (m.role == api::RoleKind::user) {
      if (!is_task_management_prompt(m.text()) && shown()) chat_area_->add_user_message(m.text());
      ++i;
    } else if (m.role == api::RoleKind::tool) {
      if (shown()) {
        ChatMessage* block = chat_area_->add_assistant_message("");
        block->add_tool_result("", stored_result(m));
      }
      ++i;
    } else if (m.role == api::RoleKind::assistant) {
      if (m.summary && shown()) chat_area_->add_compaction_divider();
      size_t k = i + 1;
      while (k < messages_.size() && messages_[k].role == api::RoleKind::tool) ++k;
      if (!shown()) {
        i = k;
        continue;
      }
      std::vector<ToolCallPtr> calls;
      if (m.tool_calls)
        for (const auto& c : *m.tool_calls) calls.push_back(make_tool_call(c));
      std::vector<tools::ToolResult> results;
      for (size_t r = i + 1; r < k; ++r) results.push_back(stored_result(messages_[r]));
      ChatMessage* block = chat_area_->add_assistant_message(m.text());
      if (!m.text().empty()) co_await block->update_content(m.text());
      if (m.reasoning_content && !m.reasoning_content->empty()) block->update_reasoning(*m.reasoning_content, true);
      for (size_t c = 0; c < calls.size(); ++c) {
        block->add_tool_call(calls[c]);
        if (c < results.size()) block->add_tool_result(calls[c]->id, results[c]);
      }
      for (size_t r = calls.size(); r < results.size(); ++r) block->add_tool_result("", results[r]);
      if (!model.empty()) block->set_footer(footer_mode, model, 0.0);
      i = k;
    } else {
      ++i;  // system messages and anything unknown
    }
  }
}

asio::awaitable<void> ZelkorApp::generate_title(std::string first_user_text) {
  if (!current_session_) co_return;
  // The session the title is for: the user may start or load another one
  // while the request runs.
  const std::string session_id = current_session_->id;
  std::string title;
  try {
    std::vector<api::Message> request{api::Message::user(prompt("title") + "\n\n" + first_user_text)};
    api::ChatOptions options;
    options.stream = true;
    api::Usage title_usage;  // a request of its own: the conversation's figure stays
    options.usage = &title_usage;
    std::string answer;
    co_await client_->chat_completions(request, options, [&](const api::StreamEvent& e) {
      if (e.kind == api::EventKind::error) return false;
      if (e.kind == api::EventKind::content) answer += e.text;
      return true;
    });
    title = clean_generated_title(answer);
    if (title.empty() || text::code_points(title) > TITLE_MAX) title = fallback_title(first_user_text);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    log_exception("generate_title");
    title = fallback_title(first_user_text);
  } catch (...) {
    log_exception("generate_title");
    title = fallback_title(first_user_text);
  }
  if (title.empty()) co_return;
  if (current_session_ && current_session_->id == session_id) {
    current_session_->name = store::default_session_name(current_session_->created_at) + " - " + title;
    status_bar_->set_session_name(current_session_->name);
    save_session();
  } else {
    // Renamed where it is stored; the session now current is not touched.
    if (std::optional<store::Session> other = session_store_->load(session_id)) {
      other->name = store::titled_session_name(*other, title);
      session_store_->save(std::move(*other));
    } else {
      log("generate_title: session not found: " + session_id);
    }
  }
}

}  // namespace zelkor::ui

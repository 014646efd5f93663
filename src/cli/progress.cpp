#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "text/lines.h"
#include "tui/unicode.h"
#include "ui/transcript/display_text.h"
#include "ui/transcript/tool_text.h"

namespace zelkor::cli {

namespace {

constexpr auto TICK = std::chrono::milliseconds(150);
constexpr std::string_view WAITING_TEXT = "Thinking...";
constexpr int OUTCOME_CHARS = 80;

void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed terminal: signs of life are not worth failing for
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

int stderr_columns() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The first line of a text that is not blank, without surrounding blanks.
std::string_view first_line(std::string_view text) {
  for (auto line : text::split_lines(text)) {
    std::string_view l = text::strip(line);
    if (!l.empty()) return l;
  }
  return {};
}

// What became of a call, in a few words, and whether it failed.
struct Outcome {
  std::string text;
  bool failed = false;
};

Outcome outcome_of(std::string_view name, std::string_view result, const ui::CharCapability& chars) {
  const std::string dot = " " + chars.middle_dot + " ";
  auto cut = [&](std::string_view s) { return tui::truncate(tui::sanitize(s), OUTCOME_CHARS, chars.ellipsis); };
  std::string_view body = text::strip(result);
  if (starts_with(body, "Error")) return {dot + cut(first_line(body)), true};
  if (body == "(interrupted by user)") return {dot + "interrupted", true};
  if (name == "bash") {
    if (body.find("Command timed out before completion.") != std::string_view::npos) return {dot + "timed out", true};
    auto lines = text::split_lines(body);
    constexpr std::string_view EXITED = "Command exited with code ";
    std::string_view last = lines.empty() ? std::string_view{} : text::strip(lines.back());
    if (starts_with(last, EXITED) && last.size() > EXITED.size() + 1 && last.back() == '.')
      return {dot + "exit code " + std::string(last.substr(EXITED.size(), last.size() - EXITED.size() - 1)), true};
    if (body == "(no output)") return {dot + "no output", false};
    return {dot + std::to_string(lines.size()) + (lines.size() == 1 ? " line" : " lines"), false};
  }
  std::string summary = ui::tool_result_summary(name, result, chars);
  if (!summary.empty()) return {summary, false};
  std::string_view line = first_line(body);
  if (line.empty()) return {};
  return {dot + cut(line), false};
}

}  // namespace

Progress::Options Progress::detect() {
  Options o;
  o.enabled = isatty(STDERR_FILENO) == 1;
  if (!o.enabled) return o;
  // Colour depth as for a terminal on stdout, since stderr is one; a
  // terminal that asks for no colour gets plain text without escapes.
  o.depth = ui::detect_color_depth(ui::process_env(), true, false);
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  bool plain = (no_color && *no_color) || (term && std::string_view(term) == "dumb") || o.depth == ColorDepth::MONO;
  o.styled = !plain;
  o.width = stderr_columns;
  o.write = write_stderr;
  return o;
}

Progress::Progress(asio::any_io_executor ex, Options options)
    : options_(std::move(options)),
      look_(ui::TranscriptLook::for_depth(options_.depth)),
      encoder_(options_.depth, nullptr, [](std::string_view) {}),
      timer_(ex) {
  if (!options_.width) options_.width = [] { return 80; };
  if (!options_.write) options_.write = write_stderr;
}

Progress::~Progress() {
  *alive_ = false;
  timer_.cancel();
}

std::string Progress::encode(const tui::Spans& line) const {
  if (options_.styled) return encoder_.encode(line);
  std::string out;
  for (const auto& span : line) out += span.text;
  return tui::sanitize(out);
}

std::string Progress::fit(std::string_view text, int room) const {
  std::string safe = tui::sanitize(text);
  if (tui::display_width(safe) <= room) return safe;
  return tui::truncate(safe, std::max(1, room), look_.chars->ellipsis);
}

void Progress::set_status(std::string text, bool spinner) {
  status_ = std::move(text);
  spinner_ = spinner;
  draw();
  arm_timer();
}

void Progress::draw() {
  if (!options_.enabled) return;
  if (status_.empty() || (line_free_ && !line_free_())) {
    clear();
    return;
  }
  // One row, never wrapped: a wrapped status could not be erased in place.
  int room = std::max(1, options_.width() - 1);
  std::string text;
  tui::Spans line;
  if (options_.styled) {
    if (spinner_) line.push_back({look_.spinner_frame(ticks_) + " ", look_.style(&ui::Palette::warning).bold()});
    line.push_back({fit(status_, room - tui::line_width(line)), look_.muted()});
    if (shown_ && encode(line) == shown_text_) return;
    shown_text_ = encode(line);
    options_.write("\r" + shown_text_ + "\x1b[K");
  } else {
    // No escapes: the text once, erased later with blanks.
    std::string plain = fit(status_, room);
    if (shown_ && plain == shown_text_) return;
    clear();
    shown_text_ = plain;
    options_.write("\r" + plain);
  }
  shown_ = true;
  shown_width_ = options_.styled ? 0 : static_cast<size_t>(tui::display_width(shown_text_));
}

void Progress::clear() {
  if (!shown_) return;
  if (options_.styled)
    options_.write("\r\x1b[K");
  else
    options_.write("\r" + std::string(shown_width_, ' ') + "\r");
  shown_ = false;
  shown_text_.clear();
}

void Progress::stop() {
  clear();
  status_.clear();
  retry_until_.reset();
}

void Progress::arm_timer() {
  if (!options_.enabled || timer_armed_ || status_.empty()) return;
  // Plain text does not animate; it only waits for a retry's delay to pass.
  if (!options_.styled && !retry_until_) return;
  timer_armed_ = true;
  if (options_.styled)
    timer_.expires_after(TICK);
  else
    timer_.expires_at(*retry_until_);
  timer_.async_wait([this, alive = alive_](const asio::error_code& ec) {
    if (!*alive) return;
    timer_armed_ = false;
    if (!ec) on_tick();
  });
}

void Progress::on_tick() {
  ++ticks_;
  if (retry_until_ && std::chrono::steady_clock::now() >= *retry_until_) {
    retry_until_.reset();
    if (!status_.empty()) status_ = std::string(WAITING_TEXT);
  }
  draw();
  arm_timer();
}

void Progress::waiting() {
  retry_until_.reset();
  set_status(std::string(WAITING_TEXT));
}

void Progress::reasoning(std::string_view reasoning) {
  retry_until_.reset();  // the attempt after the wait is streaming
  std::string title = ui::detail::extract_thinking_title(reasoning);
  set_status(title.empty() ? "Thinking" : "Thinking: " + title);
}

void Progress::retry(const api::StreamEvent& event) {
  double delay = ui::retry_wait(event).delay_seconds;
  retry_until_ = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay));
  timer_.cancel();  // re-armed for the retry's deadline
  timer_armed_ = false;
  set_status(ui::retry_line(event), false);
}

void Progress::tools_started(const std::vector<api::ToolCall>& calls) {
  running_ = calls;
  retry_until_.reset();
  if (running_.empty()) {
    stop();
    return;
  }
  const auto& first = running_.front();
  std::string text = ui::tool_display_name(first.name.empty() ? "?" : first.name);
  std::string label = ui::tool_header_label(first.name, first.arguments, *look_.chars);
  if (!label.empty()) text += "  " + std::string(label.substr(0, label.find('\n')));
  if (running_.size() > 1) text += " (+" + std::to_string(running_.size() - 1) + " more)";
  set_status(std::move(text));
}

void Progress::tool_done(const api::ToolCall& call, const std::string& result) {
  if (!options_.enabled) return;
  auto it = std::find_if(running_.begin(), running_.end(), [&](const api::ToolCall& c) { return c.id == call.id; });
  if (it != running_.end()) running_.erase(it);
  if (running_.empty()) status_.clear();
  print(tool_line(call, result));
  if (!running_.empty()) {
    auto rest = std::move(running_);
    tools_started(rest);
  }
}

void Progress::cut_at_limit() {
  if (!options_.enabled) return;
  print({{"  " + look_.chars->cross + " ", look_.style(&ui::Palette::warning).bold()},
         {"The answer was cut off at the model's output limit.", look_.style(&ui::Palette::warning)}});
}

tui::Spans Progress::tool_line(const api::ToolCall& call, const std::string& result) const {
  const ui::CharCapability& chars = *look_.chars;
  std::string display = ui::tool_display_name(call.name.empty() ? "?" : call.name);
  std::string label = ui::tool_header_label(call.name, call.arguments, chars);
  // One line per call: a multi-line label keeps its first line.
  if (size_t nl = label.find('\n'); nl != std::string::npos) label = label.substr(0, nl) + " " + chars.ellipsis;
  Outcome outcome = outcome_of(call.name, result, chars);
  tui::Spans line;
  if (outcome.failed)
    line.push_back({"  " + chars.cross + " ", look_.style(&ui::Palette::error).bold()});
  else
    line.push_back({"  " + ui::tool_icon(call.name, chars) + " ", look_.muted().bold()});
  line.push_back({display, look_.style(&ui::Palette::accent).bold()});
  if (!label.empty()) line.push_back({"  " + label, look_.muted()});
  if (!outcome.text.empty())
    line.push_back({outcome.text, outcome.failed ? look_.style(&ui::Palette::error) : look_.muted()});
  return line;
}

void Progress::print(const tui::Spans& line) {
  bool had_status = shown_;
  clear();
  // Cut to the terminal's width from the end of the line backwards.
  int room = std::max(1, options_.width() - 1);
  tui::Spans fitted;
  int used = 0;
  for (const auto& span : line) {
    if (used >= room) break;
    std::string text = fit(span.text, room - used);
    used += tui::display_width(text);
    fitted.push_back({std::move(text), span.style});
  }
  options_.write(encode(fitted) + "\r\n");
  if (had_status || !status_.empty()) draw();
}

}  // namespace zelkor::cli

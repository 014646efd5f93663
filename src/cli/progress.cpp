/*
 * Keeps one transient status row at the cursor and prints permanent lines in its place, drawing
 * the row again below them. The calls that report a state turn it into a short text for
 * set_status, which draws the row and arms the timer; a tick redraws and arms the next wait while
 * there is a status. clear erases the row but keeps its text, so a later tick can bring it back,
 * whereas stop forgets the text as well. Output and terminal width go through the callbacks in the
 * options.
 */
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "text/lines.h"
#include "tui/unicode.h"
#include "ui/transcript/display_text.h"
#include "tools/presentation.h"
#include "ui/transcript/tool_text.h"

namespace zelkor::cli {

namespace {

constexpr auto TICK = std::chrono::milliseconds(150);
constexpr std::string_view WAITING_TEXT = "Thinking...";

// write may accept only part of the bytes, so the loop drops what was taken and sends the rest; a
// call interrupted by a signal is tried again.
void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed terminal: signs of life are not worth failing for
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Falls back to 80 columns when the size cannot be read or is reported as zero.
int stderr_columns() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

Progress::Options Progress::detect() {
  Options o;
  o.enabled = isatty(STDERR_FILENO) == 1;
  // Width and write stay unset here; the constructor fills them in.
  if (!o.enabled) return o;
  // Colour depth as for a terminal on stdout, since stderr is one; a
  // terminal that asks for no colour gets plain text without escapes.
  o.depth = ui::detect_color_depth(ui::process_env(), true, false);
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // An empty NO_COLOR does not count as a request for plain text.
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
  // Missing callbacks get defaults, so draw and print can call both without a check.
  if (!options_.width) options_.width = [] { return 80; };
  if (!options_.write) options_.write = write_stderr;
}

Progress::~Progress() {
  *alive_ = false;
  // Cancelling does not stop the handler from running later, when this object is gone. The handler
  // therefore holds its own share of the flag and reads it before it touches a member.
  timer_.cancel();
}

std::string Progress::encode(const tui::Spans& line) const {
  if (options_.styled) return encoder_.encode(line);
  std::string out;
  for (const auto& span : line) out += span.text;
  return tui::sanitize(out);
}

// Sanitizes first, so that the width is measured on the text that is really written. A room of
// zero or less still leaves one column to truncate to.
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
  // When the line is not free the row goes but status_ stays, so a later draw shows it again.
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
    // An unchanged row is not written again; shown_ is checked too because clear empties the
    // remembered text.
    if (shown_ && encode(line) == shown_text_) return;
    shown_text_ = encode(line);
    // The carriage return overwrites in place, and the escape wipes the tail of a longer earlier
    // text.
    options_.write("\r" + shown_text_ + "\x1b[K");
  } else {
    // No escapes: the text once, erased later with blanks.
    std::string plain = fit(status_, room);
    if (shown_ && plain == shown_text_) return;
    // Without an erase escape a shorter text would leave the old tail visible, so the old row is
    // blanked first: 20 columns shown means 20 spaces written.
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

// A wait that is still armed needs no cancelling: its tick finds an empty status, draws nothing
// and arms no further wait.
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
  // With styling, ticks come every 150 ms, so a 2 s delay ends at about the 14th tick (2.1 s); in
  // plain text the timer is set to the deadline itself.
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
  // The delay may be a fraction, so it goes through a floating-point duration: 1.5 becomes 1500 ms
  // instead of 1 s.
  double delay = ui::retry_wait(event).delay_seconds;
  retry_until_ = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay));
  timer_.cancel();  // re-armed for the retry's deadline
  timer_armed_ = false;
  set_status(ui::retry_line(event), false);
}

// Keeps a copy of the calls for tool_done to shrink, and names only the first one: three calls
// give its name and label followed by "(+2 more)".
void Progress::tools_started(const std::vector<api::ToolCall>& calls) {
  running_ = calls;
  retry_until_.reset();
  if (running_.empty()) {
    stop();
    return;
  }
  const auto& first = running_.front();
  std::string text = tools::tool_display_name(first.name.empty() ? "?" : first.name);
  std::string label = tools::tool_header_label(first.name, first.arguments, ui::display_chars(*look_.chars));
  if (!label.empty()) text += "  " + std::string(label.substr(0, label.find('\n')));
  if (running_.size() > 1) text += " (+" + std::to_string(running_.size() - 1) + " more)";
  set_status(std::move(text));
}

void Progress::tool_done(const api::ToolCall& call, const tools::ToolResult& result) {
  if (!options_.enabled) return;
  // Matched by id, since calls may finish in another order than they started. An id that is not
  // found removes nothing, yet its line is still printed.
  auto it = std::find_if(running_.begin(), running_.end(), [&](const api::ToolCall& c) { return c.id == call.id; });
  if (it != running_.end()) running_.erase(it);
  // Cleared before printing, because print would otherwise draw the finished round's status again.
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

tui::Spans Progress::tool_line(const api::ToolCall& call, const tools::ToolResult& result) const {
  const tools::DisplayChars chars = ui::display_chars(*look_.chars);
  std::string display = tools::tool_display_name(call.name.empty() ? "?" : call.name);
  std::string label = tools::tool_header_label(call.name, call.arguments, chars);
  // One line per call: a multi-line label keeps its first line.
  if (size_t nl = label.find('\n'); nl != std::string::npos)
    label = label.substr(0, nl) + " " + std::string(chars.ellipsis);
  bool failed = tools::is_failure(result.status);
  std::string outcome = tools::tool_outcome_text(call.name, result, chars);
  tui::Spans line;
  if (failed)
    line.push_back({"  " + std::string(chars.cross) + " ", look_.style(&ui::Palette::error).bold()});
  else
    line.push_back({"  " + tools::tool_icon(call.name, chars) + " ", look_.muted().bold()});
  line.push_back({display, look_.style(&ui::Palette::accent).bold()});
  if (!label.empty()) line.push_back({"  " + label, look_.muted()});
  // The outcome is appended without a separator, unlike the label, which gets two spaces.
  if (!outcome.empty()) line.push_back({outcome, failed ? look_.style(&ui::Palette::error) : look_.muted()});
  return line;
}

void Progress::print(const tui::Spans& line) {
  bool had_status = shown_;
  // The row is erased first so that the permanent line takes its place.
  clear();
  // Cut to the terminal's width from the end of the line backwards.
  int room = std::max(1, options_.width() - 1);
  tui::Spans fitted;
  int used = 0;
  for (const auto& span : line) {
    if (used >= room) break;
    // Each span gets the columns left over: with room 79 and a first span of 4, the next is cut to
    // 75.
    std::string text = fit(span.text, room - used);
    used += tui::display_width(text);
    fitted.push_back({std::move(text), span.style});
  }
  options_.write(encode(fitted) + "\r\n");
  if (had_status || !status_.empty()) draw();
}

}  // namespace zelkor::cli

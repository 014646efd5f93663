// The application's MCP servers: started after the first frame without being
// waited for, their tools offered from the round after they became ready,
// listed and restarted with /mcp, ended with the application.
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "agents/modes.h"
#include "core/debuglog.h"
#include "mcp/listing_wait.h"
#include "mcp/manager.h"
#include "mcp/transport.h"
#include "text/lines.h"
#include "tools/presentation.h"
#include "tools/registry.h"
#include "tui/unicode.h"
#include "ui/app/app.h"
#include "ui/transcript/chat_area.h"

namespace zelkor::ui {

namespace {

const char* transport_name(mcp::TransportKind kind) { return kind == mcp::TransportKind::http ? "http" : "stdio"; }

// "ready, 3 tools", "failed: exit status 1", "starting", "disabled".
std::string state_text(const mcp::ServerStatus& st) {
  // States without a case of their own, such as a disabled one, take the wording of
  // mcp::state_name.
  switch (st.state) {
    case mcp::ServerState::ready:
      return "ready, " + std::to_string(st.tool_count) + (st.tool_count == 1 ? " tool" : " tools");
    case mcp::ServerState::failed:
      return st.reason.empty() ? std::string("failed") : "failed: " + st.reason;
    case mcp::ServerState::idle:
      return "starting";
    default:
      return mcp::state_name(st.state);
  }
}

// A progress figure: whole numbers without a fraction.
std::string progress_number(double v) {
  char buf[32];
  // A whole value below 1e15 prints all its digits, so 3.0 gives "3", and at most 15 digits and a
  // sign fit the buffer. The rest goes through %g: 2.5 gives "2.5", and infinity or NaN, stopped
  // by isfinite, still gives text.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else
    std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The progress a running call shows after its label: "3/10 copying".
constexpr size_t PROGRESS_CHARS = 80;

}  // namespace

// Configuration messages are shown even when no server results. In that case mcp_ stays null,
// which the other methods here test before using it. Both handlers are set before start_all, so no
// early change or progress is missed.
void ZelkorApp::start_mcp_servers() {
  mcp::ServersConfig config = mcp::servers_of(settings_);
  for (const auto& message : config.messages) notify(tui::sanitize(message), tui::Severity::WARNING, 10);
  if (config.servers.empty()) return;
  mcp_ = std::make_unique<mcp::Manager>(std::move(config.servers));
  // Told on a server's thread: the application's state is touched only on
  // its loop.
  std::shared_ptr<bool> alive = alive_;
  // The flag is shared by value, so the posted handler can still read it after the application is
  // gone, and it does so before touching any member.
  mcp_->set_on_change([this, alive] {
    asio::post(io(), [this, alive] {
      if (*alive) on_mcp_change();
    });
  });
  mcp_->set_progress_handler([this, alive](const std::string& exposed, const mcp::Progress& p) {
    // Progress 3 with total 10 and message "copying" becomes "3/10 copying"; without a total it is
    // "3 copying".
    std::string line = progress_number(p.progress);
    if (p.total) line += "/" + progress_number(*p.total);
    if (!p.message.empty()) line += " " + p.message;
    // The server's words never move the cursor or colour the screen.
    line = text::cut_line(tui::sanitize(line), PROGRESS_CHARS, "...");
    // The name and the line are captured by value because this handler runs after the progress
    // callback has returned.
    asio::post(io(), [this, alive, exposed, line = std::move(line)] {
      if (*alive) turn_->show_progress(exposed, line);
    });
  });
  mcp_->start_all();
}

void ZelkorApp::on_mcp_change() {
  if (!mcp_) return;
  for (const auto& entry : mcp_->tools()) tools::set_mcp_tool_display(entry.exposed_name, entry.server, entry.tool.name);
  // A server that failed is told once per failure (its reason).
  std::vector<std::string> failures;
  for (const auto& st : mcp_->statuses()) {
    if (st.state != mcp::ServerState::failed) continue;
    // The reason is part of the key, so a server that fails again for a different reason is
    // reported again.
    std::string key = st.name + "\n" + st.reason;
    failures.push_back(key);
    if (std::find(mcp_failures_told_.begin(), mcp_failures_told_.end(), key) != mcp_failures_told_.end()) continue;
    notify(tui::sanitize("MCP server " + st.name + " failed: " + (st.reason.empty() ? "unknown reason" : st.reason)),
           tui::Severity::ERROR, 8);
  }
  // Only the servers failed right now are kept. One seen here in another state drops out, so the
  // same failure is told anew if it comes back later.
  mcp_failures_told_ = std::move(failures);
}

asio::awaitable<void> ZelkorApp::await_mcp_listings() {
  if (mcp_) co_await mcp::listings_done(*mcp_, std::chrono::seconds(2));
}

void ZelkorApp::prepare_round_tools() {
  if (!mcp_) return;
  // The table without MCP tools is saved once, and every round builds from it. Building from
  // tools_ would start from a table that already holds the previous round's MCP tools.
  if (!base_tools_) base_tools_ = tools_;
  tools_ = mcp_->table(base_tools_);
  // The rule is copied because MCP tool names are appended to it; a new object each round keeps
  // them from piling up.
  auto mode = std::make_shared<tools::Mode>(agents::mode_rule(chat_mode_));
  // In any mode but build, only the read-only MCP tools are offered.
  for (auto& name : mcp_->tool_names(chat_mode_ != "build")) mode->tools.push_back(std::move(name));
  round_mode_ = std::move(mode);
  for (const auto& entry : mcp_->tools()) tools::set_mcp_tool_display(entry.exposed_name, entry.server, entry.tool.name);
}

// Both lists are replaced, not appended to; without a manager they are left as the caller passed
// them.
void ZelkorApp::mcp_tools_for_subagent(std::vector<std::string>& all, std::vector<std::string>& read_only) const {
  if (!mcp_) return;
  all = mcp_->tool_names(false);
  read_only = mcp_->tool_names(true);
}

void ZelkorApp::cancel_mcp_calls() {
  if (mcp_) mcp_->cancel_calls();
}

void ZelkorApp::stop_mcp_servers() {
  if (!mcp_) return;
  mcp_->stop_all();
  // A restart under way ends once its server is stopped; a server it started
  // meanwhile is stopped by the second round.
  for (auto& t : mcp_threads_)
    if (t.joinable()) t.join();
  // The threads must be joined before this, since destroying a joinable std::thread terminates the
  // program.
  mcp_threads_.clear();
  mcp_->stop_all();
}

void ZelkorApp::run_mcp_command(std::optional<std::string> argument) {
  std::string arg = argument ? std::string(text::strip(*argument)) : std::string();
  if (!mcp_) {
    chat_area_->add_note(arg.empty() ? "No MCP servers are configured (\"mcp_servers\" in config.json)."
                                     : "No MCP servers are configured.");
    return;
  }
  if (arg.empty()) {
    chat_area_->add_note("MCP servers:");
    for (const auto& st : mcp_->statuses())
      chat_area_->add_note("  " + st.name + " (" + transport_name(st.transport) + "): " + state_text(st));
    return;
  }
  // The blank in the prefix matters: "restarted" is not a restart request and is looked up below
  // as a server name.
  if (arg == "restart" || arg.starts_with("restart ")) {
    // Cutting the 7 characters of "restart" leaves " files" from "restart files", stripped to
    // "files"; a bare "restart" leaves nothing and gets the usage text.
    std::string name(text::strip(std::string_view(arg).substr(7)));
    if (name.empty()) {
      notify("Usage: /mcp restart <server>", tui::Severity::INFORMATION, 3);
      return;
    }
    std::shared_ptr<mcp::Server> server = mcp_->server(name);
    if (!server) {
      notify("Unknown MCP server: " + tui::sanitize(name), tui::Severity::ERROR, 5);
      return;
    }
    chat_area_->add_note("Restarting MCP server " + name + "...");
    // A restart waits for the start and the handshake: not on the loop.
    std::shared_ptr<bool> alive = alive_;
    // The thread holds its own shared_ptr to the server and stays in mcp_threads_, even when
    // finished, until stop_mcp_servers joins it.
    mcp_threads_.emplace_back([this, alive, server, name] {
      debuglog::set_thread_name("mcp-restart");
      bool ok = server->restart();
      // The status is taken here and carried by value, so the loop reports the state as it was
      // right after this restart.
      mcp::ServerStatus st = server->status();
      asio::post(io(), [this, alive, ok, name, st] {
        if (!*alive) return;
        if (ok)
          chat_area_->add_note("MCP server " + name + ": " + state_text(st));
        else
          notify(tui::sanitize("MCP server " + name + " did not restart: " +
                               (st.reason.empty() ? std::string("unknown reason") : st.reason)),
                 tui::Severity::ERROR, 8);
      });
    });
    return;
  }
  std::shared_ptr<mcp::Server> server = mcp_->server(arg);
  if (!server) {
    notify("Unknown MCP server: " + tui::sanitize(arg) + " (/mcp lists them)", tui::Severity::ERROR, 5);
    return;
  }
  mcp::ServerStatus st = server->status();
  chat_area_->add_note("MCP server " + st.name + " (" + transport_name(st.transport) + "): " + state_text(st));
  for (const auto& tool : server->tools()) {
    std::string line = "  " + tool.name + (tool.read_only ? " (read-only)" : "");
    std::string description(text::strip(tool.description));
    // Only the first line of a description is listed. It was stripped beforehand, so a leading
    // line break does not leave that line empty.
    if (size_t nl = description.find('\n'); nl != std::string::npos) description.resize(nl);
    if (!description.empty()) line += " - " + text::cut_line(description, 100, "...");
    chat_area_->add_note(line);
  }
}

}  // namespace zelkor::ui

/*
 * Answers one prompt on standard output, running the tools the model asks for on the way. cmd_run
 * loads settings and tools, then drives run_loop as a coroutine on a local io_context until it
 * ends. Each round sends the message list so far, streams the text to Output and gathers tool
 * calls; the calls and their results join the list for the next round, and a round without calls
 * ends the run.
 */
#include "ui/one_shot.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <iostream>

#include "api/client.h"
#include "core/debuglog.h"
#include "core/settings.h"
#include "tools/dispatch.h"
#include "tools/registry.h"
#include "tools/task.h"

namespace zelkor::cli {
namespace {

// Text from the model never drives the terminal: control characters other
// than line feed and tab (C0, DEL, C1 and so ESC) become U+FFFD on a terminal.
std::string terminal_safe(std::string_view s) {
  // Works on bytes: ESC followed by [31m becomes U+FFFD and the plain text [31m. A carriage return
  // is replaced too.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      out += "\xEF\xBF\xBD";
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += "\xEF\xBF\xBD";
      // C1 controls take two bytes in UTF-8 (C2 80 to C2 9F); skipping the second gives one U+FFFD
      // for the pair.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Subagents cannot run yet: the marker reaches the model as it is.
asio::awaitable<std::string> run_subagent_hook(api::ChatClient&, const tools::SubagentRequest&, std::string marker) {
  co_return marker;
}

// A terminal gets filtered text, flushed at each chunk so that it appears while the model writes.
// A pipe or file gets the bytes unchanged, through the stdio buffer.
class Output {
 public:
  Output() : tty_(isatty(STDOUT_FILENO) == 1) {}
  void text(std::string_view s) {
    if (tty_) {
      std::string safe = terminal_safe(s);
      std::fwrite(safe.data(), 1, safe.size(), stdout);
      std::fflush(stdout);
    } else {
      std::fwrite(s.data(), 1, s.size(), stdout);
    }
  }
  void error(std::string_view message) {
    // Filtered before the colour sequences are put around it, since the filter would replace their
    // ESC as well.
    std::string m = tty_ ? terminal_safe(message) : std::string(message);
    if (tty_)
      std::printf("\n\x1b[1;38;2;224;108;117mError:\x1b[0m %s\n", m.c_str());  // bold, #e06c75
    else
      std::printf("\nError: %s\n", m.c_str());
    std::fflush(stdout);
  }
  void end_round() { std::fflush(stdout); }
  void newline() {
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  bool tty_;
};

// The one-shot run's result hook: a task marker becomes a subagent run.
asio::awaitable<std::string> _post_task(api::ChatClient& client, const std::string& tool, const tools::Json& args,
                                        std::string result) {
  if (tool != "task") co_return result;
  auto request = tools::parse_subagent_marker(result);
  if (!request) co_return result;
  co_return co_await run_subagent_hook(client, *request, std::move(result));
}

// `client` and `out` are references used across suspensions, so the caller must keep both alive
// until the coroutine ends.
asio::awaitable<void> run_loop(api::ChatClient& client, std::string prompt, Output& out) {
  debuglog::attach_loop_exception_handler();
  co_await client.fetch_models();
  std::vector<api::Message> messages{api::Message::user(std::move(prompt))};
  for (;;) {
    std::string round_text;
    bool failed = false;
    tools::ToolCallMap calls;
    api::ChatOptions options;
    options.stream = true;
    options.mode = std::string("build");
    co_await client.chat_completions(messages, options, [&](const api::StreamEvent& e) {
      if (e.kind == "content") {
        round_text += e.text;
        out.text(e.text);
      } else if (e.kind == "error") {
        out.error(e.text);
        failed = true;
        return false;
      } else if (e.kind == "tool_call" && e.data) {
        tools::accumulate_tool_call(calls, *e.data);
      }
      return true;
    });
    out.end_round();
    // The callback has already printed the error; the round's partial text and calls are dropped.
    if (failed) {
      co_await client.close();
      co_return;
    }
    if (calls.empty()) break;

    auto finalized = tools::finalize_tool_calls(calls);
    api::Message assistant;
    assistant.role = "assistant";
    if (round_text.empty())
      assistant.content = std::nullopt;
    else
      assistant.content = round_text;
    std::vector<api::ToolCall> tool_calls;
    for (const auto& c : finalized) tool_calls.push_back(c.to_tool_call());
    assistant.tool_calls = tool_calls;
    assistant.tokens = client.last_input_tokens();
    // Must stand before the tool messages, which answer its calls by id.
    messages.push_back(std::move(assistant));

    tools::ExecuteOptions exec;
    exec.mode = std::string("build");
    exec.post_process = [&client](const std::string& tool, const tools::Json& args,
                                  std::string result) -> asio::awaitable<std::string> {
      co_return co_await _post_task(client, tool, args, std::move(result));
    };
    auto results = co_await tools::execute_tool_calls(tool_calls, exec);
    for (const auto& c : tool_calls) {
      // Goes through the calls, not the results, so each call gets an answer in the order asked;
      // one without a result gets an empty string.
      auto it = results.find(c.id);
      messages.push_back(api::Message::tool(c.id, it == results.end() ? std::string() : it->second));
    }
  }
  out.newline();
  co_await client.close();
}

}  // namespace

int cmd_run(const std::string& prompt) {
  Settings settings;
  try {
    settings = Settings::load();
  } catch (const std::exception& e) {
    std::cerr << "Error: cannot write the settings file: " << e.what() << "\n";
    return 1;
  }
  tools::load_tools();
  // Declared before the client, which is given its executor, so that the loop is destroyed after
  // it.
  asio::io_context loop;
  api::ChatClient client(loop.get_executor(), settings.effective("model"), settings.endpoint(), settings.api_key());
  Output out;
  int status = 0;
  // An exception that leaves run_loop arrives here as `failure` instead of coming out of
  // loop.run(), and makes the exit status 1. The handler runs inside loop.run(), while the locals
  // it captures are still alive.
  asio::co_spawn(loop, run_loop(client, prompt, out), [&](std::exception_ptr failure) {
    if (failure) {
      debuglog::report_detached_failure(failure, "cmd_run");
      out.error(debuglog::message_of(failure));
      status = 1;
    }
  });
  loop.run();
  return status;
}

}  // namespace zelkor::cli

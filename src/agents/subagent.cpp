#include "agents/subagent.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "agents/agents.h"
#include "agents/modes.h"
#include "api/client.h"
#include "core/debuglog.h"
#include "core/prompts.h"
#include "store/session.h"
#include "text/lines.h"
#include "tools/registry.h"
#include "tools/task.h"
#include "core/version.h"

namespace zelkor::agents {
namespace {

std::string platform_name() {
  utsname u{};
  if (uname(&u) != 0) return "linux";
  return text::ascii_lower(u.sysname);
}

// "%a %b %d %Y" with English names, whatever the locale says.
std::string today() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %s %02d %04d", days[tm.tm_wday], months[tm.tm_mon], tm.tm_mday,
                tm.tm_year + 1900);
  return buf;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

}  // namespace

std::string subagent_system_prompt(const std::string& prompt, const std::string& model, const std::string& agent) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  auto tools = get_agent_tools(agent);
  std::string block = "\n\n<env>\n";
  block += "  Working directory: " + cwd + "\n";
  block += "  Platform: " + platform_name() + "\n";
  block += "  Today's date: " + today() + "\n";
  block += std::string("  Zelkor version: ") + ZELKOR_VERSION + "\n";
  block += "  Model: " + (model.empty() ? std::string("unknown") : model) + "\n";
  block += "  Agent: " + agent + "\n";
  block += "  Available tools: " + (tools.empty() ? std::string("(none)") : join(tools, ", ")) + "\n";
  block += "</env>";
  return prompt + block;
}

asio::awaitable<std::string> run_subagent(api::ChatClient& client, std::string subagent_type, std::string prompt,
                                          std::string description, SubagentOptions options) {
  const Agent* agent = get_agent(subagent_type);
  if (!agent) co_return "Unknown agent type: " + subagent_type;
  const AbortFlag* abort = options.abort_event.get();
  const std::string child_mode = subagent_type == "general" ? "build" : "plan";

  store::Session session = store::create_session(description + " (@" + subagent_type + ")", client.model, child_mode,
                                                 options.parent_session_id, agent->name);
  if (!options.parent_session_id.empty()) {
    try {
      store::save(session);
    } catch (...) {
      log_exception("subagent_save_session");
    }
  }
  tools::register_subagent(session.id, options.parent_session_id, agent->name);

  std::string agent_prompt;
  try {
    agent_prompt = load_prompt(agent->prompt_file.empty() ? agent->name : agent->prompt_file);
  } catch (...) {
    agent_prompt = agent->description;
  }
  std::vector<api::Message> messages{api::Message::system(subagent_system_prompt(agent_prompt, client.model, agent->name)),
                                     api::Message::user(prompt)};
  std::string last_text;
  bool finished = false;

  for (int round = 0; round < MAX_SUBAGENT_ITERATIONS; ++round) {
    if (aborted(abort)) {
      finished = true;
      break;
    }
    if (round == MAX_SUBAGENT_ITERATIONS - 1)
      messages.push_back(api::Message::user(
          "You have reached the iteration limit. You can no longer use tools. Respond with a summary of what you "
          "have done so far and what remains pending."));
    try {
      if (client.is_overflow(messages)) {
        api::CompactOptions copts;
        copts.previous_summary = session.compaction_summary;
        auto [compacted, summary] = co_await client.compact_context(messages, copts);
        messages = std::move(compacted);
        session.compaction_summary = summary;
      }
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      log_exception("subagent_compaction");
    } catch (...) {
      log_exception("subagent_compaction");
    }

    std::string round_text;
    std::optional<std::string> error;
    tools::ToolCallMap calls;
    api::ChatOptions chat;
    chat.tools = std::make_shared<const tools::Json>(get_tool_definitions_for_mode(child_mode));
    try {
      co_await client.chat_completions(messages, chat, [&](const api::StreamEvent& e) {
        if (aborted(abort)) return false;
        if (e.kind == "error") {
          error = e.text;
          return false;
        }
        if (e.kind == "content") round_text += e.text;
        if (e.kind == "tool_call" && e.data) tools::accumulate_tool_call(calls, *e.data);
        return true;
      });
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        tools::cancel_subagent(session.id);
        throw;
      }
      log_exception("subagent_stream");
      tools::fail_subagent(session.id, e.what());
      co_return std::string("Error in sub-agent: ") + e.what();
    } catch (const std::exception& e) {
      log_exception("subagent_stream");
      tools::fail_subagent(session.id, e.what());
      co_return std::string("Error in sub-agent: ") + e.what();
    }
    if (error) {
      tools::fail_subagent(session.id, *error);
      co_return "Error in sub-agent: " + *error;
    }
    if (aborted(abort)) {
      // Stopped while reading: the round's calls are not run.
      if (!round_text.empty()) last_text = round_text;
      finished = true;
      break;
    }
    auto finalized = tools::finalize_tool_calls(calls);
    if (!round_text.empty()) last_text = round_text;
    if (finalized.empty()) {
      finished = true;
      break;
    }
    std::vector<api::ToolCall> tool_calls;
    for (const auto& c : finalized) tool_calls.push_back(c.to_tool_call());
    messages.push_back(api::Message::assistant_with_calls(round_text, tool_calls, client.last_input_tokens()));

    tools::ExecuteOptions exec;
    exec.ask = options.ask;
    exec.abort_event = options.abort_event;
    exec.aborted = [abort] { return aborted(abort); };
    std::string agent_name = agent->name;
    exec.allowed = [agent_name, subagent_type](const std::string& tool) -> std::optional<std::string> {
      if (is_tool_allowed(agent_name, tool)) return std::nullopt;
      return "Tool '" + tool + "' not allowed for agent '" + subagent_type + "'";
    };
    auto results = co_await tools::execute_tool_calls(tool_calls, exec);
    for (const auto& c : tool_calls) {
      if (aborted(abort)) break;
      auto it = results.find(c.id);
      messages.push_back(api::Message::tool(c.id, it == results.end() ? std::string() : it->second));
    }
  }
  if (!finished)
    log("Sub-agent '" + subagent_type + "' reached the " + std::to_string(MAX_SUBAGENT_ITERATIONS) +
            " iteration limit; task possibly incomplete.",
        debuglog::Level::WARNING);

  session.messages.clear();
  for (const auto& m : messages) session.messages.push_back(m.to_dict());
  if (!options.parent_session_id.empty()) {
    try {
      store::save(session);
    } catch (...) {
      log_exception("subagent_save_session");
    }
  }
  if (aborted(abort))
    tools::cancel_subagent(session.id);
  else
    tools::complete_subagent(session.id, last_text);
  co_return last_text.empty() ? std::string("(no output from sub-agent)") : last_text;
}

}  // namespace zelkor::agents

#include "agents/subagent.h"

#include <unistd.h>

#include <algorithm>

#include <ctime>
#include <filesystem>

#include "agents/agents.h"
#include "agents/environment.h"
#include "agents/instructions.h"
#include "agents/modes.h"
#include "agents/turn.h"
#include "api/client.h"
#include "core/debuglog.h"
#include "core/prompts.h"
#include "store/session.h"
#include "store/session_store.h"
#include "text/lines.h"
#include "tools/registry.h"
#include "tools/task.h"
#include "core/version.h"

namespace zelkor::agents {
namespace {

// Stops a round as soon as the run is aborted.
class StopOnAbort : public RoundObserver {
 public:
  explicit StopOnAbort(const AbortFlag* abort) : abort_(abort) {}
  bool should_stop() override { return aborted(abort_); }

 private:
  const AbortFlag* abort_;
};

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

}  // namespace

std::string subagent_system_prompt(const std::string& prompt, const std::string& model, const std::string& agent,
                                   const std::string& instructions) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  auto tools = get_agent_tools(agent);
  std::string block = "\n\n<env>\n";
  block += "  Working directory: " + cwd + "\n";
  block += "  Platform: " + platform_name() + "\n";
  block += "  Today's date: " + today_text() + "\n";
  block += std::string("  Zelkor version: ") + ZELKOR_VERSION + "\n";
  block += "  Model: " + (model.empty() ? std::string("unknown") : model) + "\n";
  block += "  Agent: " + agent + "\n";
  block += "  Available tools: " + (tools.empty() ? std::string("(none)") : join(tools, ", ")) + "\n";
  block += "</env>";
  return with_instructions(prompt, instructions) + block;
}

asio::awaitable<tools::ToolResult> run_subagent(api::ChatClient& client, std::string subagent_type,
                                                std::string prompt, std::string description, SubagentOptions options) {
  const Agent* agent = get_agent(subagent_type);
  if (!agent) co_return tools::ToolResult::error("Unknown agent type: " + subagent_type);
  const AbortFlag* abort = options.abort_event.get();
  const std::string child_mode = subagent_type == "general" ? "build" : "plan";
  const std::vector<std::string>& child_mcp_tools =
      subagent_type == "general" ? options.mcp_tools : options.mcp_read_only_tools;
  std::vector<std::string> offered = get_mode(child_mode).tools;
  offered.insert(offered.end(), child_mcp_tools.begin(), child_mcp_tools.end());

  store::Session session = store::create_session(description + " (@" + subagent_type + ")", client.model, child_mode,
                                                 options.parent_session_id, agent->name);
  std::vector<api::Message> messages;
  // The child is stored under its parent when it starts (the picker lists
  // it at once) and again with its whole conversation when it ends.
  auto save = [&] {
    if (options.parent_session_id.empty()) return;
    session.message_texts.update(messages.size(), [&](size_t i) -> const auto& { return messages[i].stored_form(); });
    store::Session snapshot = session;
    try {
      if (options.sessions)
        options.sessions->save(std::move(snapshot));
      else
        store::save(snapshot);
    } catch (...) {
      log_exception("subagent_save_session");
    }
  };
  save();
  tools::SubagentRegistry* registry = options.context.subagents.get();
  if (registry) registry->register_subagent(session.id, options.parent_session_id, agent->name);
  auto cancel = [&] {
    if (registry) registry->cancel_subagent(session.id);
  };
  auto fail = [&](const std::string& error) {
    if (registry) registry->fail_subagent(session.id, error);
  };

  std::string agent_prompt;
  try {
    const std::string& file = agent->prompt_file.empty() ? agent->name : agent->prompt_file;
    agent_prompt = options.prompts ? options.prompts->load(file) : load_prompt(file);
  } catch (...) {
    agent_prompt = agent->description;
  }
  std::shared_ptr<InstructionReader> reader =
      options.instructions ? options.instructions : std::make_shared<InstructionReader>();
  messages.push_back(
      api::Message::system(subagent_system_prompt(agent_prompt, client.model, agent->name, reader->read().text)));
  messages.push_back(api::Message::user(prompt));
  std::string last_text;
  bool finished = false;
  // The child's own conversation figure: its requests leave the parent's alone.
  api::Usage usage;
  tools::ToolContext child_context = options.context;
  child_context.session_id = session.id;
  child_context.todos = std::make_shared<tools::TodoList>();
  StopOnAbort observer(abort);

  for (int round = 0; round < MAX_SUBAGENT_ITERATIONS; ++round) {
    if (aborted(abort)) {
      finished = true;
      break;
    }
    if (round == MAX_SUBAGENT_ITERATIONS - 1)
      messages.push_back(api::Message::user(ITERATION_LIMIT_TEXT));
    try {
      if (client.is_overflow(messages, usage)) {
        api::CompactOptions copts;
        copts.previous_summary = session.compaction_summary;
        copts.usage = &usage;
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

    api::ChatOptions chat;
    chat.tools = std::make_shared<const tools::Json>(
        options.tools ? options.tools->get_tool_definitions(offered) : tools::Json::array());
    chat.usage = &usage;
    RoundResult result;
    try {
      result = co_await stream_round(client, messages, chat, observer);
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        cancel();
        throw;
      }
      log_exception("subagent_stream");
      fail(e.what());
      co_return tools::ToolResult::error(std::string("Error in sub-agent: ") + e.what());
    } catch (const std::exception& e) {
      log_exception("subagent_stream");
      fail(e.what());
      co_return tools::ToolResult::error(std::string("Error in sub-agent: ") + e.what());
    }
    if (result.end == RoundEnd::error) {
      fail(result.error);
      co_return tools::ToolResult::error("Error in sub-agent: " + result.error);
    }
    if (!result.text.empty()) last_text = result.text;
    if (aborted(abort) || result.calls.empty()) {
      // Stopped while reading: the round's calls are not run. The final
      // answer belongs in the child's stored conversation (a stopped round
      // leaves it as it was).
      if (!aborted(abort) && !result.text.empty()) {
        api::Message answer = api::Message::make(api::RoleKind::assistant, result.text);
        answer.tokens = result.input_tokens;
        messages.push_back(std::move(answer));
      }
      finished = true;
      break;
    }

    tools::ExecuteOptions exec;
    exec.tools = options.tools;
    exec.ask = options.ask;
    exec.abort_event = options.abort_event;
    exec.context = child_context;
    exec.aborted = [abort] { return aborted(abort); };
    std::string agent_name = agent->name;
    exec.allowed = [agent_name, subagent_type, child_mcp_tools](const std::string& tool) -> std::optional<std::string> {
      if (is_tool_allowed(agent_name, tool)) return std::nullopt;
      if (std::find(child_mcp_tools.begin(), child_mcp_tools.end(), tool) != child_mcp_tools.end()) return std::nullopt;
      return "Tool '" + tool + "' not allowed for agent '" + subagent_type + "'";
    };
    exec.before_call = options.before_call;
    std::function<bool()> stop = [abort] { return aborted(abort); };
    co_await run_tool_round(messages, result, std::move(exec), stop);
  }
  if (!finished)
    log("Sub-agent '" + subagent_type + "' reached the " + std::to_string(MAX_SUBAGENT_ITERATIONS) +
            " iteration limit; task possibly incomplete.",
        debuglog::Level::WARNING);

  save();
  if (aborted(abort))
    cancel();
  else if (registry)
    registry->complete_subagent(session.id, last_text);
  tools::ToolResult answer(last_text.empty() ? std::string("(no output from sub-agent)") : last_text);
  if (aborted(abort)) answer.status.outcome = tools::Outcome::cancelled;
  co_return answer;
}

}  // namespace zelkor::agents

#pragma once
// The subagent runner: works a delegated task to its end in a conversation of
// its own, with the agent's tools and permissions, and returns its final text.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/abort_flag.h"
#include "tools/dispatch.h"

namespace zelkor::api {
class ChatClient;
}
namespace zelkor::prompts {
class PromptFolder;
}
namespace zelkor::store {
class SessionStore;
}

namespace zelkor::agents {

class InstructionReader;

inline constexpr int MAX_SUBAGENT_ITERATIONS = 100;

struct SubagentOptions {
  std::string parent_session_id;  // empty: the child session is never saved
  /// Where the child session is saved (queued, written off the event loop:
  /// the parent's store); none: written at once, on the calling thread.
  std::shared_ptr<store::SessionStore> sessions;
  tools::AskFn ask;
  AbortFlagPtr abort_event;
  /// The parent's tool context: the subagent registry the child is kept in
  /// (none: not registered), the status marks and the session renaming hook.
  /// The child's calls get its own session id and todo list.
  tools::ToolContext context;
  /// The program's tool table: the child is offered, and runs, the tools of
  /// its mode from it (none: the child has no tools).
  tools::ToolTablePtr tools;
  /// The MCP tools of `tools`: every one, and those that only read. The
  /// general agent is offered and may run all of them, the others only the
  /// read-only ones.
  std::vector<std::string> mcp_tools, mcp_read_only_tools;
  /// Where the agent's prompt file is read (none: the program's installed
  /// prompts, load_prompt).
  std::shared_ptr<const prompts::PromptFolder> prompts;
  /// Reads the project instructions that follow the agent's prompt (none: a
  /// reader of the run's own, so they are read all the same).
  std::shared_ptr<InstructionReader> instructions;
  /// Asked before each of the child's calls runs (approvals); none: every
  /// call the agent may make runs.
  tools::BeforeCallFn before_call;
};

/// Runs the subagent; always answers with a text (the final answer or one of
/// the fixed failure texts) and its status (an error for the failures,
/// cancelled when the abort flag stopped it).
asio::awaitable<tools::ToolResult> run_subagent(api::ChatClient& client, std::string subagent_type,
                                                std::string prompt, std::string description, SubagentOptions options);

/// The system message of a subagent: its prompt, the project instructions
/// (when there are any), then the environment block.
std::string subagent_system_prompt(const std::string& prompt, const std::string& model, const std::string& agent,
                                   const std::string& instructions = {});

}  // namespace zelkor::agents

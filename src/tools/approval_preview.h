#pragma once
// The approval dialog's view worked out away from the event loop: a change's
// preview reads the file it changes (up to the editing tools' size limit)
// and compares it with the result, which must not hold up the screen.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "tools/approval.h"

namespace zelkor::tools {

/// approval_view() run on a thread of its own; completes on the awaiting
/// loop when the view is ready. Cancelled from outside (the application
/// closing), it ends with asio::error::operation_aborted and the thread's
/// late view is dropped.
asio::awaitable<ApprovalView> approval_view_off_loop(std::string tool, Json args, std::filesystem::path cwd,
                                                     std::string subagent = {});

}  // namespace zelkor::tools

#pragma once
// Waiting on an event loop, without blocking it, for the tool listings that
// servers asked for with a list change: the round about to be requested is
// the next one, which offers the new set.
#include <asio/awaitable.hpp>
#include <chrono>

namespace zelkor::mcp {

class Manager;

/// Resumes once no server of `servers` is listing its tools any more, or
/// after `limit`; at once when none is. Keys, frames and timers on the same
/// loop go on meanwhile.
asio::awaitable<void> listings_done(Manager& servers, std::chrono::milliseconds limit);

}  // namespace zelkor::mcp

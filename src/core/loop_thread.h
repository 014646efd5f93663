#pragma once
// Which threads run an event loop. Whoever runs a loop marks its thread for
// as long as the loop runs, so code that must not block a loop (or must not
// start a nested one on it) can tell where it is called from.
namespace zelkor {

namespace detail {
inline thread_local int loop_depth = 0;
}

/// Marks the calling thread as running an event loop while it lives.
class LoopThreadScope {
 public:
  LoopThreadScope() { ++detail::loop_depth; }
  ~LoopThreadScope() { --detail::loop_depth; }
  LoopThreadScope(const LoopThreadScope&) = delete;
  LoopThreadScope& operator=(const LoopThreadScope&) = delete;
};

/// True on a thread inside a LoopThreadScope.
inline bool on_event_loop_thread() { return detail::loop_depth > 0; }

}  // namespace zelkor

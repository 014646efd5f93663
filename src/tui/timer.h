#pragma once
#include <memory>

namespace zelkor::tui {

struct TimerState;

/// A one-shot or repeating timer of the application's event loop. The handle
/// owns the timer: destroying it or calling stop() cancels it, so a widget
/// that keeps its timers as members never gets a callback after it is gone.
class [[nodiscard]] Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  void stop();
  /// True while the timer is armed (a one-shot that fired is no longer active).
  bool active() const;
  explicit operator bool() const { return active(); }

 private:
  std::shared_ptr<TimerState> state_;
};

}  // namespace zelkor::tui

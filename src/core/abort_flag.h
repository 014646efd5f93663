#pragma once
// The abort flag: a thread-safe event that the event loop sets when the user
// stops a turn, and that tools on worker threads poll.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zelkor {

class AbortFlag {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  /// Waits up to `timeout`; true when the flag is (or became) set.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

using AbortFlagPtr = std::shared_ptr<AbortFlag>;

/// True when a flag is given and set; tools call it with a possibly null flag.
inline bool aborted(const AbortFlag* flag) { return flag && flag->is_set(); }

inline constexpr const char* INTERRUPTED_TEXT = "(interrupted by user)";

}  // namespace zelkor

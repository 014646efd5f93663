#include "ui/app/session_checkpoints.h"

#include "core/debuglog.h"

namespace zelkor::ui {

namespace fs = std::filesystem;
using checkpoints::Error;

SessionCheckpoints::SessionCheckpoints(asio::any_io_executor loop, const fs::path& working_dir,
                                       const fs::path& data_dir, std::function<void(const Error&)> on_off)
    : loop_(std::move(loop)),
      worker_(std::make_shared<Worker>(Worker{checkpoints::Checkpoints(working_dir, data_dir), std::nullopt})),
      pool_(std::make_unique<asio::thread_pool>(1)),
      on_off_(std::move(on_off)) {}

SessionCheckpoints::~SessionCheckpoints() {
  // A snapshot half-written would be redone by the next one; but the thread
  // must not outlive what it touches.
  pool_->join();
}

void SessionCheckpoints::post(std::function<void(Worker&)> fn) {
  asio::post(pool_->get_executor(), [worker = worker_, fn = std::move(fn)] {
    // An exception must not end the worker thread: the next snapshot would
    // never be taken and every restore would wait for ever.
    try {
      fn(*worker);
    } catch (...) {
      log_exception("checkpoints");
    }
  });
}

void SessionCheckpoints::failed(const Error& error) {
  if (error.kind != Error::Kind::storage || off_) return;
  off_ = true;
  open_ = false;
  outstanding_ = false;
  if (on_off_) on_off_(error);
}

void SessionCheckpoints::begin(std::string session, std::string prompt) {
  if (off_ || session.empty()) return;
  if (open_) end();
  open_ = true;
  outstanding_ = true;
  auto loop = loop_;
  // The failure comes back to the loop through `report`, which holds no
  // pointer to this object: the application may be gone by then.
  auto report = [this, alive = std::weak_ptr<int>(token_)](Error e) {
    if (alive.lock()) failed(e);
  };
  post([session = std::move(session), prompt = std::move(prompt), loop, report](Worker& w) {
    w.pending.reset();
    auto begun = w.store.begin_turn(session, prompt);
    if (begun) {
      w.pending = std::move(*begun);
      return;
    }
    asio::post(loop, [report, e = begun.error()] { report(e); });
  });
}

asio::awaitable<void> SessionCheckpoints::ready() {
  if (!outstanding_) co_return;
  outstanding_ = false;
  co_await run([](Worker&) { return 0; });
}

void SessionCheckpoints::end() {
  if (!open_) return;
  open_ = false;
  outstanding_ = false;
  auto loop = loop_;
  auto report = [this, alive = std::weak_ptr<int>(token_)](Error e) {
    if (alive.lock()) failed(e);
  };
  post([loop, report](Worker& w) {
    if (!w.pending) return;
    auto recorded = w.store.end_turn(*w.pending);
    w.pending.reset();
    if (!recorded) asio::post(loop, [report, e = recorded.error()] { report(e); });
  });
}

asio::awaitable<void> SessionCheckpoints::flush() {
  end();
  outstanding_ = false;
  co_await run([](Worker&) { return 0; });
}

}  // namespace zelkor::ui

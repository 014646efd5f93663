// Checkpoints in the application: the snapshots around every turn in build
// mode and every shell escape, and the commands that take a turn's changes
// back (/undo), bring them again (/redo) or go back to before any turn of the
// session (/checkpoints). A failing data folder turns them off for the
// session with one notification; the turn goes on.
#include <asio/io_context.hpp>
#include <filesystem>

#include "checkpoints/checkpoints.h"
#include "core/debuglog.h"
#include "core/paths.h"
#include "store/session.h"
#include "ui/app/app.h"
#include "ui/app/session_checkpoints.h"
#include "ui/screens/checkpoint_picker.h"
#include "ui/screens/restore_dialog.h"
#include "ui/transcript/chat_area.h"
#include "ui/widgets/chat_input.h"

namespace zelkor::ui {

namespace fs = std::filesystem;
using checkpoints::Error;
using checkpoints::RestorePlan;
using checkpoints::RestoreResult;

namespace {

std::string joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

SessionCheckpoints& ZelkorApp::session_checkpoints() {
  if (!checkpoints_) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    checkpoints_ = std::make_unique<SessionCheckpoints>(io().get_executor(), cwd, paths::data_dir(),
                                                        [this](const Error& e) {
                                                          notify("Checkpoints are off for this session: " + e.message,
                                                                 tui::Severity::WARNING, 8);
                                                        });
  }
  return *checkpoints_;
}

void ZelkorApp::install_checkpoint_hooks() {
  // The snapshot starts on the worker as the turn starts and the request goes
  // out at once; only the first tool call waits for it to be taken.
  turn_->add_before_turn([this](TurnStart& start) -> asio::awaitable<void> {
    if (chat_mode_ == "build" && !start.session_id.empty()) session_checkpoints().begin(start.session_id, start.text);
    co_return;
  });
  turn_->add_before_call([this](const CallRequest&) -> asio::awaitable<tools::CallDecision> {
    if (checkpoints_) co_await checkpoints_->ready();
    co_return tools::CallDecision{};
  });
  turn_->add_after_turn([this](const TurnEnd&) -> asio::awaitable<void> {
    if (checkpoints_) checkpoints_->end();
    co_return;
  });
}

asio::awaitable<void> ZelkorApp::checkpoint_before_shell(const std::string& command) {
  if (!current_session_) co_return;
  session_checkpoints().begin(current_session_->id, "!" + command);
  co_await session_checkpoints().ready();
}

void ZelkorApp::checkpoint_after_shell() {
  if (checkpoints_) checkpoints_->end();
}

asio::awaitable<void> ZelkorApp::flush_checkpoints() {
  if (checkpoints_) co_await checkpoints_->flush();
}

asio::awaitable<std::optional<std::string>> ZelkorApp::checkpoint_session() {
  if (!current_session_) co_return std::nullopt;
  SessionCheckpoints& cp = session_checkpoints();
  if (cp.off()) {
    notify("Checkpoints are off for this session.", tui::Severity::WARNING, 4);
    co_return std::nullopt;
  }
  std::string session = current_session_->id;
  // What the last turn's after snapshot records must be in before anything
  // is read or restored.
  co_await cp.flush();
  co_return session;
}

void ZelkorApp::action_undo() { run_worker(restore(RestoreKind::undo, 0), {}, "undo"); }
void ZelkorApp::action_redo() { run_worker(restore(RestoreKind::redo, 0), {}, "redo"); }

asio::awaitable<void> ZelkorApp::restore(RestoreKind kind, int turn) {
  const char* what = kind == RestoreKind::redo ? "redo" : kind == RestoreKind::undo ? "undo" : "restore";
  if (streaming_) {
    notify(std::string("Wait for the running turn to end before you ") + what + ".", tui::Severity::WARNING, 4);
    co_return;
  }
  auto ready = co_await checkpoint_session();
  if (!ready) co_return;
  const std::string session = *ready;
  SessionCheckpoints& cp = session_checkpoints();
  auto planning = cp.run([session, kind, turn](SessionCheckpoints::Worker& w) {
    if (kind == RestoreKind::undo) return w.store.plan_undo(session);
    if (kind == RestoreKind::redo) return w.store.plan_redo(session);
    return w.store.plan_restore_before(session, turn);
  });
  auto plan = co_await std::move(planning);
  if (!plan) {
    if (plan.error().kind == Error::Kind::nothing)
      notify(kind == RestoreKind::redo ? "Nothing to redo" : "Nothing to undo", tui::Severity::INFORMATION, 3);
    else
      notify("Could not " + std::string(what) + ": " + plan.error().message, tui::Severity::ERROR, 6);
    cp.failed(plan.error());
    co_return;
  }
  if (!plan->edited.empty()) {
    bool anyway = false;
    try {
      anyway = co_await push_screen_wait(std::make_unique<RestoreConfirmScreen>(plan->edited));
    } catch (...) {
      // The dialog went without an answer (the application is closing).
      co_return;
    }
    if (!anyway) {
      notify("Nothing restored", tui::Severity::INFORMATION, 3);
      co_return;
    }
  }
  auto restoring = cp.run([session, kind, turn](SessionCheckpoints::Worker& w) {
    if (kind == RestoreKind::undo) return w.store.undo(session);
    if (kind == RestoreKind::redo) return w.store.redo(session);
    return w.store.restore_before(session, turn);
  });
  auto done = co_await std::move(restoring);
  if (!done) {
    notify("Could not " + std::string(what) + ": " + done.error().message, tui::Severity::ERROR, 6);
    cp.failed(done.error());
    co_return;
  }
  show_restore(kind, *done);
}

void ZelkorApp::show_restore(RestoreKind kind, const RestoreResult& done) {
  try {
    if (done.restored.empty() && done.failed.empty())
      chat_area_->add_note("Nothing to restore: the files are as they were.");
    else if (!done.restored.empty())
      chat_area_->add_note((kind == RestoreKind::redo ? "Re-applied: " : "Restored: ") + joined(done.restored));
    for (const auto& f : done.failed) chat_area_->add_note("Could not restore " + f.path + ": " + f.message);
  } catch (...) {
    log_exception("checkpoint_note");
  }
  if (!done.failed.empty())
    notify("Could not restore " + std::to_string(done.failed.size()) +
               (done.failed.size() == 1 ? " file" : " files") + ": see the transcript",
           tui::Severity::ERROR, 6);
  if (done.restored.empty()) return;
  // The model learns of it with the next request: what it read of these
  // files earlier is no longer true.
  if (kind == RestoreKind::redo)
    messages_.push_back(api::Message::user(
        "The changes taken back by the last undo were applied again: " + joined(done.restored) + "."));
  else
    messages_.push_back(api::Message::user(
        "The files changed in the previous turn were restored to their earlier state: " + joined(done.restored) +
        "."));
  save_session();
}

}  // namespace zelkor::ui

namespace zelkor::ui {

void ZelkorApp::action_open_checkpoints() { run_worker(open_checkpoints(), {}, "checkpoints"); }

asio::awaitable<void> ZelkorApp::open_checkpoints() {
        auto ready = co_await checkpoint_session();
        if (!ready) co_return;
        const std::string session = *ready;
        SessionCheckpoints& cp = session_checkpoints();
        struct Listing {
          std::optional<Error> error;
          std::vector<checkpoints::Turn> turns;
          std::vector<std::vector<checkpoints::FileDiff>> diffs;
        };
        // The diffs are read with the list, so that the picker never waits
        // on the disk while it is open.
        auto listing_read = cp.run([session](SessionCheckpoints::Worker& w) {
          Listing l;
          auto turns = w.store.turns(session);
          if (!turns) {
            l.error = turns.error();
            return l;
          }
          for (const auto& t : *turns) {
            auto d = w.store.diff(session, t.id);
            l.diffs.push_back(d ? std::move(*d) : std::vector<checkpoints::FileDiff>{});
          }
          l.turns = std::move(*turns);
          return l;
        });
        Listing listing = co_await std::move(listing_read);
        if (listing.error) {
          notify("Could not read the checkpoints: " + listing.error->message, tui::Severity::ERROR, 6);
          cp.failed(*listing.error);
          co_return;
        }
        std::optional<int> picked;
        try {
          picked = co_await push_screen_wait(
              std::make_unique<CheckpointPickerScreen>(std::move(listing.turns), std::move(listing.diffs)));
        } catch (...) {
          co_return;
        }
        if (picked) co_await restore(RestoreKind::before_turn, *picked);
        input_->focus();
}

}  // namespace zelkor::ui

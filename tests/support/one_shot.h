#pragma once
// `zelkor run` pointed at a scripted server: a fresh data directory whose
// settings name the server and a model, and the chat requests it received.
#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "support/process.h"

namespace zelkor::testing {

class OneShot {
 public:
  OneShot(const FakeServer& server, const std::string& model = "test-model", const std::string& tag = "one-shot");
  /// Runs `zelkor run` with `words`; `extra` adds or removes variables.
  ProcessResult run(const std::vector<std::string>& words,
                    const std::map<std::string, std::optional<std::string>>& extra = {});
  const std::string& data_dir() const { return data_.path(); }
  /// The working directory of the runs that follow (empty: the test's own).
  void set_cwd(std::string dir) { cwd_ = std::move(dir); }

 private:
  const FakeServer& server_;
  TempDir data_;
  std::string cwd_;
};

/// A scripted round that calls the tools `calls` (name, arguments) and
/// finishes with "tool_calls"; the ids are "r{round}_{index}", so that every
/// call of a conversation has its own.
Reply tool_round(int round, const std::vector<std::pair<std::string, nlohmann::json>>& calls);

/// The variables of a tmux pane that runs the application against `server`
/// with `data`'s data directory and a scratch home (its configuration home
/// under it), for the application's end-to-end tests.
std::string app_pane_env(const OneShot& data, const FakeServer& server, const std::string& home);

/// The bodies of the chat-completions requests `server` received, in order.
std::vector<nlohmann::json> chat_bodies(const FakeServer& server);

}  // namespace zelkor::testing

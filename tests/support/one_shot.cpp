/*
 * Points `zelkor run` at a scripted server and reads back what that server was asked. The
 * constructor writes the settings file, and run() then puts an argument list and an environment
 * around it and blocks in run_process(). tool_round() builds a reply for the server to give, and
 * chat_bodies() parses the requests it recorded. The server is held by reference, so it must
 * outlive the OneShot.
 */
#include "support/one_shot.h"

#include "support/tmux.h"

#include <filesystem>
#include <fstream>

namespace zelkor::testing {

OneShot::OneShot(const FakeServer& server, const std::string& model, const std::string& tag)
    : server_(server), data_(tag) {
  std::filesystem::create_directories(data_.path());
  nlohmann::json config = {{"model", model}, {"provider_url", server.url("/v1")}, {"provider_api_key", "k"}};
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // a run can read it.
  std::ofstream(std::filesystem::path(data_.path()) / "config.json") << config.dump();
}

ProcessResult OneShot::run(const std::vector<std::string>& words,
                           const std::map<std::string, std::optional<std::string>>& extra) {
  std::vector<std::string> argv{zelkor_binary(), "run"};
  // In another folder: the shell changes to it, then becomes the program.
  if (!cwd_.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd_});
  // With cwd_ "/w" and words {"hi"}, the shell gets "/w" as $0 and the binary, "run" and "hi" as
  // "$@", so no word needs quoting.
  argv.insert(argv.end(), words.begin(), words.end());
  // Nothing reaches the outside: the catalog and version file are asked of
  // the scripted server or a closed port, and proxies are off.
  std::map<std::string, std::optional<std::string>> env = {{"ZELKOR_DATA_DIR", data_.path()},
                                                           {"ZELKOR_CATALOG_URL", server_.url("/catalog")},
                                                           {"ZELKOR_VERSION_URL", "http://127.0.0.1:9/version.txt"},
                                                           {"ZELKOR_LOG", std::nullopt},
                                                           {"HTTPS_PROXY", std::nullopt},
                                                           {"HTTP_PROXY", std::nullopt}};
  // Applied last, so a caller's entry replaces the default of the same name.
  for (const auto& [k, v] : extra) env[k] = v;
  return run_process(argv, env);
}

Reply tool_round(int round, const std::vector<std::pair<std::string, nlohmann::json>>& calls) {
  std::vector<std::string> payloads;
  int index = 0;
  for (const auto& [name, args] : calls) {
    payloads.push_back(
        tool_call_chunk(index, "r" + std::to_string(round) + "_" + std::to_string(index), name, args.dump()));
    ++index;
  }
  payloads.push_back(finish_chunk("tool_calls"));
  payloads.push_back("[DONE]");
  return sse_reply(payloads);
}

std::vector<nlohmann::json> chat_bodies(const FakeServer& server) {
  std::vector<nlohmann::json> out;
  // Matching the end of the path ignores the "/v1" prefix and leaves out catalog requests; a
  // matching body that is not JSON makes parse() throw.
  for (const auto& r : server.requests())
    if (r.path.ends_with("/chat/completions")) out.push_back(nlohmann::json::parse(r.body));
  return out;
}

std::string app_pane_env(const OneShot& data, const FakeServer& server, const std::string& home) {
  return "TERM=xterm-256color COLORTERM=truecolor ZELKOR_DATA_DIR=" + data.data_dir() +
         " ZELKOR_CATALOG_URL=" + server.url("/catalog") +
         " ZELKOR_VERSION_URL=http://127.0.0.1:9/version.txt HOME=" + shell_quote(home) +
         " XDG_CONFIG_HOME=" + shell_quote(home + "/.config");
}

}  // namespace zelkor::testing

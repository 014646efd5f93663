// The project's own files as the application uses them, through the real
// binary in tmux against the scripted endpoint: AGENTS.md instructions in the
// system message of every turn and the line that names them, custom commands
// typed and chosen from the menu, and /init.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/fake_server.h"
#include "support/one_shot.h"
#include "support/process.h"
#include "support/tmux.h"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A scratch home (its configuration home holds the global files) with a
// project in it, and the application in a pane whose working directory is
// `cwd` under the project.
struct ProjectApp {
  ProjectApp(FakeServer& server, const std::string& tag)
      : data(server, "test-model", tag),
        scratch(tag + "-home"),
        tmux(120, 40, app_pane_env(data, server, home.string())),
        server_(server) {
    fs::create_directories(project / ".git");
    fs::create_directories(project / "app" / "src");
  }
  void start(const fs::path& cwd) {
    tmux.type("cd " + shell_quote(cwd.string()) + " && " + shell_quote(zelkor_binary()) + "; echo EXIT=$?");
    tmux.enter();
    tmux.wait_for("Type your message");
  }
  void say(const std::string& text) {
    tmux.type(text);
    tmux.enter();
  }
  // The `n`th chat request (0-based), once it has arrived.
  Json request(size_t n) {
    for (int i = 0; i < 100 && chat_bodies(server_).size() <= n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto bodies = chat_bodies(server_);
    if (bodies.size() <= n) {
      ADD_FAILURE() << "request " << n << " never came; " << bodies.size() << " did";
      return Json::object();
    }
    return bodies[n];
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  size_t count_on_screen(const std::string& text) {
    std::string s = tmux.screen(false, true);
    size_t n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
  }

  OneShot data;
  TempDir scratch;
  fs::path home = fs::path(scratch.path()) / "home";
  fs::path project = home / "proj";
  fs::path commands = project / ".zelkor" / "commands";
  Tmux tmux;

 private:
  FakeServer& server_;
};

std::string system_of(const Json& body) {
  for (const auto& m : body["messages"])
    if (m["role"] == "system") return m["content"];
  return {};
}

std::string last_user(const Json& body) {
  std::string found;
  for (const auto& m : body["messages"])
    if (m["role"] == "user") found = m["content"];
  return found;
}

std::string tool_names(const Json& body) {
  std::string out;
  for (const auto& t : body["tools"]) out += (out.empty() ? "" : ",") + t["function"]["name"].get<std::string>();
  return out;
}

std::string shipped_prompt(const std::string& name) {
  std::string text = read_text_file(std::string(ZELKOR_TEST_SOURCE_DIR) + "/../prompts/" + name + ".txt");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(ProjectAppInTmux, InstructionsGoIntoEveryTurnsSystemMessageAndTheirLineNamesThem) {
  FakeServer server;
  ProjectApp app(server, "app-instructions");
  app.write(app.home / ".config" / "zelkor" / "AGENTS.md", "Global: be brief.");
  std::string big;
  for (int i = 0; big.size() < 100 * 1024; ++i) big += "root rule " + std::to_string(i) + "\n";
  big.resize(100 * 1024);
  app.write(app.project / "AGENTS.md", big);
  ASSERT_EQ(::mkfifo((app.project / "app" / "AGENTS.md").c_str(), 0644), 0);  // never opened for reading
  app.write(app.project / "app" / "src" / "AGENTS.md", "Src: first edition.");
  for (int i = 0; i < 4; ++i) server.enqueue_for("/v1/chat/completions", answer({"answer " + std::to_string(i)}));
  app.start(app.project / "app" / "src");

  app.say("first question");
  app.tmux.wait_for("answer 0", true, 10);
  const std::string names = "Instructions: ~/.config/zelkor/AGENTS.md, ../../AGENTS.md, AGENTS.md";
  app.tmux.wait_for(names);
  std::string first = system_of(app.request(0));
  // After the system prompt, before the environment block, one block each.
  const std::string prompt = shipped_prompt("system");
  ASSERT_TRUE(first.starts_with(prompt + "\n\nInstructions from ~/.config/zelkor/AGENTS.md:\n\nGlobal: be brief.\n\n"
                                         "Instructions from ../../AGENTS.md:\n\nroot rule 0\n"))
      << first.substr(0, prompt.size() + 300);
  EXPECT_NE(first.find("\n[\xE2\x80\xA6 cut: ../../AGENTS.md is 100 KiB; the first 32 KiB are shown]\n\n"
                       "Instructions from AGENTS.md:\n\nSrc: first edition.\n\n<env>\n"),
            std::string::npos);

  // An edited file counts from the next turn; the set is the same, so no
  // new line names it.
  app.write(app.project / "app" / "src" / "AGENTS.md", "Src: second edition.");
  app.say("second question");
  app.tmux.wait_for("answer 2", true, 10);  // answer 1 went to the title
  std::string second = system_of(app.request(2));
  EXPECT_NE(second.find("Instructions from AGENTS.md:\n\nSrc: second edition.\n\n<env>\n"), std::string::npos);
  EXPECT_EQ(second.find("first edition"), std::string::npos);
  EXPECT_EQ(app.count_on_screen("Instructions: "), 1u);

  // A file where the FIFO was: the set changed, and the line says so.
  fs::remove(app.project / "app" / "AGENTS.md");
  app.write(app.project / "app" / "AGENTS.md", "App: middle.");
  app.say("third question");
  app.tmux.wait_for("answer 3", true, 10);
  app.tmux.wait_for("Instructions: ~/.config/zelkor/AGENTS.md, ../../AGENTS.md, ../AGENTS.md, AGENTS.md");
  Json third_body = app.request(3);
  std::string third = system_of(third_body);
  EXPECT_NE(third.find("Instructions from ../AGENTS.md:\n\nApp: middle.\n\nInstructions from AGENTS.md:"),
            std::string::npos);
  // One system message only, whatever the turns did to it.
  size_t systems = 0;
  for (const auto& m : third_body["messages"]) systems += m["role"] == "system";
  EXPECT_EQ(systems, 1u);
}

TEST(ProjectAppInTmux, WithoutInstructionFilesTheSystemMessageIsAsBefore) {
  FakeServer server;
  ProjectApp app(server, "app-no-instructions");
  server.enqueue_for("/v1/chat/completions", answer({"plain answer"}));
  app.start(app.project / "app");
  app.say("hello");
  app.tmux.wait_for("plain answer", true, 10);
  std::string system = system_of(app.request(0));
  EXPECT_TRUE(system.starts_with(shipped_prompt("system") + "\n\n<env>\n  Working directory: ")) << system.substr(0, 200);
  EXPECT_EQ(app.count_on_screen("Instructions:"), 0u);
}

TEST(ProjectAppInTmux, CustomCommandsRunTypedOrChosenAndTypedCommandsKeepTheirArguments) {
  FakeServer server;
  ProjectApp app(server, "app-commands");
  app.write(app.commands / "review.md",
            "---\ndescription: Review a file with care\nmode: plan\n---\nReview $1 with care. Focus: $ARGUMENTS");
  app.write(app.commands / "git" / "summary.md", "Summarise the last commits.");
  app.write(app.commands / "help.md", "---\ndescription: never runs\n---\nshadowed");
  app.write(app.home / ".config" / "zelkor" / "commands" / "deploy.md", "---\ndescription: Deploy it\n---\nDeploy $ARGUMENTS");
  for (int i = 0; i < 8; ++i) server.enqueue_for("/v1/chat/completions", answer({"reply " + std::to_string(i)}));
  app.start(app.project);

  // The menu lists them after the built-in commands; the hidden one is marked.
  app.tmux.type("/");
  app.tmux.wait_for("Slash commands");
  app.tmux.type("rev");
  std::string menu = app.tmux.wait_for("/review Review a file with care");
  app.tmux.keys("Escape");
  app.tmux.wait_for("Slash commands", false);
  // Escape kept what was typed in the input.
  app.tmux.wait_for("/rev");
  app.tmux.keys("BSpace BSpace BSpace BSpace");
  app.tmux.type("/help");
  menu = app.tmux.wait_for("(hidden by /help) never runs");
  app.tmux.keys("Escape");
  app.tmux.wait_for("Slash commands", false);  // a key right after Escape would read as Alt+key
  app.tmux.keys("BSpace BSpace BSpace BSpace BSpace");

  // Typed at once, with its arguments: the blank closes the menu, the text
  // stays in the input and Enter runs it. The turn runs in plan mode and the
  // mode comes back after it.
  app.say("/review src/main.cpp 'error paths'");
  app.tmux.wait_for("reply 0", true, 10);
  Json review = app.request(0);
  EXPECT_EQ(last_user(review), "Review src/main.cpp with care. Focus: src/main.cpp 'error paths'");
  EXPECT_EQ(tool_names(review), "read,glob,grep,webfetch,websearch,todowrite,question,codeview,memory");
  EXPECT_EQ(review["messages"].back()["role"], "system");  // the plan reminder
  std::string s = app.tmux.screen(false, true);
  EXPECT_NE(s.find("/review src/main.cpp 'error paths'"), std::string::npos) << s;
  EXPECT_EQ(s.find("Review src/main.cpp with care"), std::string::npos) << "the transcript shows what was typed";
  app.tmux.wait_for("Mode: build");

  // A command from a sub-folder; a global one; a new file needs no restart.
  app.say("/git:summary");
  app.tmux.wait_for("reply 2", true, 10);  // reply 1 went to the title
  EXPECT_EQ(last_user(app.request(2)), "Summarise the last commits.");
  EXPECT_NE(tool_names(app.request(2)).find("bash"), std::string::npos) << "back in build mode";
  app.say("/deploy staging");
  app.tmux.wait_for("reply 3", true, 10);
  EXPECT_EQ(last_user(app.request(3)), "Deploy staging");
  app.write(app.commands / "fresh.md", "Fresh from disk.");
  app.say("/fresh");
  app.tmux.wait_for("reply 4", true, 10);
  EXPECT_EQ(last_user(app.request(4)), "Fresh from disk.");

  // A built-in wins over a command of its name; an unknown one is a prompt.
  app.say("/help");
  app.tmux.wait_for("Zelkor - Shortcuts");
  // Its last pages list the custom commands that run (the page after the one
  // with "/deploy" holds the rest).
  std::string pages = app.tmux.screen();
  for (int page = 0; page < 6 && app.tmux.screen().find("Deploy it") == std::string::npos; ++page) {
    std::string before = app.tmux.screen();
    app.tmux.keys("F1");
    for (int i = 0; i < 50 && app.tmux.screen() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pages += app.tmux.screen();
  }
  s = app.tmux.wait_for("/deploy        Deploy it");
  app.tmux.keys("F1");
  for (int i = 0; i < 50 && app.tmux.screen() == s; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pages += app.tmux.screen();
  EXPECT_NE((pages + s).find("/review        Review a file with care"), std::string::npos) << pages << s;
  EXPECT_EQ(s.find("never runs"), std::string::npos) << s;
  app.tmux.keys("Escape");
  app.tmux.wait_for("Zelkor - Shortcuts", false);
  app.say("/nothing here");
  app.tmux.wait_for("reply 5", true, 10);
  EXPECT_EQ(last_user(app.request(5)), "/nothing here");

  // Built-in commands typed with their argument work as well.
  app.say("/mode plan");
  app.say("and now?");
  app.tmux.wait_for("reply 6", true, 10);
  EXPECT_EQ(tool_names(app.request(6)), "read,glob,grep,webfetch,websearch,todowrite,question,codeview,memory");

  // The session keeps what the model got.
  fs::path sessions = fs::path(app.data.data_dir()) / "sessions";
  std::string stored;
  for (const auto& e : fs::directory_iterator(sessions)) stored += read_text_file(e.path().string());
  EXPECT_NE(stored.find("Review src/main.cpp with care. Focus: src/main.cpp 'error paths'"), std::string::npos);
}

TEST(ProjectAppInTmux, InitAsksForAgentsMdInBuildModeAndGivesThePlanModeBack) {
  FakeServer server;
  ProjectApp app(server, "app-init");
  server.enqueue_for("/v1/chat/completions", answer({"Wrote AGENTS.md."}));
  server.enqueue_for("/v1/chat/completions", answer({"Init title"}));
  server.enqueue_for("/v1/chat/completions", answer({"Planned."}));
  app.start(app.project / "app");
  app.say("mode plan");
  app.tmux.wait_for("Mode: plan");
  app.say("/init");
  app.tmux.wait_for("Wrote AGENTS.md.", true, 10);
  Json body = app.request(0);
  std::string expected = shipped_prompt("init");
  expected.replace(expected.find("{root}"), 6, app.project.string());
  EXPECT_EQ(last_user(body), expected);
  EXPECT_NE(tool_names(body).find("write"), std::string::npos) << "build mode's tools";
  EXPECT_NE(app.tmux.screen(false, true).find("/init"), std::string::npos);
  // The next turn is in plan mode again.
  app.say("what next?");
  app.tmux.wait_for("Planned.", true, 10);
  EXPECT_EQ(tool_names(app.request(2)), "read,glob,grep,webfetch,websearch,todowrite,question,codeview,memory");
}

}  // namespace
}  // namespace zelkor::testing

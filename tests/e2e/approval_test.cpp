// Approval mode "ask" through the real binary in tmux against the scripted
// endpoint: the dialog shows what a call will do, allow once runs it, deny
// sends the denial text to the model, allow always is remembered across a
// restart (but never for chained commands), edits are shown as a diff and a
// denied edit leaves the file alone, parallel calls ask one at a time,
// Escape stops the turn, and the switch with its badge.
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

// Drives one instance of the real binary inside a tmux pane. The constructor only prepares the
// project directory and the config, so a test can queue replies and add files before start()
// launches the program. The FakeServer is held by reference and must outlive this object, which is
// why each test declares the server first.
struct ApprovalApp {
  ApprovalApp(FakeServer& server, const std::string& tag, bool ask = true)
      : data(server, "test-model", tag),
        scratch(tag + "-home"),
        tmux(120, 40, app_pane_env(data, server, home.string())),
        server_(server) {
    // create_directories also makes the missing parents, so home and proj exist before start()
    // changes into the project.
    fs::create_directories(project / ".git");
    if (ask) {
      // The config is read in full before the ofstream below truncates it, and only the approval
      // key changes. The stream is a temporary, so it is flushed and closed at the end of its
      // statement, before the binary can read the file.
      Json config = Json::parse(read_text_file(config_file()));
      config["approval"] = "ask";
      std::ofstream(config_file()) << config.dump();
    }
  }
  std::string config_file() const { return data.data_dir() + "/config.json"; }
  // The typed line holds the literal EXIT=$?, so a wait for EXIT=0 cannot match the command's own
  // echo. It matches only once the shell has printed a zero exit status.
  void start() {
    tmux.type("cd " + shell_quote(project.string()) + " && " + shell_quote(zelkor_binary()) + "; echo EXIT=$?");
    tmux.enter();
    tmux.wait_for("Type your message");
  }
  void quit() {
    tmux.keys("C-q");
    tmux.wait_for("EXIT=0", true, 10);
    // Clearing the pane removes the old EXIT=0 and the old input prompt. Without it, the waits of
    // a second start() or quit() could match leftovers of the previous run.
    tmux.type("clear");
    tmux.enter();
  }
  void say(const std::string& text) {
    tmux.type(text);
    tmux.enter();
  }
  // Denies the open dialog's call, with `reason` typed into the reason line
  // (the dialog's reason prompt is awaited first: a key typed before it shows
  // would be lost).
  void deny(const std::string& reason = "") {
    tmux.keys("n");
    tmux.wait_for("Reason (optional)");
    if (!reason.empty()) tmux.type(reason);
    // With an empty reason, Enter alone submits the prompt, which gives the denial text without a
    // "Reason:" part.
    tmux.enter();
  }
  // The content of the tool message answering call `id`, once a request
  // carrying it has arrived.
  std::string tool_result(const std::string& id) {
    // Polls up to 100 times with 100 ms pauses, so it gives up after roughly ten seconds. Every
    // pass fetches the bodies again and returns the first match, so call ids must be unique within
    // a test. They read r<round>_<index>: the second call of tool_round(1, ...) is r1_1.
    for (int i = 0; i < 100; ++i) {
      for (const Json& body : chat_bodies(server_))
        for (const auto& m : body["messages"])
          if (m["role"] == "tool" && m["tool_call_id"] == id) return m["content"];
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // ADD_FAILURE does not stop the test, but it does mark it failed. Callers that ignore the
    // returned string therefore still check that the result arrived.
    ADD_FAILURE() << "no request carried the result of " << id;
    return {};
  }

  OneShot data;
  TempDir scratch;
  // Members are initialized in declaration order: home needs scratch, project needs home, and the
  // pane's environment needs both data and home. Moving tmux above home would hand it an
  // unconstructed path.
  fs::path home = fs::path(scratch.path()) / "home";
  fs::path project = home / "proj";
  Tmux tmux;

 private:
  FakeServer& server_;
};

Json bash(const std::string& command) { return {{"command", command}}; }

TEST(ApprovalInTmux, BashDialogShowsTheCommandAllowOnceRunsItDenySendsTheReason) {
  FakeServer server;
  ApprovalApp app(server, "approval-bash");
  // Queued replies are served in order, one per request. The command prints ran-once, a text that
  // does not occur in the command itself, so seeing it as the result proves that the command ran.
  server.enqueue_for("/v1/chat/completions", tool_round(0, {{"bash", bash("printf 'ran-%s' once")}}));
  server.enqueue_for("/v1/chat/completions", answer({"first done"}));
  // This reply is for the title request that follows the first exchange. Without it, that request
  // would take the next tool round from the queue and shift every later reply.
  server.enqueue_for("/v1/chat/completions", answer({"a title"}));
  server.enqueue_for("/v1/chat/completions", tool_round(1, {{"bash", bash("printf 'ran-%s' twice")}}));
  server.enqueue_for("/v1/chat/completions", answer({"second done"}));
  app.start();
  app.tmux.wait_for(" ask ");

  app.say("run it");
  std::string screen = app.tmux.wait_for("Allow bash?", true, 10);
  EXPECT_NE(screen.find("$ printf 'ran-%s' once"), std::string::npos) << screen;
  EXPECT_NE(screen.find("in " + app.project.string() + " \xC2\xB7 timeout 120 s"), std::string::npos) << screen;
  // The rule on offer drops the last word, "once", and keeps the command with its first argument.
  EXPECT_NE(screen.find("a allow always: `printf 'ran-%s'`"), std::string::npos) << screen;
  app.tmux.keys("y");
  EXPECT_EQ(app.tool_result("r0_0"), "ran-once");
  app.tmux.wait_for("first done", true, 10);

  // The second command has the same prefix as the one just allowed, yet it must ask again, because
  // "y" covers a single call and remembers nothing.
  app.say("again");
  app.tmux.wait_for("Allow bash?", true, 10);
  app.deny("not on a Monday");
  EXPECT_EQ(app.tool_result("r1_0"), "The user denied this bash call. Reason: not on a Monday");
  app.tmux.wait_for("second done", true, 10);
}

TEST(ApprovalInTmux, DenyWithoutReasonGivesTheBareText) {
  FakeServer server;
  ApprovalApp app(server, "approval-bare");
  server.enqueue_for("/v1/chat/completions", tool_round(0, {{"bash", bash("touch made.txt")}}));
  server.enqueue_for("/v1/chat/completions", answer({"done"}));
  app.start();
  app.say("make a file");
  app.tmux.wait_for("Allow bash?", true, 10);
  app.deny();
  EXPECT_EQ(app.tool_result("r0_0"), "The user denied this bash call.");
  // The denial has already reached the server at this point, so the call is settled and a missing
  // file means that it did not run.
  EXPECT_FALSE(fs::exists(app.project / "made.txt"));
}

TEST(ApprovalInTmux, AllowAlwaysIsRememberedAcrossARestartButNeverForChainedCommands) {
  FakeServer server;
  ApprovalApp app(server, "approval-always");
  server.enqueue_for("/v1/chat/completions", tool_round(0, {{"bash", bash("git status")}}));
  server.enqueue_for("/v1/chat/completions", answer({"first done"}));
  server.enqueue_for("/v1/chat/completions", answer({"a title"}));
  app.start();
  app.say("status please");
  app.tmux.wait_for("Allow bash?", true, 10);
  app.tmux.keys("a");
  // The returned text is not compared. The call waits for the result and fails the test if none
  // arrives.
  app.tool_result("r0_0");
  app.tmux.wait_for("first done", true, 10);
  app.quit();

  Json stored = Json::parse(read_text_file(app.data.data_dir() + "/approvals.json"));
  // The whole array is compared, so one keypress must store exactly one rule, filed under the
  // project's path.
  EXPECT_EQ(stored["projects"][app.project.string()], Json::parse(R"([{"tool":"bash","subject":"git status"}])"));
  struct stat st {};
  // A fatal assertion, because st holds nothing useful if stat fails. The mask below drops the
  // file type bits, leaving the permissions: read and write for the owner only.
  ASSERT_EQ(::stat((app.data.data_dir() + "/approvals.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Both commands begin with the remembered "git status". The first only adds an argument and must
  // run unasked; its result then fetches the second, where the semicolon must bring the dialog
  // back despite the matching prefix.
  server.enqueue_for("/v1/chat/completions", tool_round(1, {{"bash", bash("git status -s")}}));
  server.enqueue_for("/v1/chat/completions", tool_round(2, {{"bash", bash("git status; rm -rf x")}}));
  server.enqueue_for("/v1/chat/completions", answer({"second done"}));
  // Gives the chained rm something to delete, so the directory's survival shows that the denied
  // command did not run.
  fs::create_directories(app.project / "x");
  app.start();
  app.say("short status");
  // The remembered rule lets the first call run; the chained one asks.
  std::string screen = app.tmux.wait_for("Allow bash?", true, 10);
  EXPECT_NE(screen.find("$ git status; rm -rf x"), std::string::npos) << screen;
  // Only the start of the result is checked, since what git prints in this bare directory does not
  // matter here. Any text that does not open with the denial passes.
  EXPECT_NE(app.tool_result("r1_0").find("The user denied"), 0u);
  app.deny();
  EXPECT_EQ(app.tool_result("r2_0"), "The user denied this bash call.");
  EXPECT_TRUE(fs::exists(app.project / "x"));
}

TEST(ApprovalInTmux, EditShowsTheDiffAndADeniedEditLeavesTheFileAlone) {
  FakeServer server;
  ApprovalApp app(server, "approval-edit");
  fs::create_directories(app.project);
  std::ofstream(app.project / "notes.txt") << "alpha\nbeta\ngamma\n";
  Json edit = {{"filePath", (app.project / "notes.txt").string()}, {"oldString", "beta"}, {"newString", "BETA"}};
  server.enqueue_for("/v1/chat/completions", tool_round(0, {{"edit", edit}}));
  server.enqueue_for("/v1/chat/completions", answer({"done"}));
  server.enqueue_for("/v1/chat/completions", answer({"a title"}));
  app.start();
  app.say("shout beta");
  std::string screen = app.tmux.wait_for("Allow edit?", true, 10);
  EXPECT_NE(screen.find("-beta"), std::string::npos) << screen;
  EXPECT_NE(screen.find("+BETA"), std::string::npos) << screen;
  app.deny("keep it quiet");
  EXPECT_EQ(app.tool_result("r0_0"), "The user denied this edit call. Reason: keep it quiet");
  // Compares the full contents, so even a partial write before the denial would show.
  EXPECT_EQ(read_text_file((app.project / "notes.txt").string()), "alpha\nbeta\ngamma\n");
  app.tmux.wait_for("done", true, 10);

  // An edit that cannot be made is not asked about: the tool's own error
  // goes to the model. A new file shows its first lines.
  Json missing = {{"filePath", (app.project / "notes.txt").string()}, {"oldString", "delta"}, {"newString", "x"}};
  std::string content;
  // 45 rows are more than the 40-line pane can show, so the dialog check looks only for the first
  // row. The comparison at the end of the test then proves that all 45 were written, not just the
  // previewed ones.
  for (int i = 1; i <= 45; ++i) content += "row " + std::to_string(i) + "\n";
  Json fresh = {{"filePath", (app.project / "fresh.txt").string()}, {"content", content}};
  // Both calls arrive in one round: the failing edit answers as r1_0 and the write as r1_1. The
  // first dialog awaited is the one for the write.
  server.enqueue_for("/v1/chat/completions", tool_round(1, {{"edit", missing}, {"write", fresh}}));
  server.enqueue_for("/v1/chat/completions", answer({"second done"}));
  app.say("more");
  screen = app.tmux.wait_for("Allow write?", true, 10);
  EXPECT_NE(screen.find("(new file)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("+row 1"), std::string::npos) << screen;
  app.tmux.keys("y");
  EXPECT_NE(app.tool_result("r1_0").find("Error: oldString not found in"), std::string::npos);
  // Pressing "y" returns before the tool has finished. Waiting for its result makes it certain
  // that the file is written before it is read below.
  app.tool_result("r1_1");
  EXPECT_EQ(read_text_file((app.project / "fresh.txt").string()), content);
}

TEST(ApprovalInTmux, ParallelCallsAskOneAtATimeAndEscapeStopsTheTurn) {
  FakeServer server;
  ApprovalApp app(server, "approval-parallel");
  server.enqueue_for("/v1/chat/completions",
                     tool_round(0, {{"bash", bash("printf first-call")}, {"bash", bash("printf second-call")}}));
  server.enqueue_for("/v1/chat/completions", answer({"round done"}));
  server.enqueue_for("/v1/chat/completions", answer({"a title"}));
  server.enqueue_for("/v1/chat/completions", tool_round(1, {{"bash", bash("touch one.txt")}, {"bash", bash("touch two.txt")}}));
  // Answers requests beyond the queue. If Escape failed to stop the turn, the follow-up request
  // would get this reply and raise the request count checked at the end.
  server.set_default(answer({"never asked"}));
  app.start();
  app.say("two things");
  std::string screen = app.tmux.wait_for("$ printf first-call", true, 10);
  // The screen that shows the first command must not show the second as well, which proves that
  // the dialogs queue up rather than stack.
  EXPECT_EQ(screen.find("$ printf second-call"), std::string::npos) << screen;
  app.tmux.keys("y");
  app.tmux.wait_for("$ printf second-call", true, 10);
  app.deny();
  EXPECT_EQ(app.tool_result("r0_0"), "first-call");
  EXPECT_EQ(app.tool_result("r0_1"), "The user denied this bash call.");
  app.tmux.wait_for("round done", true, 10);

  // Taken before the next message so that the final check can count new requests: "two more" may
  // cause exactly one, the request that fetched the two touch calls.
  size_t before = chat_bodies(server).size();
  app.say("two more");
  app.tmux.wait_for("$ touch one.txt", true, 10);
  app.tmux.keys("Escape");
  app.tmux.wait_for("Allow bash?", false, 10);
  // Something that must not happen cannot be awaited, so a fixed pause gives a stray second
  // dialog, command or request time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // Neither call ran, and no dialog came for the second one.
  EXPECT_FALSE(fs::exists(app.project / "one.txt"));
  EXPECT_FALSE(fs::exists(app.project / "two.txt"));
  EXPECT_EQ(app.tmux.screen().find("$ touch two.txt"), std::string::npos);
  EXPECT_EQ(chat_bodies(server).size(), before + 1);
}

TEST(ApprovalInTmux, CtrlYAndTheCommandSwitchTheModeTheBadgeShowsItAndItIsSaved) {
  FakeServer server;
  ApprovalApp app(server, "approval-switch", false);
  // Kept as raw text rather than parsed JSON, so a mere reformatting of the config by the program
  // would also be noticed.
  const std::string untouched = read_text_file(app.config_file());
  server.enqueue_for("/v1/chat/completions", tool_round(0, {{"bash", bash("touch auto.txt")}}));
  server.enqueue_for("/v1/chat/completions", answer({"ran at once"}));
  app.start();
  EXPECT_EQ(app.tmux.screen().find(" ask "), std::string::npos);
  // Auto: the call runs without a dialog, and the file keeps its bytes.
  app.say("go");
  app.tmux.wait_for("ran at once", true, 10);
  EXPECT_TRUE(fs::exists(app.project / "auto.txt"));
  EXPECT_EQ(read_text_file(app.config_file()), untouched);

  app.tmux.keys("C-y");
  app.tmux.wait_for(" ask ");
  EXPECT_EQ(Json::parse(read_text_file(app.config_file()))["approval"], "ask");
  // The command toggles like the key does: Ctrl+Y went from auto to ask, and this goes back to
  // auto, which is written out explicitly.
  app.say("/approval");
  app.tmux.wait_for(" ask ", false);
  EXPECT_EQ(Json::parse(read_text_file(app.config_file()))["approval"], "auto");
  // Ends in ask mode on purpose: this app started without it, so a badge after the restart can
  // only come from the saved setting.
  app.tmux.keys("C-y");
  app.tmux.wait_for(" ask ");
  app.quit();
  app.start();
  app.tmux.wait_for(" ask ");
  app.tmux.keys("F1");
  app.tmux.wait_for("Ctrl+Y");
}

// A subagent's calls ask too, and the dialog names it; the denial reaches the
// subagent's conversation.
TEST(ApprovalInTmux, ASubagentsCallAsksNamingTheSubagent) {
  FakeServer server;
  ApprovalApp app(server, "approval-subagent");
  // Parent and subagent draw from the same queue. The parent's request gets the task call, the
  // subagent's two requests get the bash call and "child gave up", and the parent then gets
  // "parent done".
  server.enqueue_for("/v1/chat/completions",
                     tool_round(0, {{"task", {{"description", "Make it"}, {"prompt", "Create the file"},
                                              {"subagent_type", "general"}}}}));
  // Round number 5 keeps the subagent's call id, r5_0, apart from the parent's r0_0, since
  // tool_result() searches the requests of both conversations.
  server.enqueue_for("/v1/chat/completions", tool_round(5, {{"bash", bash("touch sub.txt")}}));
  server.enqueue_for("/v1/chat/completions", answer({"child gave up"}));
  server.enqueue_for("/v1/chat/completions", answer({"parent done"}));
  app.start();
  app.say("delegate");
  std::string screen = app.tmux.wait_for("Allow bash (general)?", true, 10);
  EXPECT_NE(screen.find("$ touch sub.txt"), std::string::npos) << screen;
  app.deny("no files today");
  EXPECT_EQ(app.tool_result("r5_0"), "The user denied this bash call. Reason: no files today");
  app.tmux.wait_for("parent done", true, 10);
  EXPECT_FALSE(fs::exists(app.project / "sub.txt"));
}

// /approvals lists what was remembered and deletes the selected rule;
// quitting with a dialog open closes it, and the call never runs.
TEST(ApprovalInTmux, TheListDeletesARuleAndQuittingWithADialogOpenRunsNothing) {
  FakeServer server;
  ApprovalApp app(server, "approval-list");
  const std::string file = app.data.data_dir() + "/approvals.json";
  Json stored = {{"projects",
                  {{app.project.string(),
                    {{{"tool", "bash"}, {"subject", "git status"}}, {{"tool", "webfetch"}, {"subject", "example.com"}}}}}}};
  // The rules are written before start(), so the list shows what the program loaded from disk and
  // not something approved in this session.
  std::ofstream(file) << stored.dump();
  server.enqueue_for("/v1/chat/completions", tool_round(0, {{"bash", bash("touch late.txt")}}));
  server.set_default(answer({"never"}));
  app.start();
  app.say("/approvals");
  std::string screen = app.tmux.wait_for("Remembered approvals");
  EXPECT_NE(screen.find("bash: git status \xE2\x80\xA6"), std::string::npos) << screen;
  EXPECT_NE(screen.find("webfetch: example.com"), std::string::npos) << screen;
  // Moves from the first rule to the second. The message awaited below names the deleted rule, so
  // a wrong selection would be caught there.
  app.tmux.keys("Down");
  app.tmux.keys("d");
  app.tmux.wait_for("Deleted approval: webfetch: example.com");
  EXPECT_EQ(Json::parse(read_text_file(file))["projects"][app.project.string()],
            Json::parse(R"([{"tool":"bash","subject":"git status"}])"));

  // The remaining "git status" rule does not cover touch, so this call still opens a dialog.
  app.say("make it late");
  app.tmux.wait_for("Allow bash?", true, 10);
  app.tmux.keys("C-q");
  // EXIT=0 shows that the open dialog neither blocked the quit nor turned it into an error exit.
  app.tmux.wait_for("EXIT=0", true, 10);
  EXPECT_FALSE(fs::exists(app.project / "late.txt"));
}

// `zelkor run`: nobody to ask, so in ask mode a call is denied with the fixed
// text and a stderr line, unless --allow covers it; auto runs it as before.
TEST(ApprovalRun, AskDeniesWhatNoAllowCoversAndAllowPasses) {
  TempDir work("approval-run");
  fs::create_directories(fs::path(work.path()) / ".git");
  // ran_status tells whether the plain "git status -s" may run, ran_touch whether "touch made.txt"
  // may. A rule with a subject, as in bash:git status, allows only the first; a bare "bash" allows
  // the whole tool. The last case shows that no option behaves like auto.
  struct Case {
    std::vector<std::string> options;
    bool ran_status, ran_touch;
  } cases[] = {
      {{"--approval", "ask"}, false, false},
      {{"--approval", "ask", "--allow", "bash:git status"}, true, false},
      {{"--approval", "ask", "--allow", "bash"}, true, true},
      {{"--approval", "auto"}, true, true},
      {{}, true, true},
  };
  for (const auto& c : cases) {
    // The work directory is shared by all cases, so a file made by an earlier one must go before
    // this one is judged.
    fs::remove(fs::path(work.path()) / "made.txt");
    FakeServer server;
    // Starts with "git status" but chains a second command, so it tests whether the prefix rule is
    // wrongly stretched over the whole line.
    server.enqueue_for("/v1/chat/completions",
                       tool_round(0, {{"bash", bash("git status --short >/dev/null 2>&1; echo status-ran")}}));
    server.enqueue_for("/v1/chat/completions", tool_round(1, {{"bash", bash("git status -s")}, {"bash", bash("touch made.txt")}}));
    server.enqueue_for("/v1/chat/completions", answer({"over"}));
    OneShot zelkor(server);
    zelkor.set_cwd(work.path());
    std::vector<std::string> words = c.options;
    words.push_back("go");
    auto r = zelkor.run(words);
    std::string label = c.options.empty() ? "(none)" : c.options.back();
    EXPECT_EQ(r.exit_code, 0) << label << r.err;
    // Standard output carries the final answer alone; denials are reported on stderr.
    EXPECT_EQ(r.out, "over\n") << label;
    auto bodies = chat_bodies(server);
    // Two tool rounds and the closing answer make three requests. The check is fatal because
    // bodies[2] is indexed below; that last request carries the whole conversation, including the
    // results of both rounds.
    ASSERT_EQ(bodies.size(), 3u) << label;
    auto result_of = [&](const std::string& id) {
      for (const auto& m : bodies[2]["messages"])
        if (m["role"] == "tool" && m["tool_call_id"] == id) return m["content"].get<std::string>();
      return std::string("(missing)");
    };
    const std::string denied = "The user denied this bash call. Reason: not approved in a non-interactive run.";
    // A chained command is never covered by a prefix rule.
    bool chained_ran = c.ran_touch;
    // Comparing two booleans checks both directions: the fixed denial text must be there when the
    // call is not allowed and must be absent when it is.
    EXPECT_EQ(result_of("r0_0") == denied, !chained_ran) << label;
    EXPECT_EQ(result_of("r1_0") == denied, !c.ran_status) << label;
    EXPECT_EQ(result_of("r1_1") == denied, !c.ran_touch) << label;
    EXPECT_EQ(fs::exists(fs::path(work.path()) / "made.txt"), c.ran_touch) << label;
    EXPECT_EQ(r.err.find("zelkor: denied bash call touch made.txt: not approved") != std::string::npos, !c.ran_touch)
        << label << r.err;
  }
}

}  // namespace
}  // namespace zelkor::testing

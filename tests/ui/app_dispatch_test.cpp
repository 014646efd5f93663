// What the user submits and chooses, headless against the scripted endpoint:
// commands with and without the slash, the keys that open pickers and
// dialogs (and the keys typed right after them), shell escapes and the
// queue, file references, questions, and what each picker does to the state.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api/client.h"
#include "core/prompts.h"
#include "store/session.h"
#include "support/fake_server.h"
#include "support/headless.h"
#include "support/one_shot.h"
#include "support/process.h"
#include "ui/app/app.h"
#include "ui/app/refs.h"
#include "ui/screens/command_menu.h"
#include "ui/screens/copy_dialog.h"
#include "ui/screens/file_picker.h"
#include "ui/screens/help_dialog.h"
#include "ui/screens/list_pickers.h"
#include "ui/screens/provider_picker.h"
#include "ui/screens/question_dialog.h"
#include "ui/widgets/chat_input.h"

namespace zelkor::ui {
namespace {

namespace fs = std::filesystem;
using namespace zelkor::testing;

const char* const CTRL_O = "\x0f";
const char* const CTRL_U = "\x15";
const char* const CTRL_R = "\x12";
const char* const CTRL_P = "\x10";
const char* const CTRL_T = "\x14";
const char* const F1 = "\x1bOP";
const char* const ESC = "\x1b";
const char* const DOWN = "\x1b[B";

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_test_services(data.path(), server);
    std::error_code ec;
    old_cwd = fs::current_path(ec);
    fs::current_path(work.path());
  }
  void TearDown() override {
    if (app && app->running()) {
      app->exit(0);
      wait([&] { return !app->running(); }, 5);
    }
    app.reset();
    fs::current_path(old_cwd);
  }

  void start(const std::string& models = R"({"data":[{"id":"test-model"},{"id":"other-model-free"}]})") {
    server.enqueue_for("/v1/models", status_reply(200, models));
    Settings s;
    s.model = "test-model";
    s.provider_url = server.url("/v1");
    s.provider_api_key = "k-secret";
    app = std::make_unique<ZelkorApp>(s);
    app->set_prompts(std::make_shared<prompts::PromptFolder>(fs::path(ZELKOR_TEST_SOURCE_DIR) / ".." / "prompts"));
    app->client()._delay_scale = 0.001;
    app->start_headless(100, 30);
    ASSERT_TRUE(wait([&] { return app->started(); }));
  }
  bool wait(const std::function<bool()>& done, double seconds = 10) { return run_until(*app, done, seconds); }
  bool wait_idle() {
    return wait([&] { return !app->is_streaming() && !app->group_running("stream") && app->worker_count() == 0; });
  }
  void submit(const std::string& text) {
    app->feed_bytes(text);
    app->feed_bytes("\r");
  }
  /// As pasted: a "/" at the start does not open the menu.
  void submit_pasted(const std::string& text) {
    app->feed(tui::PasteEvent{text});
    app->feed_bytes("\r");
  }
  std::string screen() {
    std::string s;
    for (const auto& l : app->snapshot()) s += l + "\n";
    return s;
  }
  bool notified(const std::string& text) {
    for (const auto& n : app->notifications())
      if (n.find(text) != std::string::npos) return true;
    return false;
  }
  std::string all_notifications() {
    std::string s;
    for (const auto& n : app->notifications()) s += n + "\n";
    return s;
  }
  template <class S>
  S* top() {
    return dynamic_cast<S*>(&app->top_screen());
  }
  ChatInput& input() { return *dynamic_cast<ChatInput*>(app->main_screen().find("chat-input")); }
  void chat(Reply r) { server.enqueue_for("/v1/chat/completions", std::move(r)); }
  size_t chat_count() { return chat_bodies(server).size(); }
  nlohmann::json stored_settings() {
    return nlohmann::json::parse(read_text_file(fs::path(data.path()) / "config.json"));
  }

  FakeServer server;
  TempDir data{"dispatch-data"};
  TempDir work{"dispatch-cwd"};
  fs::path old_cwd;
  std::unique_ptr<ZelkorApp> app;
};

TEST_F(DispatchTest, CommandsRunWithAndWithoutTheSlashAndNeverReachTheModel) {
  start();
  submit("mode plan");
  EXPECT_EQ(app->chat_mode(), "plan");
  submit_pasted("/mode CHAT");
  EXPECT_EQ(app->chat_mode(), "chat");
  submit("mode nonsense");  // no such mode: the next one
  EXPECT_EQ(app->chat_mode(), "build");
  EXPECT_TRUE(input().text().empty());

  // "help" with whatever follows opens the help; the rest is dropped.
  submit("help me with git");
  ASSERT_NE(top<HelpScreen>(), nullptr);
  app->feed_bytes(ESC);
  EXPECT_EQ(app->screen_count(), 1u);

  submit("shell");
  EXPECT_TRUE(notified("Usage: /shell <command>")) << all_notifications();
  submit("/continue");
  ASSERT_NE(top<SessionPickerScreen>(), nullptr);
  app->feed_bytes(ESC);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(chat_count(), 0u);
  EXPECT_TRUE(app->messages().empty());

  // "!" alone runs nothing; requests that start with "clear" or "shell" are
  // prompts, and so is a misspelt command.
  submit("!");
  EXPECT_FALSE(app->is_streaming());
  EXPECT_TRUE(app->messages().empty());
  chat(answer({"ok"}));
  submit("clear the warnings first");
  ASSERT_TRUE(wait([&] { return chat_count() >= 1; }));
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(app->messages().empty());
  // "continue" alone, as typed after the round limit, goes on with the work.
  chat(answer({"going on"}));
  submit("continue");
  ASSERT_TRUE(wait([&] { return chat_count() >= 2; }));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(app->screen_count(), 1u);
  EXPECT_EQ(chat_bodies(server).back()["messages"].back()["content"], "continue");

  // Bare "clear" empties the conversation; the logo is back.
  submit("clear");
  EXPECT_TRUE(app->messages().empty());
  EXPECT_NE(screen().find("build"), std::string::npos);
}

TEST_F(DispatchTest, EveryPickerKeyOpensItsScreenAndEscapeGivesTheFocusBack) {
  start();
  struct Case {
    const char* key;
    const char* title;
  } cases[] = {
      {CTRL_O, "Select Model"},          {CTRL_U, "Configure API Provider"},
      {CTRL_R, "Sessions  (N)ew  (D)elete"}, {CTRL_P, "Select Theme"},
      {CTRL_T, "Select Theme"},          {F1, "Zelkor - Shortcuts"},
      {"/", "Slash commands"},           {"@", "Select folder or file with space"},
  };
  for (const auto& c : cases) {
    app->feed_bytes(c.key);
    EXPECT_EQ(app->screen_count(), 2u) << c.title;
    EXPECT_NE(screen().find(c.title), std::string::npos) << c.title << "\n" << screen();
    app->feed_bytes(ESC);
    ASSERT_TRUE(wait_idle()) << c.title;
    EXPECT_EQ(app->screen_count(), 1u) << c.title;
    EXPECT_EQ(app->focused(), &input()) << c.title;
    EXPECT_TRUE(input().text().empty()) << c.title;
  }
}

TEST_F(DispatchTest, KeysTypedRightAfterTheMenuKeyGoToTheMenu) {
  start();
  // One read: the filter gets "mo", the prompt behind gets nothing.
  app->feed_bytes("/mo");
  auto* menu = top<CommandMenuScreen>();
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(input().text().empty());
  EXPECT_EQ(menu->list().window.count, 2u);  // mode, model
  app->feed_bytes("\r");                     // the first: mode
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(app->chat_mode(), "plan");
  EXPECT_EQ(app->focused(), &input());

  // A command that takes an argument is put in the input for it.
  app->feed_bytes("/shell");
  app->feed_bytes("\r");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(input().text(), "/shell ");
  EXPECT_EQ(input().cursor().column, 7);
  app->feed_bytes("echo from-menu\r");
  ASSERT_TRUE(wait_idle());
  ASSERT_FALSE(app->messages().empty());
  EXPECT_TRUE(app->messages().back().text().starts_with("$ echo from-menu\n\nfrom-menu")) << app->messages().back().text();

  // The file command from the menu opens the browser.
  app->feed_bytes("/file\r");
  ASSERT_TRUE(wait([&] { return top<FilePickerScreen>() != nullptr; }));
  app->feed_bytes(ESC);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(app->screen_count(), 1u);
}

TEST_F(DispatchTest, ShellEscapesAreRecordedInEveryModeAndTheQueueRunsAfterThem) {
  start();
  submit("mode chat");
  submit("!echo out-$((6*7))");
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(app->messages().size(), 1u);
  EXPECT_EQ(app->messages()[0].text(), "$ echo out-$((6*7))\n\nout-42\n") << app->messages()[0].text();
  EXPECT_NE(screen().find("out-42"), std::string::npos);
  EXPECT_EQ(chat_count(), 0u);  // reaches the model only with the next prompt

  // Two texts sent during an escape: the shell text runs as one after it,
  // then the prompt starts a turn.
  submit("!sleep 0.4; echo first");
  ASSERT_TRUE(app->is_streaming());
  submit("!echo second");
  submit("what now?");
  EXPECT_EQ(app->pending_messages().size(), 2u);
  EXPECT_EQ(input().placeholder, "2 messages queued...");
  chat(answer({"done"}));
  ASSERT_TRUE(wait([&] { return chat_count() >= 1; }));
  ASSERT_TRUE(wait_idle());
  std::vector<std::string> users;
  for (const auto& m : app->messages())
    if (m.role == api::RoleKind::user) users.push_back(m.text());
  ASSERT_GE(users.size(), 4u);
  EXPECT_TRUE(users[1].starts_with("$ sleep 0.4; echo first\n\nfirst"));
  EXPECT_TRUE(users[2].starts_with("$ echo second\n\nsecond"));
  EXPECT_EQ(users.back(), "what now?");
  EXPECT_EQ(input().placeholder, DEFAULT_PLACEHOLDER);
}

TEST_F(DispatchTest, EscapeStopsAShellEscapeAndARecordSaysSo) {
  start();
  submit("!sleep 20");
  ASSERT_TRUE(app->is_streaming());
  app->run_for(0.3);
  app->feed_bytes(ESC);
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(app->messages().size(), 1u);
  EXPECT_EQ(app->messages()[0].text(), "$ sleep 20\n\n(interrupted by user)");
}

TEST_F(DispatchTest, ABangTextQueuedDuringATurnReachesTheModelAsText) {
  start();
  Reply slow;
  slow.body = sse({content_chunk("thinking"), finish_chunk(), "[DONE]"}, 300);
  chat(slow);
  chat(answer({"second answer"}));
  submit("first");
  ASSERT_TRUE(app->is_streaming());
  submit("!echo not-run");
  EXPECT_EQ(input().placeholder, "1 message queued...");
  ASSERT_TRUE(wait([&] { return chat_count() >= 2; }));
  ASSERT_TRUE(wait_idle());
  auto bodies = chat_bodies(server);
  EXPECT_EQ(bodies[1]["messages"].back()["content"], "!echo not-run");
}

TEST_F(DispatchTest, TheFileCommandSendsAReferenceOrSaysWhatIsMissing) {
  std::ofstream(fs::path(work.path()) / "notes.txt") << "x";
  start();
  submit("file missing.txt");
  EXPECT_TRUE(notified("Not found: missing.txt")) << all_notifications();
  EXPECT_EQ(chat_count(), 0u);
  chat(answer({"seen"}));
  submit_pasted("/file notes.txt");
  ASSERT_TRUE(wait([&] { return chat_count() >= 1; }));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(chat_bodies(server)[0]["messages"].back()["content"], "[File: notes.txt]");
}

TEST_F(DispatchTest, APickedPathGoesIntoThePromptAsAReferenceThatExpandsToIt) {
  std::ofstream(fs::path(work.path()) / "plain.txt") << "x";
  std::ofstream(fs::path(work.path()) / "my notes (old).txt") << "x";
  start();
  std::string root = fs::current_path().string();

  // The "@" key: "@" and the path, which the turn expands.
  input().set_text("line one\nsee");
  app->feed_bytes("x");  // not at a line start: a plain character
  EXPECT_EQ(input().text(), "line one\nseex");
  input().set_text("see\n");
  app->feed_bytes("@");
  ASSERT_NE(top<FilePickerScreen>(), nullptr);
  app->feed_bytes("plain");
  app->feed_bytes(DOWN);  // past ".."
  app->feed_bytes(" ");   // Space picks
  ASSERT_TRUE(wait_idle()) << app->worker_count() << " " << app->screen_count() << "\n" << screen();
  EXPECT_EQ(input().text(), "see\n @" + root + "/plain.txt ");
  // The cursor is at the end of the text, on its last line.
  EXPECT_EQ(input().cursor().row, 1);
  EXPECT_EQ(expand_refs(input().text()), "see\n [File: " + root + "/plain.txt] ");

  // A path with blanks and parentheses goes in already expanded.
  input().clear();
  app->feed_bytes("@");
  app->feed_bytes("old");
  app->feed_bytes(DOWN);
  app->feed_bytes(" ");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(input().text(), " [File: " + root + "/my notes (old).txt] ");

  // The file browser of the file command inserts the reference itself.
  input().clear();
  submit("file");
  ASSERT_TRUE(wait([&] { return top<FilePickerScreen>() != nullptr; }));
  EXPECT_TRUE(input().text().empty());  // the command was consumed
 app->feed_bytes("plain");
  app->feed_bytes(DOWN);
  app->feed_bytes(" ");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(input().text(), "[File: " + root + "/plain.txt] ");
}

TEST_F(DispatchTest, TheQuestionToolAsksThroughTheDialog) {
  start();
  Reply ask;
  ask.body = sse({tool_call_chunk(0, "q1", "question",
                                  R"({"questions":[{"question":"Which one?","header":"Pick","options":[{"label":"A","description":""},{"label":"B","description":""}]}]})"),
                  finish_chunk("tool_calls"), "[DONE]"});
  chat(ask);
  chat(answer({"thanks"}));
  submit("ask me");
  ASSERT_TRUE(wait([&] { return top<QuestionScreen>() != nullptr; }));
  EXPECT_NE(screen().find("Which one?"), std::string::npos);
  app->feed_bytes("2");
  ASSERT_TRUE(wait([&] { return chat_count() >= 2; }));
  ASSERT_TRUE(wait_idle());
  auto msgs = chat_bodies(server)[1]["messages"];
  std::string tool_text;
  for (const auto& m : msgs)
    if (m["role"] == "tool") tool_text = m["content"];
  EXPECT_NE(tool_text.find("\"Which one?\"=B"), std::string::npos) << tool_text;
}

TEST_F(DispatchTest, TheModelPickerChangesTheNextRequestAndStopsARunningTurn) {
  start();
  app->feed_bytes(CTRL_O);
  // The list is filled when the picker opens; a key sent before it shows
  // would move nothing.
  ASSERT_TRUE(wait([&] { return top<ModelPickerScreen>() != nullptr && screen().find("other-model") != std::string::npos; }))
      << screen();
  app->feed_bytes(DOWN);
  app->feed_bytes("\r");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(app->client().model, "other-model-free");
  EXPECT_EQ(stored_settings()["model"], "other-model-free");
  EXPECT_TRUE(notified("Model: other-model")) << all_notifications();
  EXPECT_FALSE(notified("Model: other-model-free"));

  chat(answer({"hi"}));
  submit("hello");
  ASSERT_TRUE(wait([&] { return chat_count() >= 1; }));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(chat_bodies(server)[0]["model"], "other-model-free");

  // During a turn, even the same model stops it and drops the queue.
  Reply slow;
  slow.body = sse({content_chunk("a"), content_chunk("b"), content_chunk("c"), finish_chunk(), "[DONE]"}, 400);
  chat(slow);
  submit("long one");
  ASSERT_TRUE(app->is_streaming());
  ASSERT_TRUE(wait([&] { return chat_count() >= 3; }));  // after the first turn and its title
  app->run_for(0.1);
  submit("queued");  // waits for the next round
  app->feed_bytes(CTRL_O);
  app->feed_bytes("\r");
  EXPECT_TRUE(app->pending_messages().empty());
  ASSERT_TRUE(wait([&] { return !app->is_streaming(); }, 0.6));  // the stream needed 1.6 s more
  ASSERT_TRUE(wait_idle());
  for (const auto& m : app->messages()) EXPECT_NE(m.text(), "queued");
}

TEST_F(DispatchTest, TheProviderPickerTestsSavesOrKeepsAndNeverShowsTheKey) {
  start();
  FakeServer other;
  other.enqueue_for("/v2/models", status_reply(200, "{}"));  // the connection test
  other.enqueue_for("/v2/models", status_reply(200, R"({"data":[{"id":"remote-a"},{"id":"remote-b"}]})"));
  // `error`: the check fails with it, and the dialog comes back with what
  // was typed and the error shown, until Escape closes it.
  auto open_and_fill = [&](const std::string& url, const std::string& key, const std::string& error = {}) {
    app->feed_bytes(CTRL_U);
    auto* picker = top<ProviderPickerScreen>();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(screen().find("k-secret"), std::string::npos) << screen();  // masked
    auto* endpoint = dynamic_cast<tui::Input*>(picker->find("provider-endpoint"));
    auto* key_field = dynamic_cast<tui::Input*>(picker->find("provider-key"));
    endpoint->set_value(url);
    key_field->set_value(key);
    app->feed_bytes("\r");
    if (!error.empty()) {
      ASSERT_TRUE(wait([&] {
        return top<ProviderPickerScreen>() && screen().find(error) != std::string::npos;
      })) << screen();
      auto* again = top<ProviderPickerScreen>();
      EXPECT_EQ(dynamic_cast<tui::Input*>(again->find("provider-endpoint"))->value(), url);
      EXPECT_EQ(dynamic_cast<tui::Input*>(again->find("provider-key"))->value(), key);
      EXPECT_EQ(screen().find(key), std::string::npos) << screen();  // still masked
      app->feed_bytes("\x1b");
    }
    ASSERT_TRUE(wait_idle());
  };
  open_and_fill(other.url("/v2/"), "new-secret");
  EXPECT_TRUE(notified("Provider connected! 2 models loaded (remote-a)")) << all_notifications();
  EXPECT_EQ(stored_settings()["provider_url"], other.url("/v2/"));
  EXPECT_EQ(stored_settings()["provider_api_key"], "new-secret");
  EXPECT_EQ(stored_settings()["model"], "remote-a");
  EXPECT_EQ(app->client().model, "remote-a");
  auto reqs = other.requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v2/models");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer new-secret");

  // A server error keeps the provider.
  other.enqueue_for("/v3/models", status_reply(503, "{}"));
  open_and_fill(other.url("/v3"), "x-key", "Invalid endpoint (server error 503)");
  EXPECT_TRUE(notified("Invalid endpoint (server error 503)")) << all_notifications();
  EXPECT_TRUE(notified("Keeping current provider (endpoint invalid)"));
  EXPECT_EQ(stored_settings()["provider_url"], other.url("/v2/"));

  // An unreachable endpoint with credentials in its address: neither the
  // password nor the key reaches the notification.
  open_and_fill("http://user:pa55word@127.0.0.1:9/v1", "key-never-shown", "Endpoint not reachable or invalid: ");
  EXPECT_TRUE(notified("Endpoint not reachable or invalid: ")) << all_notifications();
  EXPECT_EQ(all_notifications().find("pa55word"), std::string::npos) << all_notifications();
  EXPECT_EQ(all_notifications().find("key-never-shown"), std::string::npos) << all_notifications();
  EXPECT_EQ(all_notifications().find("new-secret"), std::string::npos) << all_notifications();

  // An empty endpoint goes back to the built-in provider.
  open_and_fill("", "");
  EXPECT_TRUE(notified("Provider set to default: ")) << all_notifications();
  EXPECT_EQ(stored_settings()["provider_url"], DEFAULT_PROVIDER_URL());
}

TEST_F(DispatchTest, TheSessionPickerLoadsAndDeletingTheCurrentOneStartsANewOne) {
  store::Session older = store::create_session("2026-01-02 10:30 - Older work");
  older.messages.push_back(api::Message::user("old question").to_dict());
  older.messages.push_back(api::Message::make(api::RoleKind::assistant, "old answer").to_dict());
  store::save(older);
  start();
  chat(answer({"fresh answer"}));
  chat(answer({"A Title"}));
  submit("fresh question");
  ASSERT_TRUE(wait([&] { return chat_count() >= 2; }));
  ASSERT_TRUE(wait_idle());
  std::string current = app->current_session()->id;
  fs::path current_file = fs::path(data.path()) / "sessions" / (current + ".json");
  // Saves are written on the store's thread: the file comes a moment after
  // the turn.
  ASSERT_TRUE(wait([&] { return fs::exists(current_file); }));

  // Newest first: the current one is selected; Down and Enter load the older.
  app->feed_bytes(CTRL_R);
  app->feed_bytes(DOWN);
  app->feed_bytes("\r");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(app->current_session()->id, older.id);
  EXPECT_TRUE(notified("Loaded: 2026-01-02 10:30 - Older work")) << all_notifications();
  EXPECT_NE(screen().find("old answer"), std::string::npos);

  // Deleting the current session, then leaving: a new session, and the
  // deleted file is not written again.
  app->feed_bytes(CTRL_R);
  ASSERT_NE(top<SessionPickerScreen>(), nullptr);
  app->feed_bytes("d");  // the selection starts at the current session
  app->feed_bytes(ESC);
  ASSERT_TRUE(wait_idle());
  EXPECT_NE(app->current_session()->id, older.id);
  EXPECT_TRUE(notified("New session"));
  EXPECT_FALSE(fs::exists(fs::path(data.path()) / "sessions" / (older.id + ".json")));
  EXPECT_TRUE(app->messages().empty());
  EXPECT_TRUE(fs::exists(current_file));
}

TEST_F(DispatchTest, CopyPutsTheChosenAnswerOnTheClipboardAndThemesApplyAndSave) {
  start();
  chat(answer({"first answer"}));
  chat(answer({"T"}));
  submit("one");
  ASSERT_TRUE(wait([&] { return chat_count() >= 2; }));
  ASSERT_TRUE(wait_idle());
  chat(answer({"second answer"}));
  submit("two");
  ASSERT_TRUE(wait([&] { return chat_count() >= 3; }));
  ASSERT_TRUE(wait_idle());
  submit("copiar");
  ASSERT_NE(top<CopyScreen>(), nullptr);
  app->feed_bytes("\x1b[A");  // the older answer
  app->feed_bytes("\r");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(app->last_clipboard(), "first answer");
  EXPECT_TRUE(notified("Message copied to clipboard"));

  auto names = app->theme_names();
  ASSERT_GT(names.size(), 2u);
  std::string target = names.back();
  app->feed_bytes(CTRL_T);
  app->feed_bytes(target);
  app->feed_bytes("\r");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(app->theme().name, target);
  EXPECT_TRUE(notified("Theme: " + target));
  EXPECT_EQ(stored_settings()["theme"], target);
}

TEST(DispatchRefs, PathsThatAreNoFileOrFolderAreSaidWhatTheyAreAndNeverOpened) {
  TempDir dir("refs-odd");
  fs::path cwd(dir.path());
  std::ofstream(cwd / "file.txt") << "x";
  ASSERT_EQ(mkfifo((cwd / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(cwd / "loop2", cwd / "loop1");
  fs::create_directory_symlink(cwd / "loop1", cwd / "loop2");
  fs::create_directories(cwd / "locked" / "inner");
  chmod((cwd / "locked").c_str(), 0);
  std::string long_name(5000, 'a');
  struct Case {
    std::string in, out;
  } cases[] = {
      // Neither a file nor a folder: said what it is, never opened.
      {"@pipe", "[Not a file or folder: pipe is a FIFO]"},
      {"@./pipe", "[Not a file or folder: ./pipe is a FIFO]"},
      {"@/dev/zero", "[Not a file or folder: /dev/zero is a character device]"},
      {"@loop1/x", "[Not a file or folder: loop1/x is a symbolic link that loops]"},
      {"@file.txt/below", "[Not found: file.txt/below]"},
      {"@" + long_name + "/x", "[Not found: " + long_name + "/x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_refs(c.in, cwd), c.out) << c.in.substr(0, 40);
  if (geteuid() != 0) {
    EXPECT_EQ(expand_refs("@locked/inner", cwd), "[Not found: locked/inner]");
  }
  chmod((cwd / "locked").c_str(), 0700);

  EXPECT_TRUE(is_reference_text("/home/me/src/main.cpp"));
  EXPECT_TRUE(is_reference_text("~/caf\xC3\xA9-notes_1.txt"));
  EXPECT_FALSE(is_reference_text("/tmp/my notes.txt"));
  EXPECT_FALSE(is_reference_text("/tmp/a(1).txt"));
  EXPECT_FALSE(is_reference_text(""));
}

}  // namespace
}  // namespace zelkor::ui

// The pickers as a user meets them: what they show, how the keys move the
// selection and what they return.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/settings.h"
#include "screens_support.h"
#include "store/session.h"
#include "ui/screens/command_menu.h"
#include "ui/screens/file_picker.h"
#include "ui/screens/list_pickers.h"
#include "ui/terminal_compat.h"
#include "ui/screens/provider_picker.h"

namespace zelkor::ui {
namespace {

namespace fs = std::filesystem;
using testing::ScreenHost;
using OptString = std::optional<std::string>;

// A data directory of our own for the test's lifetime.
struct TempDataDir {
  fs::path dir;
  TempDataDir() {
    dir = fs::temp_directory_path() / ("zelkor-screens-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("ZELKOR_DATA_DIR", dir.c_str(), 1);
  }
  ~TempDataDir() {
    ::unsetenv("ZELKOR_DATA_DIR");
    fs::remove_all(dir);
  }
};

TEST(ListWindow, MovesAsThePickersDo) {
  ListWindow w{.count = 20, .visible = 9};
  w.open_at(17);
  EXPECT_EQ(w.offset, 11u);  // no blank rows below the last item
  w.open_at(5);
  EXPECT_EQ(w.offset, 5u);
  for (int i = 0; i < 9; ++i) w.down();
  EXPECT_EQ(w.selection, 14u);
  EXPECT_EQ(w.offset, 6u);  // the selection is the window's last row
  for (int i = 0; i < 30; ++i) w.down();
  EXPECT_EQ(w.selection, 19u);
  EXPECT_EQ(w.offset, 11u);
  for (int i = 0; i < 9; ++i) w.up();
  EXPECT_EQ(w.selection, 10u);
  EXPECT_EQ(w.offset, 10u);
  for (int i = 0; i < 30; ++i) w.up();
  EXPECT_EQ(w.selection, 0u);
  EXPECT_EQ(w.offset, 0u);

  ListWindow m{.count = 30, .visible = 14};
  m.move_clamped(100);
  EXPECT_EQ(m.selection, 29u);
  EXPECT_EQ(m.offset, 16u);
  m.move_clamped(-20);
  EXPECT_EQ(m.selection, 9u);
  EXPECT_EQ(m.offset, 9u);

  ListWindow r{.count = 3, .visible = 14};
  r.open_at(2);
  r.remove(2);
  EXPECT_EQ(r.selection, 1u);  // it was the last: the new last row
  r.remove(0);
  r.remove(0);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.selection, 0u);
}

TEST(ThemePicker, FilterSelectsTheFirstMatchAndClearingShowsAll) {
  ScreenHost h;
  auto* p = h.show(std::make_unique<ThemePickerScreen>(
      std::vector<std::string>{"quorvane-dark", "nord", "gruvbox", "gruvbox-light", "dracula"}, "dracula"));
  EXPECT_EQ(p->list().window.selection, 4u);
  h.type("gruv");
  EXPECT_EQ(p->list().window.count, 2u);
  EXPECT_EQ(p->list().window.selection, 0u);
  std::string s = h.screen_text();
  EXPECT_NE(s.find(" > gruvbox "), std::string::npos) << s;
  EXPECT_EQ(s.find("nord"), std::string::npos) << s;
  h.type("zzz");
  EXPECT_NE(h.screen_text().find(" No matching themes "), std::string::npos);
  h.key("enter");  // nothing to choose
  EXPECT_FALSE(h.closed);
  for (int i = 0; i < 7; ++i) h.key("backspace");
  EXPECT_EQ(p->list().window.count, 5u);
  EXPECT_EQ(p->list().window.selection, 0u);  // the first, not the active one
  h.key("down");
  h.key("enter");
  ASSERT_TRUE(h.closed);
  EXPECT_EQ(h.get<OptString>(), "nord");
}

TEST(ThemePicker, ChoosingStoresTheThemeInTheSettings) {
  TempDataDir data;
  Settings settings;
  ScreenHost h;
  h.show(std::make_unique<ThemePickerScreen>(std::vector<std::string>{"quorvane-dark", "nord"}, "nord", &settings));
  h.key("enter");
  EXPECT_EQ(h.get<OptString>(), "nord");
  EXPECT_EQ(settings.theme, "nord");
  std::ifstream in(data.dir / "config.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"theme\": \"nord\""), std::string::npos) << text;
}

TEST(ThemePicker, ASaveThatFailsIsShownWithItsReason) {
  TempDataDir data;
  fs::create_directories(data.dir / "config.json" / "blocked");  // a folder where the file goes
  Settings settings;
  ScreenHost h;
  h.show(std::make_unique<ThemePickerScreen>(std::vector<std::string>{"nord"}, "nord", &settings));
  h.key("enter");
  EXPECT_EQ(h.get<OptString>(), "nord");  // the theme still applies
  auto n = h.app.notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].rfind("Could not save the theme: ", 0), 0u) << n[0];
  EXPECT_GT(n[0].size(), 30u);
}

TEST(ModelPicker, ShowsShortNamesAndReturnsTheFullOne) {
  std::string long_free = std::string(55, 'm') + "-free";
  EXPECT_EQ(ModelPickerScreen::display_name("gpt-oss-120b-free"), "gpt-oss-120b");
  EXPECT_EQ(ModelPickerScreen::display_name(long_free), std::string(49, 'm') + "\u2026");
  EXPECT_EQ(ModelPickerScreen::display_name(std::string(50, 'x')), std::string(50, 'x'));

  std::vector<std::string> models;
  for (int i = 0; i < 30; ++i) models.push_back("model-" + std::to_string(i));
  models[25] = long_free;
  ScreenHost h;
  auto* p = h.show(std::make_unique<ModelPickerScreen>(models, long_free));
  EXPECT_EQ(p->list().window.selection, 25u);
  EXPECT_EQ(p->list().window.offset, 12u);  // the window shows the selection as its last row
  std::string s = h.screen_text();
  EXPECT_NE(s.find(" > " + std::string(49, 'm') + "\u2026"), std::string::npos) << s;
  h.key("end");
  EXPECT_EQ(p->list().window.offset, 16u);
  h.key("pageup");
  EXPECT_EQ(p->list().window.selection, 16u);
  h.keys({"home", "up"});
  EXPECT_EQ(p->list().window.selection, 0u);
  h.keys({"down", "down", "enter"});
  EXPECT_EQ(h.get<OptString>(), "model-2");

  ScreenHost empty;
  empty.show(std::make_unique<ModelPickerScreen>(std::vector<std::string>{}, "x"));
  EXPECT_NE(empty.screen_text().find(" No models available "), std::string::npos);
  empty.key("enter");
  EXPECT_EQ(empty.get<OptString>(), std::nullopt);
}

store::SessionInfo info(std::string id, std::string name, double updated, double created = 1) {
  return {std::move(id), std::move(name), created, updated, {}};
}

TEST(SessionPicker, LabelsFromNames) {
  struct Case {
    const char* name;
    const char* label;
  } cases[] = {
      {"2025-01-02 10:30", "abc"},
      {"2025-01-02 10:30 - Fix login", "abc - Fix login"},
      {"2025-01-02 10:30:15", "abc - 2025-01-02 10:30:15"},  // not exactly the bare form
      {"Notes - part - two ", "abc - part - two"},
      {"Plain title", "abc - Plain title"},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionPickerScreen::short_name(info("abc", c.name, 1)), c.label) << c.name;
  EXPECT_EQ(SessionPickerScreen::short_name(info("abc", std::string(60, 't'), 1)),
            "abc - " + std::string(43, 't') + "\u2026");
}

TEST(SessionPicker, OpensWithTheCurrentSessionInViewNewestFirst) {
  std::vector<store::SessionInfo> sessions;
  // Stored in no order; session s{i} was last saved at time 100 - i.
  for (int i : {3, 19, 0, 7, 12, 17, 1, 2, 4, 5, 6, 8, 9, 10, 11, 13, 14, 15, 16, 18})
    sessions.push_back(info("s" + std::to_string(i), "Session " + std::to_string(i), 100 - i));
  sessions[1].updated_at = 0;  // s19 never saved: its creation time counts
  sessions[1].created_at = 81;
  ScreenHost h;
  auto* p = h.show(std::make_unique<SessionPickerScreen>(sessions, "s17"));
  EXPECT_EQ(p->sessions()[0].id, "s0");
  EXPECT_EQ(p->sessions()[19].id, "s19");
  EXPECT_EQ(p->list().window.selection, 17u);
  EXPECT_EQ(p->list().window.offset, 6u);
  std::string s = h.screen_text();
  EXPECT_NE(s.find("s6 - Session 6"), std::string::npos) << s;
  EXPECT_NE(s.find(" > s17 - Session 17"), std::string::npos) << s;
  EXPECT_NE(s.find("s19 - Session 19"), std::string::npos) << s;
  EXPECT_EQ(s.find("s5 - Session 5"), std::string::npos) << s;
  EXPECT_NE(s.find(" Sessions  (N)ew  (D)elete "), std::string::npos) << s;
  h.key("n");
  EXPECT_EQ(h.get<OptString>(), SessionPickerScreen::NEW_SESSION);
}

TEST(SessionPicker, ChildSessionsAreListedUnderTheirParent) {
  std::vector<store::SessionInfo> sessions{info("kid2", "Kid two (@explore)", 99), info("top", "Top", 90),
                                           info("lonely", "Orphan (@explore)", 95), info("kid1", "Kid one (@general)", 98),
                                           info("older", "Older", 80)};
  sessions[0].parent_id = "top";
  sessions[3].parent_id = "top";
  sessions[2].parent_id = "gone";  // its parent was deleted: shown at the top level
  ScreenHost h(80, 30);
  auto* p = h.show(std::make_unique<SessionPickerScreen>(sessions, "top"));
  std::vector<std::string> order;
  for (const auto& s : p->sessions()) order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<std::string>{"lonely", "top", "kid2", "kid1", "older"}));
  std::string s = h.screen_text();
  const std::string arrow = get_chars().arrow_right;
  EXPECT_NE(s.find(" > top - Top"), std::string::npos) << s;
  EXPECT_NE(s.find("     " + arrow + " kid2 - Kid two (@explore)"), std::string::npos) << s;
  EXPECT_NE(s.find("    lonely - Orphan (@explore)"), std::string::npos) << s;
}

TEST(SessionPicker, DeletesAtOnceAndANewSessionFollowsTheCurrentOnesDeletion) {
  TempDataDir data;
  std::vector<store::SessionInfo> listed;
  for (const char* name : {"one", "two"}) {
    store::Session s = store::create_session(std::string(name) + " title");
    store::save(s);
    listed.push_back({s.id, s.name, s.created_at, s.updated_at, s.parent_id});
  }
  auto infos = store::list_infos();
  ASSERT_EQ(infos.size(), 2u);
  std::string current = infos[0].id, other = infos[1].id;

  {
    ScreenHost h;
    auto* p = h.show(std::make_unique<SessionPickerScreen>(infos, other));
    h.key("d");  // deletes `other`, the current one
    EXPECT_FALSE(h.closed);
    EXPECT_EQ(p->sessions().size(), 1u);
    EXPECT_FALSE(store::load(other).has_value());
    h.key("escape");
    // Staying in the deleted session would write its file again.
    EXPECT_EQ(h.get<OptString>(), SessionPickerScreen::NEW_SESSION);
  }
  ScreenHost h;
  auto* p = h.show(std::make_unique<SessionPickerScreen>(store::list_infos(), "none"));
  h.key("d");
  EXPECT_EQ(p->list().window.count, 0u);
  EXPECT_NE(h.screen_text().find(" No sessions "), std::string::npos);
  h.key("d");  // nothing left to delete
  h.key("enter");
  EXPECT_EQ(h.get<OptString>(), std::nullopt);
  EXPECT_TRUE(store::list_infos().empty());
}

TEST(SessionInfoListing, ListsWhatAFullListingListsWithoutTheConversations) {
  TempDataDir data;
  store::Session a = store::create_session("2025-01-02 10:30 - A");
  a.messages.push_back({{"role", "user"}, {"content", std::string(100000, 'x')}});
  store::save(a);
  store::Session b = store::create_session("B");
  store::save(b);
  std::ofstream(data.dir / "sessions" / "broken.json") << "{\"id\": \"broken\"";
  std::ofstream(data.dir / "sessions" / "odd.json") << "{\"id\": \"odd\", \"name\": \"x\", \"extra\": 1}";
  auto full = store::list_all();
  auto infos = store::list_infos();
  ASSERT_EQ(infos.size(), full.size());
  for (size_t i = 0; i < full.size(); ++i) {
    EXPECT_EQ(infos[i].id, full[i].id);
    EXPECT_EQ(infos[i].name, full[i].name);
    EXPECT_EQ(infos[i].updated_at, full[i].updated_at);
    EXPECT_EQ(infos[i].created_at, full[i].created_at);
  }
}

// A folder tree: visible and hidden entries, a link to a folder.
struct Tree {
  fs::path root;
  Tree() {
    root = fs::temp_directory_path() / ("zelkor-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    for (const char* d : {"src", "docs", ".git", "Build"}) fs::create_directories(root / d);
    for (const char* f : {"b.txt", "A.md", ".env", "src/main.cpp", "zeta"}) std::ofstream(root / f) << "x";
    fs::create_directory_symlink(root / "docs", root / "link-to-docs");
  }
  ~Tree() { fs::remove_all(root); }
};

std::vector<std::string> rows(ScreenHost& h, const FilePickerScreen& p) {
  std::vector<std::string> out;
  for (const std::string& line : h.app.snapshot()) {
    for (const char* icon : {"[D] ", "[F] "}) {
      size_t at = line.find(icon);
      if (at != std::string::npos) {
        std::string r = line.substr(at + 4);
        r = r.substr(0, r.find_last_not_of(" \u2502") + 1);
        while (!r.empty() && (r.back() == ' ')) r.pop_back();
        out.push_back((line.find(" > ") != std::string::npos ? ">" : "") + r);
      }
    }
  }
  return out;
}

TEST(FilePicker, ListsFoldersFirstWithoutHiddenNames) {
  Tree t;
  ScreenHost h(80, 30);
  auto* p = h.show(std::make_unique<FilePickerScreen>(t.root.string() + "/", &ASCII_CHARS));
  EXPECT_EQ(p->current_dir(), t.root);
  EXPECT_EQ(rows(h, *p), (std::vector<std::string>{">../", "Build/", "docs/", "link-to-docs/", "src/", "A.md",
                                                   "b.txt", "zeta"}));
  EXPECT_NE(h.screen_text().find(t.root.string().substr(0, 40)), std::string::npos) << h.screen_text();
  h.type("GIT");  // matches only the hidden ".git"
  EXPECT_EQ(rows(h, *p), (std::vector<std::string>{">../"}));
  h.key("backspace");
  h.key("backspace");
  h.key("backspace");
  // ".." stays first and is never filtered; the selection starts on the
  // first match.
  h.type("d");
  EXPECT_EQ(rows(h, *p), (std::vector<std::string>{"../", ">Build/", "docs/", "link-to-docs/", "A.md"}));
  EXPECT_EQ(p->reads(), 1);  // filtering reads nothing again
  h.keys({"down", "down", "up"});
  EXPECT_EQ(p->reads(), 1);
  h.key("enter");  // opens docs
  EXPECT_EQ(p->current_dir(), t.root / "docs");
  EXPECT_EQ(rows(h, *p), (std::vector<std::string>{">../"}));
  EXPECT_EQ(p->reads(), 2);
  h.key("backspace");  // empty filter: up a folder
  EXPECT_EQ(p->current_dir(), t.root);
  h.keys({"down", "down", "down", "down", "enter"});  // src
  h.type(" ");  // Space on "..": up
  EXPECT_EQ(p->current_dir(), t.root);
  EXPECT_FALSE(h.closed);
  h.keys({"down", "down", "down", "down"});
  h.type(" ");  // Space on a folder picks it
  ASSERT_TRUE(h.closed);
  EXPECT_EQ(h.get<OptString>(), (t.root / "src").string());
}

TEST(FilePicker, AFilterThatMatchesOneFileLetsEnterPickIt) {
  Tree t;
  ScreenHost h(80, 30);
  auto* p = h.show(std::make_unique<FilePickerScreen>(t.root.string(), &ASCII_CHARS));
  h.type("zet");
  EXPECT_EQ(rows(h, *p), (std::vector<std::string>{"../", ">zeta"}));
  h.key("enter");
  ASSERT_TRUE(h.closed);
  EXPECT_EQ(h.get<OptString>(), (t.root / "zeta").string());
}

TEST(FilePicker, EnterOnAFileReturnsItsPathAndTheRootHasNoParentRow) {
  Tree t;
  ScreenHost h(80, 30);
  auto* p = h.show(std::make_unique<FilePickerScreen>((t.root / "src").string(), &ASCII_CHARS));
  h.keys({"down", "enter"});
  EXPECT_EQ(h.get<OptString>(), (t.root / "src" / "main.cpp").string());

  ScreenHost r(80, 30);
  auto* q = r.show(std::make_unique<FilePickerScreen>("/", &ASCII_CHARS));
  auto list = rows(r, *q);
  ASSERT_FALSE(list.empty());
  EXPECT_NE(list[0], ">../");
  r.key("backspace");  // at the root nothing happens
  EXPECT_EQ(q->current_dir(), fs::path("/"));
  r.key("escape");
  EXPECT_EQ(r.get<OptString>(), std::nullopt);
  (void)p;
}

TEST(FilePicker, AFolderThatCannotBeReadListsOnlyTheWayUp) {
  Tree t;
  ScreenHost h(80, 30);
  auto* p = h.show(std::make_unique<FilePickerScreen>((t.root / "missing").string(), &ASCII_CHARS));
  EXPECT_EQ(rows(h, *p), (std::vector<std::string>{">../"}));
}

TEST(CommandMenu, FiltersByNameOrAliasAndReturnsTheCommand) {
  ScreenHost h(80, 30);
  auto* p = h.show(std::make_unique<CommandMenuScreen>());
  EXPECT_EQ(p->list().window.count, 20u);
  std::string s = h.screen_text();
  EXPECT_NE(s.find(" >  /mode Switch mode: build/plan/chat (e.g. /mode plan)"), std::string::npos) << s;
  EXPECT_NE(s.find("    /select Toggle mouse capture"), std::string::npos) << s;
  EXPECT_NE(s.find("/shell Run a shell command"), std::string::npos) << s;
  EXPECT_EQ(s.find("/file"), std::string::npos) << s;  // the twelfth row is below the window
  h.type("mo");
  EXPECT_EQ(p->list().window.count, 2u);  // mode (modes) and model (models, mo)
  h.keys({"backspace", "backspace"});
  h.type("carpeta");
  h.key("enter");
  ASSERT_TRUE(h.closed);
  EXPECT_EQ(h.get<std::optional<MenuChoice>>()->builtin->name, "file");
}

// Text the menu cannot take goes back to the input: a blank after the
// command word, a filter that matches nothing, Escape after typing.
TEST(CommandMenu, TypedTextItCannotTakeGoesBackToTheInput) {
  struct Case {
    const char* typed;
    const char* key;    // pressed after the text ("" for none)
    const char* kept;   // nullptr: nothing goes back
  } cases[] = {
      {"mode ", "", "/mode "},       // the argument is the input's to take
      {"mox", "", "/mox"},            // nothing matches
      {"usr", "", "/us"},             // a path typed at a line start (the "r" goes to the input)
      {"exi", "escape", "/exi"},
      {"", "escape", nullptr},        // Escape right away: nothing was typed
  };
  for (const auto& c : cases) {
    ScreenHost h(80, 30);
    auto menu = std::make_unique<CommandMenuScreen>();
    std::optional<std::string> kept;
    menu->on_keep_text = [&](const std::string& t) { kept = t; };
    h.show(std::move(menu));
    h.type(c.typed);
    if (*c.key) h.key(c.key);
    ASSERT_TRUE(h.closed) << c.typed;
    EXPECT_FALSE(h.get<std::optional<MenuChoice>>().has_value()) << c.typed;
    EXPECT_EQ(kept, c.kept ? std::optional<std::string>(c.kept) : std::nullopt) << c.typed;
  }
}

TEST(CommandMenu, CustomCommandsFollowTheBuiltInOnes) {
  auto command = [](std::string name, std::string description, std::string body) {
    agents::CustomCommand c;
    c.name = std::move(name);
    c.description = std::move(description);
    c.body = std::move(body);
    return c;
  };
  agents::CustomCommand review = command("review", "Review the diff", "Review $ARGUMENTS");
  agents::CustomCommand notes = command("notes", "", "\nWrite release notes.\nThen stop.");
  agents::CustomCommand help = command("help", "My help", "x");
  help.hidden_by = "/help";
  agents::CustomCommand global_review = review;
  global_review.global = true;
  global_review.description = "Global review";
  global_review.hidden_by = "the project's /review";
  ScreenHost h(100, 30);
  auto* p = h.show(std::make_unique<CommandMenuScreen>("", std::vector{help, notes, review, global_review}));
  EXPECT_EQ(p->list().window.count, 24u);
  h.type("help");  // the built-in first, then the custom command it hides
  std::string s = h.screen_text();
  EXPECT_NE(s.find(" >  /help Show shortcuts"), std::string::npos) << s;
  EXPECT_NE(s.find("    /help (hidden by /help) My help"), std::string::npos) << s;
  // A hidden command cannot be chosen.
  h.key("down");
  h.key("enter");
  EXPECT_FALSE(h.closed);
  h.keys({"backspace", "backspace", "backspace", "backspace"});
  h.type("rev");
  s = h.screen_text();
  EXPECT_NE(s.find(" >  /review Review the diff"), std::string::npos) << s;
  EXPECT_NE(s.find("    /review (global, hidden) Global review"), std::string::npos) << s;
  h.key("enter");
  ASSERT_TRUE(h.closed);
  auto chosen = h.get<std::optional<MenuChoice>>();
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->builtin, nullptr);
  EXPECT_EQ(chosen->custom, "review");
  EXPECT_TRUE(chosen->custom_takes_arguments);
  // Without a description, the text's first line.
  EXPECT_EQ(CommandMenuScreen::custom_row(notes), " /notes Write release notes.");
}

TEST(ProviderPicker, SavesTrimmedValuesAndNeverShowsTheKey) {
  EXPECT_EQ(ProviderPickerScreen::result_for("  http://localhost:8080/v1  ", " k1 "),
            (ProviderChoice{"http://localhost:8080/v1", "k1"}));
  EXPECT_EQ(ProviderPickerScreen::result_for(DEFAULT_PROVIDER_URL(), "key"), (ProviderChoice{}));
  EXPECT_EQ(ProviderPickerScreen::result_for("   ", "key"), (ProviderChoice{}));

  ScreenHost h(100, 30);
  h.show(std::make_unique<ProviderPickerScreen>("", "sk-secret-123"));
  std::string s = h.screen_text();
  EXPECT_NE(s.find(DEFAULT_PROVIDER_URL()), std::string::npos) << s;
  EXPECT_EQ(s.find("sk-secret"), std::string::npos) << s;
  EXPECT_NE(s.find("\u2022\u2022\u2022\u2022"), std::string::npos) << s;
  EXPECT_NE(s.find(" Configure API Provider "), std::string::npos) << s;
  // Replace the endpoint, then save from the key field.
  for (size_t i = 0; i < DEFAULT_PROVIDER_URL().size(); ++i) h.key("backspace");
  h.type(" http://127.0.0.1:9/v1 ");
  h.key("tab");
  h.key("enter");
  ASSERT_TRUE(h.closed);
  EXPECT_EQ(h.get<std::optional<ProviderChoice>>(), (ProviderChoice{"http://127.0.0.1:9/v1", "sk-secret-123"}));
}

TEST(ProviderPicker, UserInfoIsRemovedFromAnEndpointShownInAMessage) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:secret@host.example/v1", "https://host.example/v1"},
      {"http://token@127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://host/v1?q=a@b", "https://host/v1?q=a@b"},
      {"https://host/v1", "https://host/v1"},
      {"user:pw@host/x", "host/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelkor::ui

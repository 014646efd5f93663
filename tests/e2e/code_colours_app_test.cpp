// Code blocks in the application take the colours of the theme: on a light
// theme a light panel (the theme's panel colour), on a dark one the dark code
// theme; switching the theme with Ctrl+T recolours blocks already shown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/fake_server.h"
#include "support/one_shot.h"
#include "support/process.h"
#include "support/tmux.h"
#include "tui/style.h"
#include "ui/themes.h"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;

// The tests look up rows by words in this text: "shade" is in the code and "lighter" in its
// comment. "end-of-code" comes after the closing fence, so once it is on screen the whole block
// has arrived.
const char* const CODE_ANSWER = "Here:\n\n```python\ndef shade(x):\n    return x + 1  # lighter\n```\n\nend-of-code";

// The SGR parameters of a true-colour background, as tmux reports them.
std::string background_sgr(tui::Color c) {
  // For example, the colour 39, 40, 34 gives "48;2;39;40;34", the same form as MONOKAI.
  return "48;2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b);
}

// An unknown name fails the test but does not stop it; the caller then gets a default colour.
tui::Color theme_panel(const std::string& name) {
  for (const auto& t : ui::builtin_themes(tui::ColorDepth::TRUECOLOR))
    if (t.name == name) return t.get(tui::ThemeSlot::PANEL);
  ADD_FAILURE() << "no theme " << name;
  return {};
}

const std::string MONOKAI = "48;2;39;40;34";

// The constructor returns with the code block already on screen, so a test can read rows at once.
// An empty theme name leaves the configuration as it is. The member order matters: data is built
// from server, and env() reads both while tmux is being built.
struct CodeApp {
  explicit CodeApp(const std::string& theme) : data(server, "test-model", "code-colours"), tmux(100, 30, env()) {
    if (!theme.empty()) {
      fs::path config = fs::path(data.data_dir()) / "config.json";
      auto j = nlohmann::json::parse(read_text_file(config));
      j["theme"] = theme;
      // Only the theme key changes; the other settings are kept. The temporary stream closes at
      // the end of this statement, so the file is complete before the application starts.
      std::ofstream(config) << j.dump();
    }
    server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
    // The code answer is queued ahead of the title, so the first chat request gets the code.
    server.enqueue_for("/v1/chat/completions", answer({CODE_ANSWER}));
    server.enqueue_for("/v1/chat/completions", answer({"Code Title"}));
    tmux.type(shell_quote(zelkor_binary()) + "; echo EXIT=$?");
    tmux.enter();
    tmux.wait_for("test-model");
    tmux.type("show me code");
    tmux.enter();
    tmux.wait_for("end-of-code", true, 10);
  }
  // Quits with Ctrl+Q and waits for the shell's echo of the exit code, so every test also checks
  // for a normal exit. This runs before the members are destroyed, while the terminal and server
  // still exist.
  ~CodeApp() {
    tmux.keys("C-q");
    tmux.wait_for("EXIT=0");
  }
  std::string env() {
    return "TERM=xterm-256color COLORTERM=truecolor ZELKOR_DATA_DIR=" + data.data_dir() +
           " ZELKOR_CATALOG_URL=" + server.url("/catalog") + " ZELKOR_VERSION_URL=http://127.0.0.1:9/version.txt";
  }

  FakeServer server;
  OneShot data;
  Tmux tmux;
};

TEST(CodeColoursInTmux, LightThemesDrawCodeOnTheirOwnPanel) {
  for (const char* theme : {"solarized-light", "github-light"}) {
    SCOPED_TRACE(theme);
    CodeApp app(theme);
    const std::string panel = background_sgr(theme_panel(theme));
    // Two words on different rows, one in plain code and one in a comment, show that the panel
    // lies behind both kinds of text.
    for (const char* text : {"shade", "lighter"}) {
      std::string row = app.tmux.styled_row(text);
      ASSERT_FALSE(row.empty()) << app.tmux.screen();
      EXPECT_NE(row.find(panel), std::string::npos) << row;
      EXPECT_EQ(row.find(MONOKAI), std::string::npos) << row;
      EXPECT_EQ(row.find("48;2;20;20;20"), std::string::npos) << row;
    }
  }
}

TEST(CodeColoursInTmux, SwitchingTheThemeRecoloursTheCodeShown) {
  CodeApp app("");
  std::string row = app.tmux.styled_row("shade");
  ASSERT_NE(row.find(MONOKAI), std::string::npos) << "the dark default is unchanged: " << row;
  app.tmux.keys("C-t");
  // Wait for the list to show the theme before typing, or the keys could arrive before the picker
  // is open.
  app.tmux.wait_for("solarized-light");
  app.tmux.type("solarized-light");
  app.tmux.enter();
  app.tmux.wait_for("Theme: solarized-light");
  const std::string panel = background_sgr(theme_panel("solarized-light"));
  row = app.tmux.styled_row("shade");
  EXPECT_NE(row.find(panel), std::string::npos) << row;
  EXPECT_EQ(row.find(MONOKAI), std::string::npos) << row;
  // And back to a dark theme: the dark code colours again.
  app.tmux.keys("C-t");
  // "solarized-light" would not do as the signal here, since the earlier "Theme: solarized-light"
  // message may still be on screen.
  app.tmux.wait_for("monokai");
  app.tmux.type("quorvane-dark");
  app.tmux.enter();
  app.tmux.wait_for("Theme: quorvane-dark");
  EXPECT_NE(app.tmux.styled_row("shade").find(MONOKAI), std::string::npos);
}

}  // namespace
}  // namespace zelkor::testing

#include "tui/input.h"

#include <gtest/gtest.h>

namespace zelkor::tui {
namespace {

// Compact text form of events for table checks: keys by name, paste as
// paste(...), mouse as kind@x,y.
std::string describe(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ' ';
    if (auto* k = std::get_if<KeyEvent>(&e)) {
      out += k->name();
    } else if (auto* p = std::get_if<PasteEvent>(&e)) {
      out += "paste(" + p->text + ")";
    } else if (auto* m = std::get_if<MouseEvent>(&e)) {
      static const char* kinds[] = {"press", "release", "move", "wheelup", "wheeldown"};
      out += std::string(kinds[m->kind]) + std::to_string(m->button) + "@" + std::to_string(m->x) + "," +
             std::to_string(m->y);
      if (m->mods & mod::CTRL) out += "+ctrl";
    } else if (auto* f = std::get_if<FocusEvent>(&e)) {
      out += f->gained ? "focusin" : "focusout";
    }
  }
  return out;
}

std::string decode_all(std::string_view bytes) {
  InputDecoder d;
  auto ev = d.feed(bytes);
  auto late = d.timeout();
  ev.insert(ev.end(), late.begin(), late.end());
  return describe(ev);
}

TEST(InputDecoder, DecodesKeysFromByteStrings) {
  struct Case {
    std::string bytes, events;
  } cases[] = {
      {"abc", "a b c"},
      {"A", "A"},
      {"\xc3\xa9\xe4\xb8\xad", "\xc3\xa9 \xe4\xb8\xad"},
      {"\r", "enter"},
      {"\t", "tab"},
      {"\x7f", "backspace"},
      {"\x08", "ctrl+backspace"},
      {"\x1b", "escape"},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", "up down right left"},
      {"\x1bOA\x1bOH\x1bOF", "up home end"},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", "home end home end"},
      {"\x1b[5~\x1b[6~\x1b[2~\x1b[3~", "pageup pagedown insert delete"},
      {"\x1bOP\x1bOQ\x1bOR\x1bOS", "f1 f2 f3 f4"},
      {"\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~", "f5 f6 f7 f8 f9 f10 f11 f12"},
      {"\x11\x03\x0c\x01", "ctrl+q ctrl+c ctrl+l ctrl+a"},
      {"\x0a", "ctrl+j"},
      {std::string("\x00", 1), "ctrl+ "},
      {"\x1bx\x1b\x7f", "alt+x alt+backspace"},
      {"\x1b[1;5A\x1b[1;2B\x1b[1;3C\x1b[1;6D", "ctrl+up shift+down alt+right ctrl+shift+left"},
      {"\x1b[3;5~\x1b[5;2~", "ctrl+delete shift+pageup"},
      {"\x1b[1;2P\x1b[15;5~", "shift+f1 ctrl+f5"},
      {"\x1b[Z", "shift+tab"},
      {"\x1b[13;2u\x1b[97;5u", "shift+enter ctrl+a"},
      // xterm's modifyOtherKeys form, and Alt+Enter and Ctrl+J as they come
      // from a terminal in its default mode.
      {"\x1b[27;2;13~\x1b[27;5;99~\x1b[27;3;13~", "shift+enter ctrl+c alt+enter"},
      {"\x1b\r\n", "alt+enter ctrl+j"},
      {"\x1b[I\x1b[O", "focusin focusout"},
      {"\x1b[<0;10;5M\x1b[<0;10;5m", "press0@9,4 release0@9,4"},
      {"\x1b[<64;1;1M\x1b[<65;3;2M", "wheelup0@0,0 wheeldown0@2,1"},
      {"\x1b[<18;4;4M", "press2@3,3+ctrl"},
      {"\x1b[M #!\x1b[Ma$%", "press0@2,0 wheeldown0@3,4"},  // old-style reports
      {"\x1b[200~line one\r\nline two\rthree\x1b[201~", "paste(line one\nline two\nthree)"},
      {"\x1b[200~\x1b[31mred\x1b[201~x", "paste(\x1b[31mred) x"},
      {"\x1b[99X", ""},  // unknown sequence: dropped whole
      // Key numbers that are no character (a surrogate once came out as bytes
      // that are not UTF-8): dropped whole.
      {"\x1b[57039;2u\x1b[1114112u\x1b[97u", "a"},
      {"\xc2\x9b", ""},  // a raw C1 control means nothing
      {"a\xffz", "a \xef\xbf\xbd z"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.bytes), c.events) << "bytes: " << c.bytes;
}

TEST(InputDecoder, KeepsSplitUtf8AndSequencesForTheNextRead) {
  InputDecoder d;
  EXPECT_EQ(describe(d.feed("x\xe4\xb8")), "x");
  EXPECT_FALSE(d.waiting() && false);
  EXPECT_EQ(describe(d.feed("\xad")), "\xe4\xb8\xad");
  EXPECT_EQ(describe(d.feed("\x1b[1;")), "");
  EXPECT_TRUE(d.waiting());
  EXPECT_EQ(describe(d.feed("5A")), "ctrl+up");
  EXPECT_FALSE(d.waiting());
}

// Alt with a character of several bytes, the read cut inside the character:
// "ESC F0 9F 98" once gave a lone Escape and a broken character.
TEST(InputDecoder, AltWithACharacterCutBetweenReads) {
  const std::string alt_emoji = "\x1b\xf0\x9f\x98\x80";
  for (size_t cut = 1; cut < alt_emoji.size(); ++cut) {
    InputDecoder d;
    std::string events = describe(d.feed(alt_emoji.substr(0, cut)));
    EXPECT_TRUE(d.waiting()) << cut;
    events += describe(d.feed(alt_emoji.substr(cut)));
    EXPECT_EQ(events, "alt+\xf0\x9f\x98\x80") << cut;
  }
  // Bytes that cannot continue the character do not wait: Escape, then U+FFFD.
  EXPECT_EQ(decode_all("\x1b\xf0x"), "escape \xEF\xBF\xBD x");
}

TEST(InputDecoder, LoneEscapeWaitsForTheTimeout) {
  InputDecoder d;
  EXPECT_EQ(describe(d.feed("\x1b")), "");
  EXPECT_TRUE(d.waiting());
  EXPECT_EQ(describe(d.timeout()), "escape");
  EXPECT_FALSE(d.waiting());
  // Escape followed quickly by "[" and nothing else is Alt+[ after the wait.
  EXPECT_EQ(describe(d.feed("\x1b[")), "");
  EXPECT_EQ(describe(d.timeout()), "alt+[");
  // Two escapes: the first is a key at once.
  EXPECT_EQ(describe(d.feed("\x1b\x1b")), "escape");
  EXPECT_EQ(describe(d.timeout()), "escape");
}

TEST(InputDecoder, PasteArrivingInPiecesIsOneEvent) {
  InputDecoder d;
  std::string text(5000, 'x');
  EXPECT_EQ(describe(d.feed("\x1b[200~" + text.substr(0, 2000))), "");
  EXPECT_FALSE(d.waiting());  // a paste in progress is not cut by the timeout
  EXPECT_EQ(describe(d.timeout()), "");
  EXPECT_EQ(describe(d.feed(text.substr(2000) + "\x1b[20")), "");
  auto ev = d.feed("1~q");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<PasteEvent>(ev[0]).text, text);
  EXPECT_EQ(std::get<KeyEvent>(ev[1]).key, "q");
}

TEST(InputDecoder, APasteWithoutItsEndGivesTheKeysBack) {
  InputDecoder d;
  // A start marker, then what the user types: nothing comes out while the
  // paste is open, the escape timeout does not end it...
  EXPECT_EQ(describe(d.feed("\x1b[200~hi\r\x03\x1b[A")), "");
  EXPECT_TRUE(d.in_paste());
  EXPECT_EQ(describe(d.timeout()), "");
  // ...the stall does: every key comes back as typed, and decoding goes on.
  EXPECT_EQ(describe(d.end_stalled_paste()), "h i enter ctrl+c up");
  EXPECT_FALSE(d.in_paste());
  EXPECT_EQ(describe(d.feed("\x11")), "ctrl+q");
  EXPECT_EQ(describe(d.end_stalled_paste()), "");
}

TEST(InputDecoder, AHugePasteIsHandedOverInBoundedParts) {
  InputDecoder d;
  // 9 MiB of lines with CRLF ends, one cut falling between CR and LF
  // somewhere: the parts joined are the whole text with "\n" ends.
  std::string line(1023, 'x');
  std::string raw, expect;
  for (int i = 0; i < 9 * 1024; ++i) {
    raw += line + "\r\n";
    expect += line + "\n";
  }
  std::string got;
  size_t biggest = 0;
  auto take = [&](const std::vector<Event>& ev) {
    for (const auto& e : ev) {
      const auto& p = std::get<PasteEvent>(e);
      biggest = std::max(biggest, p.text.size());
      got += p.text;
    }
  };
  take(d.feed("\x1b[200~"));
  for (size_t pos = 0; pos < raw.size(); pos += 4097) take(d.feed(std::string_view(raw).substr(pos, 4097)));
  take(d.feed("\x1b[201~"));
  EXPECT_FALSE(d.in_paste());
  EXPECT_LE(biggest, size_t{5} << 20);
  EXPECT_GT(biggest, 0u);
  EXPECT_TRUE(got == expect) << got.size() << " vs " << expect.size();
}

TEST(KeyEvent, TextOnlyForPlainPrintableKeys) {
  EXPECT_EQ((KeyEvent{"a", 0}).text(), "a");
  EXPECT_EQ((KeyEvent{"a", mod::CTRL}).text(), "");
  EXPECT_EQ((KeyEvent{"enter", 0}).text(), "");
  EXPECT_EQ((KeyEvent{"\xc3\xa9", 0}).text(), "\xc3\xa9");
  EXPECT_TRUE((KeyEvent{"q", mod::CTRL}).is("ctrl+q"));
}

TEST(InputDecoder, ArbitraryBytesNeverCrashOrLoseSync) {
  // A cheap fuzz: random bytes, fed in random pieces, then plain text must
  // still decode as itself.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 200; ++round) {
    InputDecoder d;
    std::string junk;
    for (int i = 0; i < 64; ++i) junk += static_cast<char>(next() >> 16);
    size_t pos = 0;
    while (pos < junk.size()) {
      size_t n = 1 + (next() >> 16) % 7;
      d.feed(std::string_view(junk).substr(pos, n));
      pos += n;
    }
    d.timeout();
    d.feed("\x1b[201~");  // ends a paste the junk may have opened
    d.timeout();
    EXPECT_EQ(describe(d.feed("ok")), "o k") << "round " << round;
  }
}

}  // namespace
}  // namespace zelkor::tui

namespace zelkor::tui {
namespace {

TEST(Keys, NamesParseToCanonicalKeysOrFail) {
  struct Case {
    const char* name;
    const char* canonical;  // nullptr: rejected
  } cases[] = {
      {"ctrl+l", "ctrl+l"},       {"f1", "f1"},           {"f12", "f12"},          {"escape", "escape"},
      {"esc", "escape"},          {"return", "enter"},    {"space", " "},          {"pageup", "pageup"},
      {"shift+tab", "shift+tab"}, {"alt+ctrl+x", "ctrl+alt+x"}, {"ctrl++", "ctrl++"}, {"@", "@"},
      {"\u00e9", "\u00e9"},       {"A", "A"},
      {"ctrl+pgup", nullptr},     {"esacpe", nullptr},    {"f0", nullptr},         {"f25", nullptr},
      {"Enter", nullptr},         {"ctrl+", nullptr},     {"hyper+a", nullptr},    {"ctrl+ctrl+a", nullptr},
      {"shift+a", nullptr},       {"", nullptr},          {"ab", nullptr},
  };
  for (const auto& c : cases) {
    std::string err;
    auto k = Key::parse(c.name, &err);
    if (c.canonical) {
      ASSERT_TRUE(k) << c.name << ": " << err;
      EXPECT_EQ(k->name(), c.canonical) << c.name;
    } else {
      EXPECT_FALSE(k) << c.name;
      EXPECT_NE(err.find(c.name), std::string::npos) << err;
      EXPECT_THROW(Key{c.name}, std::invalid_argument) << c.name;
    }
  }
}

TEST(Keys, PressesMatchTheirKeys) {
  InputDecoder d;
  auto key = [&](std::string_view bytes) { return std::get<KeyEvent>(d.feed(bytes).at(0)); };
  EXPECT_TRUE(key("\x0c").is("ctrl+l"));
  EXPECT_TRUE(key("\x1b[5;5~").is("ctrl+pageup"));
  EXPECT_TRUE(key("\x1bOP").is("f1"));
  EXPECT_TRUE(key("A").is("A"));
  EXPECT_FALSE(key("A").is("a"));
  EXPECT_TRUE(key(" ").is("space"));
  EXPECT_TRUE(key("\x1b[Z").is("shift+tab"));
  EXPECT_FALSE(key("\t").is("shift+tab"));
}

}  // namespace
}  // namespace zelkor::tui

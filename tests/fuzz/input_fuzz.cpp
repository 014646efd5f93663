// Bytes from the terminal, read in pieces of any size: the decoder must give
// the same events however the reads cut the stream, as long as no timeout
// falls between them, and every event it gives must be well formed.
//
// Input: the bytes come first; the read sizes are taken from the end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "text/lines.h"
#include "tui/input.h"
#include "tui/unicode.h"

using namespace zelkor::tui;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

std::string describe(const Event& e) {
  struct V {
    std::string operator()(const KeyEvent& k) const { return "key " + k.name(); }
    std::string operator()(const PasteEvent& p) const { return "paste " + p.text; }
    std::string operator()(const MouseEvent& m) const {
      return "mouse " + std::to_string(m.kind) + " " + std::to_string(m.button) + " " + std::to_string(m.x) + "," +
             std::to_string(m.y) + " " + std::to_string(m.mods);
    }
    std::string operator()(const ResizeEvent& r) const {
      return "resize " + std::to_string(r.width) + "x" + std::to_string(r.height);
    }
    std::string operator()(const FocusEvent& f) const { return f.gained ? "focus in" : "focus out"; }
  };
  return std::visit(V{}, e);
}

void check(const Event& e) {
  if (auto* k = std::get_if<KeyEvent>(&e)) {
    if (k->key.empty()) fail("key event without a key");
    if (!zelkor::text::utf8_valid(k->key)) fail("key is not UTF-8");
    if (k->name().empty()) fail("key without a name");
    std::string t = k->text();
    for (unsigned char c : t)
      if (c < 0x20 || c == 0x7f) fail("typed text holds a control byte");
  } else if (auto* p = std::get_if<PasteEvent>(&e)) {
    if (p->text.find('\r') != std::string::npos) fail("paste keeps a carriage return");
  }
}

void append(std::vector<std::string>& log, const std::vector<Event>& events) {
  for (const Event& e : events) {
    check(e);
    log.push_back(describe(e));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<size_t> cuts;
  size_t ncuts = in.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t i = 0; i < ncuts; ++i) cuts.push_back(in.ConsumeIntegralInRange<size_t>(0, 32));
  bool timeouts = in.ConsumeBool();
  std::string bytes = in.ConsumeRemainingBytesAsString();

  std::vector<std::string> whole_log, cut_log;
  InputDecoder whole;
  append(whole_log, whole.feed(bytes));
  if (whole.waiting()) append(whole_log, whole.timeout());

  InputDecoder cut;
  size_t pos = 0;
  for (size_t i = 0; pos < bytes.size(); ++i) {
    size_t n = std::min(i < cuts.size() ? cuts[i] : bytes.size() - pos, bytes.size() - pos);
    append(cut_log, cut.feed(std::string_view(bytes).substr(pos, n)));
    pos += n;
    // A timeout between reads may legitimately change the events (a held
    // Escape becomes a key); then only well-formedness is checked.
    if (timeouts && cut.waiting()) append(cut_log, cut.timeout());
  }
  if (cut.waiting()) append(cut_log, cut.timeout());

  // The same bytes as a key name and as program output: a name that parses
  // names itself again, and stripped output holds no escape sequence start.
  if (bytes.size() <= 64) {
    if (auto k = Key::parse(bytes)) {
      auto again = Key::parse(k->name());
      if (!again || !(*again == *k)) fail("key name does not round-trip: " + bytes + " -> " + k->name());
    }
  }
  std::string stripped = strip_escapes(bytes);
  if (stripped.find('\x1b') != std::string::npos) fail("an escape is left after strip_escapes");
  if (stripped.size() > bytes.size()) fail("strip_escapes added bytes");

  if (!timeouts && cut_log != whole_log) {
    std::string a, b;
    for (auto& s : whole_log) a += "  " + s + "\n";
    for (auto& s : cut_log) b += "  " + s + "\n";
    fail("events depend on where the reads were cut\nwhole:\n" + a + "cut:\n" + b);
  }
  return 0;
}

#include "api/sse_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "core/debuglog.h"
#include "core/json_text.h"
#include "text/lines.h"
#include "text/utf8_scan.h"

namespace zelkor::api {
namespace {

using Json = nlohmann::ordered_json;

StreamEvent text_event(EventKind kind, std::string text) {
  StreamEvent e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

std::string string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// "content" may be a plain text or a list of typed parts.
void split_content(const Json& content, std::string& text, std::string& thinking) {
  if (content.is_string()) {
    text += content.get<std::string>();
    return;
  }
  if (!content.is_array()) return;
  for (const auto& part : content) {
    if (part.is_string()) {
      text += part.get<std::string>();
      continue;
    }
    if (!part.is_object()) continue;
    std::string type = string_member(part, "type");
    if (type == "thinking" || type == "reasoning") {
      std::string t = string_member(part, "thinking");
      if (t.empty()) t = string_member(part, "text");
      thinking += t;
    } else if (type.empty() || type == "text" || type == "output_text") {
      text += string_member(part, "text");
    }
  }
}


// True when every byte is ASCII, checked a word at a time: most payloads are,
// and they need no UTF-8 validation.
bool all_ascii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t bits = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    bits |= w;
  }
  for (; n > 0; ++p, --n) bits |= static_cast<unsigned char>(*p);
  return (bits & 0x8080808080808080ull) == 0;
}

// Bytes that end a plain run inside a JSON string: the quote, the escape
// and the control characters.
constexpr std::array<bool, 256> STRING_STOP = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// A strict reader of the JSON text of one chunk for the shapes servers send
// with nearly every line. It accepts only what the general parser accepts
// and reads it the same way; anything it is not sure of (escaped keys,
// repeated members of interest, surrogate escapes, exponents, deep nesting,
// typed content parts, error objects) makes it give up, and the chunk goes
// to the general parser. The text is already valid UTF-8.
class ChunkScanner {
 public:
  explicit ChunkScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  struct Delta {
    std::string reasoning_content, reasoning, content, refusal;
    std::vector<std::string_view> tool_calls;  // each fragment's JSON text
  };
  struct Result {
    std::optional<long long> prompt_tokens;
    bool has_choice = false;  // "choices" is a non-empty list
    Delta delta;
    std::string finish;
  };

  bool scan(Result& r) {
    ws();
    if (!object([&](std::string_view key) { return top_member(key, r); })) return false;
    ws();
    if (p_ != end_) return false;
    // An error object without choices ends the answer; the general path
    // reads it.
    if (error_ && !r.has_choice) return false;
    return true;
  }

 private:
  static constexpr int MAX_DEPTH = 64;

  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool peek(char c) const { return p_ != end_ && *p_ == c; }
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // An object whose members go to `member(key)`, which reads the value.
  template <class F>
  bool object(F&& member) {
    if (!peek('{')) return false;
    ++p_;
    ws();
    if (peek('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      std::string_view key;
      if (!plain_key(key)) return false;
      ws();
      if (!peek(':')) return false;
      ++p_;
      ws();
      if (!member(key)) return false;
      ws();
      if (peek(',')) {
        ++p_;
        ws();
        continue;
      }
      if (peek('}')) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // A key without escapes (an escaped key could spell a member we read).
  bool plain_key(std::string_view& key) {
    if (!peek('"')) return false;
    const char* start = ++p_;
    while (p_ != end_ && !STRING_STOP[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_ || *p_ != '"') return false;
    key = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // A string, decoded into `out` when given.
  bool string(std::string* out) {
    if (!peek('"')) return false;
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && !STRING_STOP[static_cast<unsigned char>(*p_)]) ++p_;
      if (out) out->append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;  // a raw control character
      if (++p_ == end_) return false;
      char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // pairs are left to the general parser
          if (out) text::utf8_append(*out, cp);
          continue;
        }
        default:
          return false;
      }
      if (out) *out += plain;
    }
  }

  // A number's text. The general parser rejects numbers beyond the double
  // range; those (and very long numbers) are not judged here.
  bool number(std::string_view& text) {
    const char* start = p_;
    if (peek('-')) ++p_;
    if (peek('0')) {
      ++p_;
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (peek('.')) {
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool exponent = peek('e') || peek('E');
    if (exponent) {
      ++p_;
      if (peek('+') || peek('-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    text = std::string_view(start, static_cast<size_t>(p_ - start));
    if (text.size() > 300) return false;
    if (exponent) {
      double v;
      auto res = std::from_chars(text.data(), text.data() + text.size(), v);
      if (res.ec != std::errc() || !std::isfinite(v)) return false;  // out of range: the general parser decides
    }
    return true;
  }

  bool skip_value(int depth = 0) {
    if (depth > MAX_DEPTH || p_ == end_) return false;
    switch (*p_) {
      case '"':
        return string(nullptr);
      case '{':
        return object([&](std::string_view) { return skip_value(depth + 1); });
      case '[':
        return array([&](size_t) { return skip_value(depth + 1); });
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        std::string_view n;
        return number(n);
      }
    }
  }

  template <class F>
  bool array(F&& element) {
    if (!peek('[')) return false;
    ++p_;
    ws();
    if (peek(']')) {
      ++p_;
      return true;
    }
    for (size_t i = 0;; ++i) {
      if (!element(i)) return false;
      ws();
      if (peek(',')) {
        ++p_;
        ws();
        continue;
      }
      if (peek(']')) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // A member read once; a second copy of it would need the general parser's
  // rule for repeated keys.
  static bool first_time(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  bool top_member(std::string_view key, Result& r) {
    if (key == "choices") {
      if (!first_time(top_seen_, 1)) return false;
      if (peek('{')) return false;  // malformed: the general path counts it
      if (!peek('[')) return skip_value();
      return array([&](size_t i) {
        if (i > 0) return skip_value(1);
        r.has_choice = true;
        if (!peek('{')) return skip_value(1);
        unsigned seen = 0;
        return object([&](std::string_view k) {
          if (k == "delta") {
            if (!first_time(seen, 1)) return false;
            if (!peek('{')) return skip_value(2);
            return delta(r.delta);
          }
          if (k == "finish_reason") {
            if (!first_time(seen, 2)) return false;
            if (!peek('"')) return skip_value(2);
            return string(&r.finish);
          }
          return skip_value(2);
        });
      });
    }
    if (key == "usage") {
      if (!first_time(top_seen_, 2)) return false;
      if (!peek('{')) return skip_value();
      unsigned seen = 0;
      return object([&](std::string_view k) {
        if (k != "prompt_tokens") return skip_value(1);
        if (!first_time(seen, 1)) return false;
        if (!(peek('-') || (p_ != end_ && *p_ >= '0' && *p_ <= '9'))) return skip_value(1);
        std::string_view n;
        if (!number(n)) return false;
        if (n.find_first_of(".eE") != std::string_view::npos) return true;  // not an integer: no count
        if (n.front() == '-') return true;                        // not positive
        if (n.size() > 18) return false;
        long long v = 0;
        for (char c : n) v = v * 10 + (c - '0');
        if (v > 0) r.prompt_tokens = v;
        return true;
      });
    }
    if (key == "error") {
      if (!first_time(top_seen_, 4)) return false;
      if (literal("null")) return true;
      error_ = true;
      return skip_value();
    }
    return skip_value();
  }

  bool delta(Delta& d) {
    unsigned seen = 0;
    auto text = [&](unsigned bit, std::string& into) {
      if (!first_time(seen, bit)) return false;
      if (!peek('"')) return skip_value(3);  // only text counts
      return string(&into);
    };
    return object([&](std::string_view k) {
      if (k == "content") {
        if (!first_time(seen, 1)) return false;
        if (literal("null")) return true;
        if (!peek('"')) return false;  // typed parts and the like
        return string(&d.content);
      }
      if (k == "reasoning_content") return text(2, d.reasoning_content);
      if (k == "reasoning") return text(4, d.reasoning);
      if (k == "refusal") return text(8, d.refusal);
      if (k == "tool_calls") {
        if (!first_time(seen, 16)) return false;
        if (!peek('[')) return skip_value(3);
        return array([&](size_t) {
          const char* start = p_;
          if (!skip_value(4)) return false;
          d.tool_calls.emplace_back(start, static_cast<size_t>(p_ - start));
          return true;
        });
      }
      return skip_value(3);
    });
  }

  const char* p_;
  const char* end_;
  unsigned top_seen_ = 0;
  bool error_ = false;
};

int hex_unit(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// "\uD83D" without its partner is valid JSON text that the parser refuses;
// servers send such halves when they cut an emoji between two chunks. Each
// unpaired surrogate escape becomes "\uFFFD", as invalid bytes do. Returns
// the text unchanged when it holds none.
std::string replace_lone_surrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    if (s[i + 1] != 'u') {
      out.append(s.substr(i, 2));  // any other escape, "\\" included
      ++i;
      continue;
    }
    int unit = hex_unit(s, i + 2);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 11 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      int low = hex_unit(s, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(s.substr(i, 12));  // a proper pair
        i += 11;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 5;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

bool SseReader::feed_line(std::string_view line, std::vector<StreamEvent>& out) {
  if (!line.starts_with("data:")) return true;  // event names, comments, blank lines
  std::string_view payload = line.substr(5);
  if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
  // A chunk object cannot be the end marker: most lines are spared the
  // strip over their whole length.
  size_t lead = payload.find_first_not_of(" \t\r\n");
  bool maybe_done = lead == std::string_view::npos || payload[lead] != '{';
  if (maybe_done && text::strip(payload) == "[DONE]") {
    done_seen_ = true;
    return false;
  }
  // Bytes that are not UTF-8 are read as U+FFFD, as a text decoder would,
  // instead of making the whole chunk unreadable.
  if (!all_ascii(payload) && !text::utf8_valid(payload)) {
    std::string repaired = text::utf8_sanitize(payload);
    handle_chunk(repaired, out);
  } else {
    handle_chunk(payload, out);
  }
  if (malformed_ >= MALFORMED_LIMIT) {
    malformed_abort_ = true;
    return false;
  }
  return !error_;
}

void SseReader::emit_delta(std::string reasoning, std::string content, std::vector<StreamEvent>& out) {
  if (!reasoning.empty()) {
    out.push_back(text_event(EventKind::reasoning, std::move(reasoning)));
    delivered_ = true;
  }
  if (!content.empty()) {
    out.push_back(text_event(EventKind::content, std::move(content)));
    delivered_ = true;
  }
}

void SseReader::emit_tool_call(std::shared_ptr<Json> data, std::vector<StreamEvent>& out) {
  const Json& frag = *data;
  if (frag.is_object() && !frag.contains("index")) {
    // Some servers leave the index out; a new id starts a new call, any
    // other fragment continues the latest one.
    std::string id;
    auto idit = frag.find("id");
    if (idit != frag.end() && idit->is_string()) id = idit->get<std::string>();
    size_t index = call_ids_.empty() ? 0 : call_ids_.size() - 1;
    if (!id.empty()) {
      auto found = std::find(call_ids_.begin(), call_ids_.end(), id);
      if (found == call_ids_.end()) {
        call_ids_.push_back(id);
        index = call_ids_.size() - 1;
      } else {
        index = static_cast<size_t>(found - call_ids_.begin());
      }
    }
    (*data)["index"] = index;
  }
  StreamEvent e;
  e.kind = EventKind::tool_call;
  e.data = std::move(data);
  out.push_back(std::move(e));
  delivered_ = true;
}

bool SseReader::handle_chunk_fast(std::string_view payload, std::vector<StreamEvent>& out) {
  ChunkScanner::Result r;
  if (!ChunkScanner(payload).scan(r)) return false;
  // The fragments are small objects of their own; the general parser gives
  // them exactly as received.
  std::vector<std::shared_ptr<Json>> fragments;
  fragments.reserve(r.delta.tool_calls.size());
  for (auto text : r.delta.tool_calls) {
    try {
      fragments.push_back(std::make_shared<Json>(Json::parse(text)));
    } catch (...) {
      return false;
    }
  }
  ++fast_chunks_;
  if (r.prompt_tokens) prompt_tokens_ = r.prompt_tokens;
  if (!r.has_choice) return true;
  auto& d = r.delta;
  std::string reasoning = std::move(d.reasoning_content);
  if (reasoning.empty()) reasoning = std::move(d.reasoning);
  d.content += d.refusal;
  emit_delta(std::move(reasoning), std::move(d.content), out);
  for (auto& f : fragments) emit_tool_call(std::move(f), out);
  if (!r.finish.empty() && !finish_seen_) {
    finish_seen_ = true;
    out.push_back(text_event(EventKind::finish, std::move(r.finish)));
  }
  malformed_ = 0;
  return true;
}

void SseReader::handle_chunk(std::string_view payload, std::vector<StreamEvent>& out) {
  if (fast_path_ && handle_chunk_fast(payload, out)) return;
  Json chunk;
  try {
    chunk = Json::parse(payload);
  } catch (...) {
    std::string repaired = replace_lone_surrogates(payload);
    try {
      if (repaired == payload) throw;
      chunk = Json::parse(repaired);
    } catch (...) {
      log_exception("malformed_sse_chunk");
      ++malformed_;
      return;
    }
  }
  if (!chunk.is_object()) {
    log("[malformed_sse_chunk] chunk is not a JSON object", debuglog::Level::ERROR);
    ++malformed_;
    return;
  }
  auto usage = chunk.find("usage");
  if (usage != chunk.end() && usage->is_object()) {
    auto pt = usage->find("prompt_tokens");
    if (pt != usage->end() && pt->is_number_integer() && pt->get<long long>() > 0) prompt_tokens_ = pt->get<long long>();
  }
  auto choices = chunk.find("choices");
  if (choices != chunk.end() && choices->is_object()) {
    log("[malformed_sse_chunk] choices is an object", debuglog::Level::ERROR);
    ++malformed_;
    return;
  }
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) {
    // Servers report failures inside a 200 stream as a chunk with an error
    // object; it ends the answer like a failed status would.
    auto err = chunk.find("error");
    if (err != chunk.end() && !err->is_null()) {
      long status = 500;
      if (err->is_object()) {
        for (const char* key : {"code", "status"}) {
          auto c = err->find(key);
          if (c != err->end() && c->is_number_integer() && c->get<long>() >= 400 && c->get<long>() < 600) {
            status = c->get<long>();
            break;
          }
        }
      }
      std::string body = json_text::dumps(chunk, false);
      if (is_overflow(status, body))
        out.push_back(text_event(EventKind::overflow, error_message(status, body)));
      else
        out.push_back(text_event(EventKind::error, error_message(status, body)));
      error_ = true;
    }
    return;
  }
  const Json& choice = (*choices)[0];
  static const Json empty_object = Json::object();
  const Json* delta = &empty_object;
  Json finish;
  if (choice.is_object()) {
    auto d = choice.find("delta");
    if (d != choice.end() && d->is_object()) delta = &*d;
    auto f = choice.find("finish_reason");
    if (f != choice.end()) finish = *f;
  }

  std::string reasoning = string_member(*delta, "reasoning_content");
  if (reasoning.empty()) reasoning = string_member(*delta, "reasoning");
  std::string content, thinking;
  auto c = delta->find("content");
  if (c != delta->end()) split_content(*c, content, thinking);
  reasoning += thinking;
  std::string refusal = string_member(*delta, "refusal");
  content += refusal;
  emit_delta(std::move(reasoning), std::move(content), out);

  auto calls = delta->find("tool_calls");
  if (calls != delta->end() && calls->is_array())
    for (const auto& frag : *calls) emit_tool_call(std::make_shared<Json>(frag), out);
  if (finish.is_string() && !finish.get_ref<const std::string&>().empty() && !finish_seen_) {
    finish_seen_ = true;
    out.push_back(text_event(EventKind::finish, finish.get<std::string>()));
  }
  malformed_ = 0;
}

}  // namespace zelkor::api

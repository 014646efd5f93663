#include "api/sse_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "api/chunk_scanner.h"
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
  // Most chunks repeat the last one's bytes around a new text: those are
  // read, and checked for UTF-8, by that text alone.
  if (fast_path_) {
    scan_.clear();
    if (chunks_.read_remembered(payload, scan_)) {
      deliver_scan(out);
      return !error_;
    }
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

void SseReader::emit_delta(std::string& reasoning, std::string& content, std::vector<StreamEvent>& out) {
  // Built in place: an event is large, and there is one per chunk.
  if (!reasoning.empty()) {
    auto& e = out.emplace_back();
    e.kind = EventKind::reasoning;
    e.text = std::move(reasoning);
    delivered_ = true;
  }
  if (!content.empty()) {
    auto& e = out.emplace_back();
    e.kind = EventKind::content;
    e.text = std::move(content);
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
  detail::ChunkScan& r = scan_;
  r.clear();
  if (!chunks_.read(payload, r)) return false;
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
  deliver_scan(out, &fragments);
  return true;
}

void SseReader::deliver_scan(std::vector<StreamEvent>& out, std::vector<std::shared_ptr<Json>>* fragments) {
  detail::ChunkScan& r = scan_;
  ++fast_chunks_;
  if (r.prompt_tokens) prompt_tokens_ = r.prompt_tokens;
  if (r.completion_tokens) completion_tokens_ = r.completion_tokens;
  if (!r.has_choice) return;
  auto& d = r.delta;
  std::string& reasoning = d.reasoning_content.empty() ? d.reasoning : d.reasoning_content;
  d.content += d.refusal;
  emit_delta(reasoning, d.content, out);
  if (fragments)
    for (auto& f : *fragments) emit_tool_call(std::move(f), out);
  if (!r.finish.empty() && !finish_seen_) {
    finish_seen_ = true;
    out.push_back(text_event(EventKind::finish, std::move(r.finish)));
  }
  malformed_ = 0;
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
    auto ct = usage->find("completion_tokens");
    if (ct != usage->end() && ct->is_number_integer() && ct->get<long long>() >= 0)
      completion_tokens_ = ct->get<long long>();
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
  emit_delta(reasoning, content, out);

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

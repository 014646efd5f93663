#include "store/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "core/atomic_file.h"
#include "core/debuglog.h"
#include "core/paths.h"
#include "store/json_io.h"
#include "text/lines.h"
#include "text/quoted.h"

namespace zelkor::store {
namespace fs = std::filesystem;
using simdjson::dom::element;
using simdjson::dom::element_type;

namespace {

std::string expect_text(element value, std::string_view member) {
  std::string_view text;
  // get returns an error code, so a true condition means the value is not a string. The view
  // points into the parser's memory, hence the copy in the return.
  if (value.get_string().get(text)) throw std::runtime_error("member \"" + std::string(member) + "\" is not a text");
  return std::string(text);
}

double expect_number(element value, std::string_view member) {
  // simdjson types numbers by how they are written: 1700000000 arrives as INT64 and 1700000000.5
  // as DOUBLE, and both are valid times.
  switch (value.type()) {
    case element_type::INT64: return static_cast<double>(value.get_int64().value_unsafe());
    case element_type::UINT64: return static_cast<double>(value.get_uint64().value_unsafe());
    case element_type::DOUBLE: return value.get_double().value_unsafe();
    default: throw std::runtime_error("member \"" + std::string(member) + "\" is not a number");
  }
}

std::vector<Json> expect_objects(element value, std::string_view member) {
  simdjson::dom::array array;
  if (value.get_array().get(array)) throw std::runtime_error("member \"" + std::string(member) + "\" is not a list");
  std::vector<Json> out;
  out.reserve(array.size());
  for (element item : array) {
    if (!item.is_object())
      throw std::runtime_error("member \"" + std::string(member) + "\" holds an entry that is not an object");
    // The deep copy frees the entries from the parser, which list_all reuses for the next file.
    out.push_back(json_io::to_json(item));
  }
  return out;
}

// What a full read and the listing both require of a file: an id and a
// name, and an id that is a valid file name again at the next save.
void check_identity(bool has_id, bool has_name, const std::string& id) {
  if (!has_id) throw std::runtime_error("missing member \"id\"");
  if (!has_name) throw std::runtime_error("missing member \"name\"");
  if (!is_valid_session_id(id)) throw std::runtime_error("invalid session id " + text::quoted_form(id));
}

// Builds a session from a parsed file. Every member must be a field of the
// record (unless `allow_unknown`: then others are passed over); "id" and
// "name" are required.
Session session_from_element(element root, bool allow_unknown = false) {
  simdjson::dom::object object;
  if (root.get_object().get(object)) throw std::runtime_error("the file does not hold a JSON object");
  Session s;
  bool has_id = false, has_name = false;
  for (auto [key, value] : object) {
    if (key == "id") {
      s.id = expect_text(value, key);
      has_id = true;
    } else if (key == "name") {
      s.name = expect_text(value, key);
      has_name = true;
    } else if (key == "messages") {
      s.messages = expect_objects(value, key);
    } else if (key == "created_at") {
      s.created_at = expect_number(value, key);
    } else if (key == "updated_at") {
      s.updated_at = expect_number(value, key);
    } else if (key == "model") {
      s.model = expect_text(value, key);
    } else if (key == "mode") {
      s.mode = expect_text(value, key);
    } else if (key == "compaction_summary") {
      s.compaction_summary = expect_text(value, key);
    } else if (key == "todos") {
      s.todos = expect_objects(value, key);
    } else if (key == "parent_id") {
      s.parent_id = expect_text(value, key);
    } else if (key == "agent") {
      s.agent = expect_text(value, key);
    } else if (!allow_unknown) {
      throw std::runtime_error("unexpected member \"" + std::string(key) + "\"");
    }
  }
  check_identity(has_id, has_name, s.id);
  return s;
}

// The listing form of a parsed file, checked by the same rules as a full
// read, so that both list the same sessions.
SessionInfo info_from_element(element root) {
  simdjson::dom::object object;
  if (root.get_object().get(object)) throw std::runtime_error("the file does not hold a JSON object");
  SessionInfo s;
  bool has_id = false, has_name = false;
  auto check_objects = [](element value, std::string_view member) {
    simdjson::dom::array array;
    if (value.get_array().get(array)) throw std::runtime_error("member \"" + std::string(member) + "\" is not a list");
    for (element item : array)
      if (!item.is_object())
        throw std::runtime_error("member \"" + std::string(member) + "\" holds an entry that is not an object");
  };
  for (auto [key, value] : object) {
    if (key == "id") {
      s.id = expect_text(value, key);
      has_id = true;
    } else if (key == "name") {
      s.name = expect_text(value, key);
      has_name = true;
    } else if (key == "messages" || key == "todos") {
      check_objects(value, key);
    } else if (key == "created_at") {
      s.created_at = expect_number(value, key);
    } else if (key == "updated_at") {
      s.updated_at = expect_number(value, key);
    } else if (key == "parent_id") {
      s.parent_id = expect_text(value, key);
    } else if (key == "model" || key == "mode" || key == "compaction_summary" || key == "agent") {
      expect_text(value, key);
    } else {
      throw std::runtime_error("unexpected member \"" + std::string(key) + "\"");
    }
  }
  check_identity(has_id, has_name, s.id);
  return s;
}

Session read_session(simdjson::dom::parser& parser, const fs::path& path) {
  return session_from_element(json_io::parse_file(parser, path));
}

bool ends_with_json(const fs::path& path) {
  std::string name = path.filename().string();
  // The length test must come first: for a shorter name the subtraction would wrap around and
  // compare would throw.
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

// The ".json" files of the sessions folder, in directory order.
std::vector<fs::path> session_files(const fs::path& dir) {
  std::vector<fs::path> files;
  // A missing or unreadable folder sets ec and gives an empty list. type_ec is separate so that a
  // failed type check skips one entry instead of ending the loop.
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (ends_with_json(it->path()) && it->is_regular_file(type_ec)) files.push_back(it->path());
  }
  return files;
}

// The last second of the year 9999: later times have no "%Y" of four digits,
// and far larger ones do not even fit a time_t.
constexpr double LAST_SHOWN_SECOND = 253402300799.0;

// Formats a time in the local zone, such as "2024-03-05 14:07". The range test is written as a
// negated <= so that NaN, for which each comparison is false, is replaced by the current time as
// well.
std::string local_minutes(double seconds) {
  // A time read from a session file can be any number; one that no calendar
  // date fits is treated like a missing one.
  if (!(std::abs(seconds) <= LAST_SHOWN_SECOND)) seconds = now_seconds();
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) {
    t = std::time(nullptr);
    localtime_r(&t, &tm);
  }
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$", where "$" also allows one final line feed.
bool is_bare_default_name(std::string_view name) {
  if (name.size() == 17 && name.back() == '\n') name.remove_suffix(1);
  static constexpr std::string_view SHAPE = "dddd-dd-dd dd:dd";
  if (name.size() != SHAPE.size()) return false;
  for (size_t i = 0; i < SHAPE.size(); ++i) {
    if (SHAPE[i] == 'd' ? !is_digit(name[i]) : name[i] != SHAPE[i]) return false;
  }
  return true;
}

// Whether a parsed session file should survive the start-up clean-up.
bool worth_keeping(element root) {
  simdjson::dom::object object;
  if (root.get_object().get(object)) return false;
  std::string_view name;
  element name_value;
  // A missing name is tolerated and stays empty, which does not count as a default name. A name
  // that is not a string condemns the file.
  if (!object.at_key("name").get(name_value)) {
    if (name_value.get_string().get(name)) return false;
  }
  bool answered = false;
  element messages;
  if (!object.at_key("messages").get(messages)) {
    simdjson::dom::array list;
    if (messages.get_array().get(list)) return false;
    for (element m : list) {
      simdjson::dom::object message;
      if (m.get_object().get(message)) return false;
      std::string_view role, content;
      // Messages from other roles, and assistant messages whose content is not a string, do not
      // count as an answer but do no harm either.
      if (message.at_key("role").get_string().get(role) || role != "assistant") continue;
      if (message.at_key("content").get_string().get(content)) continue;
      // The loop goes on after the first answer because a later entry that is not an object must
      // still make the file fail.
      if (!text::strip(content).empty()) answered = true;
    }
  }
  // An answered session is dropped too while its name is still the bare default; a title from
  // set_session_title adds text after the time and so avoids this.
  return answered && !is_bare_default_name(name);
}

}  // namespace

fs::path get_sessions_dir() { return paths::data_dir() / "sessions"; }

bool is_valid_session_id(std::string_view id) {
  // The id becomes a file name, so the allowed characters leave out slashes and dots: "../x" can
  // never lead out of the sessions folder.
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_';
  });
}

std::string new_session_id() {
  // One engine per thread needs no lock; its seed joins two 32-bit draws into 64 bits.
  static thread_local std::mt19937_64 engine{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  // Keeps 48 bits, which is twelve hex digits of four bits each. The loop below fills them from
  // the right, so small values keep their leading zeros: 0x2a gives "00000000002a".
  uint64_t bits = engine() & 0xFFFFFFFFFFFFull;
  static const char* HEX = "0123456789abcdef";
  std::string id(12, '0');
  for (int i = 11; i >= 0; --i, bits >>= 4) id[static_cast<size_t>(i)] = HEX[bits & 15];
  return id;
}

std::string default_session_name(double seconds_since_epoch) { return local_minutes(seconds_since_epoch); }

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Session create_session(const std::string& name, const std::string& model, const std::string& mode,
                       const std::string& parent_id, const std::string& agent) {
  // One clock reading serves the default name and both times, so they agree. Nothing reaches the
  // disk until save is called.
  double now = now_seconds();
  Session s;
  s.id = new_session_id();
  s.name = name.empty() ? default_session_name(now) : name;
  s.created_at = now;
  s.updated_at = now;
  s.model = model;
  s.mode = mode;
  s.parent_id = parent_id;
  s.agent = agent;
  return s;
}

namespace {

template <class F>
void for_each_text(const MessageTexts& texts, F f) {
  for (const auto& run : texts.runs())
    for (const MessageTextPtr& piece : *run) f(piece);
}

void append_message_text(std::string& out, const MessageText& piece) {
  out += piece.head;
  if (piece.body) json_io::write_string(out, *piece.body);
  out += piece.tail;
}

// Writes the file text into `out`, handing it to `flush` between messages
// once it holds a megabyte, so a long session never sits in memory twice.
void emit_session(const Session& s, std::string& out, const std::function<void(std::string&)>& flush) {
  constexpr size_t CHUNK = 1 << 20;
  auto member = [&out](std::string_view key, bool first = false) {
    if (!first) out += ",\n";
    out += "  \"";
    out += key;
    out += "\": ";
  };
  auto number = [&out](double v) { out += Json(v).dump(); };
  // `each` calls its argument with every item in order.
  auto list = [&](bool empty, auto each, auto write_item) {
    if (empty) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    each([&](const auto& item) {
      if (!first) out += ",\n";
      first = false;
      out += "    ";
      write_item(item);
      if (flush && out.size() >= CHUNK) flush(out);
    });
    out += "\n  ]";
  };
  auto object = [&out](const Json& value) { json_io::write_value(out, value, 2); };
  auto text = [&out](const MessageTextPtr& piece) { append_message_text(out, *piece); };
  auto each_of = [](const std::vector<Json>& values) {
    return [&values](auto f) {
      for (const Json& v : values) f(v);
    };
  };
  auto each_text = [&s](auto f) { for_each_text(s.message_texts, f); };
  out += "{\n";
  member("id", true);
  json_io::write_string(out, s.id);
  member("name");
  json_io::write_string(out, s.name);
  member("messages");
  if (s.message_texts.empty())
    list(s.messages.empty(), each_of(s.messages), object);
  else
    list(false, each_text, text);
  member("created_at");
  number(s.created_at);
  member("updated_at");
  number(s.updated_at);
  member("model");
  json_io::write_string(out, s.model);
  member("mode");
  json_io::write_string(out, s.mode);
  member("compaction_summary");
  json_io::write_string(out, s.compaction_summary);
  member("todos");
  list(s.todos.empty(), each_of(s.todos), object);
  member("parent_id");
  json_io::write_string(out, s.parent_id);
  member("agent");
  json_io::write_string(out, s.agent);
  out += "\n}";
}

// Conversations hold code and secrets: the folder and its files are the
// owner's alone, like the settings and the prompt history.
constexpr int SESSION_FILE_MODE = 0600;
constexpr mode_t SESSIONS_DIR_MODE = 0700;

// Writes the session crash-safely, streamed out in chunks.
void write_session_file(const fs::path& path, const Session& s) {
  AtomicFile file(path, SESSION_FILE_MODE);
  std::string out;
  out.reserve((1 << 20) + (64 << 10));
  emit_session(s, out, [&file](std::string& chunk) {
    file.write(chunk);
    chunk.clear();
  });
  file.write(out);
  file.commit();
}

}  // namespace

std::string whole_text(const MessageText& piece) {
  std::string out;
  out.reserve(piece.head.size() + piece.tail.size() + (piece.body ? piece.body->size() + 2 : 0));
  append_message_text(out, piece);
  return out;
}

MessageTextPtr message_text(const Json& message) {
  MessageText piece;
  piece.head.reserve(json_io::estimate_size(message, 2));
  json_io::write_value(piece.head, message, 2);
  return std::make_shared<const MessageText>(std::move(piece));
}

MessageTextPtr message_text(const Json& message, std::string_view member, std::shared_ptr<const std::string> body) {
  std::string whole;
  whole.reserve(json_io::estimate_size(message, 2));
  json_io::write_value(whole, message, 2);
  // A member of the message's own level is the only text at this
  // indentation that begins with an unescaped quote: deeper members are
  // indented further, and quotes inside texts are escaped.
  std::string at = "\n      ";
  json_io::write_string(at, member);
  at += ": \"\"";
  size_t found = whole.find(at);
  if (found == std::string::npos)
    throw std::logic_error("message_text: no empty member \"" + std::string(member) + "\" to hold the body");
  const size_t value = found + at.size() - 2;  // the empty text's opening quote
  MessageText piece;
  piece.head = whole.substr(0, value);
  piece.tail = whole.substr(value + 2);
  piece.body = std::move(body);
  return std::make_shared<const MessageText>(std::move(piece));
}

Session with_parsed_messages(Session session) {
  if (session.message_texts.empty()) return session;
  simdjson::dom::parser parser;
  session.messages.clear();
  session.messages.reserve(session.message_texts.size());
  for_each_text(session.message_texts, [&](const MessageTextPtr& piece) {
    std::string text = whole_text(*piece);
    element value;
    if (auto error = parser.parse(text).get(value)) throw std::runtime_error(json_io::error_text(error));
    if (!value.is_object()) throw std::runtime_error("a stored message is not an object");
    session.messages.push_back(json_io::to_json(value));
  });
  session.message_texts.clear();
  return session;
}

std::string session_file_text(const Session& s) {
  size_t estimate = 512 + s.name.size() + s.compaction_summary.size() + s.model.size();
  for (const Json& m : s.messages) estimate += 6 + json_io::estimate_size(m, 2);
  for_each_text(s.message_texts, [&estimate](const MessageTextPtr& m) {
    estimate += 6 + m->head.size() + m->tail.size() + (m->body ? m->body->size() + m->body->size() / 16 + 2 : 0);
  });
  for (const Json& t : s.todos) estimate += 6 + json_io::estimate_size(t, 2);
  std::string out;
  out.reserve(estimate + estimate / 64);
  emit_session(s, out, nullptr);
  return out;
}

void write_session(const Session& session) {
  fs::path dir = get_sessions_dir();
  std::error_code ec;
  paths::create_data_dir(ec);
  if (!ec) fs::create_directories(dir, ec);
  if (ec) throw SessionError("Cannot create sessions directory " + dir.string() + ": " + ec.message());
  // A folder made by an older version (or by create_directories) is closed
  // to others at the next write.
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) != SESSIONS_DIR_MODE && st.st_uid == ::geteuid())
    ::chmod(dir.c_str(), SESSIONS_DIR_MODE);
  if (::access(dir.c_str(), W_OK) != 0) throw SessionError("Sessions directory is not writable: " + dir.string());
  if (!is_valid_session_id(session.id)) throw SessionError("Invalid session id: " + text::quoted_form(session.id));
  fs::path path = dir / (session.id + ".json");
  try {
    write_session_file(path, session);
  } catch (const std::system_error& e) {
    throw SessionError("Cannot write session file " + path.string() + ": " + e.code().message());
  }
}

void save(Session& session) {
  session.updated_at = now_seconds();
  write_session(session);
}

std::string titled_session_name(const Session& session, const std::string& title) {
  double created = session.created_at != 0.0 ? session.created_at : now_seconds();
  return local_minutes(created) + " - " + title;
}

std::optional<Session> load(std::string_view id) {
  // Checked before the path is built. A bad id or an absent file gives nothing without a log
  // entry, while a file that fails to parse is logged.
  if (!is_valid_session_id(id)) return std::nullopt;
  fs::path path = get_sessions_dir() / (std::string(id) + ".json");
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    simdjson::dom::parser parser;
    return read_session(parser, path);
  } catch (...) {
    log_exception("session_load:" + std::string(id));
    return std::nullopt;
  }
}

namespace {

// Every session file of the folder, read by `read`, newest first; a file that
// cannot be read is logged and left out.
template <class T, class Read>
std::vector<T> read_all_newest_first(Read read) {
  fs::path dir = get_sessions_dir();
  std::error_code ec;
  paths::create_data_dir(ec);
  if (!ec) fs::create_directories(dir, ec);
  if (ec) {
    log("session_list: cannot create " + dir.string() + ": " + ec.message(), debuglog::Level::WARNING);
    return {};
  }
  std::vector<T> sessions;
  simdjson::dom::parser parser;
  for (const fs::path& path : session_files(dir)) {
    try {
      sessions.push_back(read(parser, path));
    } catch (...) {
      log_exception("session_list:" + path.filename().string());
    }
  }
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const T& x, const T& y) { return x.updated_at > y.updated_at; });
  return sessions;
}

}  // namespace

std::vector<Session> list_all() {
  return read_all_newest_first<Session>(
      [](simdjson::dom::parser& parser, const fs::path& path) { return read_session(parser, path); });
}

std::vector<SessionInfo> list_infos() {
  return read_all_newest_first<SessionInfo>([](simdjson::dom::parser& parser, const fs::path& path) {
    return info_from_element(json_io::parse_file(parser, path));
  });
}

void delete_session(std::string_view id) {
  if (!is_valid_session_id(id)) return;  // no file inside the folder can have that name
  fs::path path = get_sessions_dir() / (std::string(id) + ".json");
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone can still be deleted.
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  // remove returns false with no error when the file has vanished in the meantime, and that counts
  // as success.
  if (!fs::remove(path, ec) && ec) throw SessionError("Cannot delete session file: " + ec.message());
}

std::vector<Session> list_children(std::string_view parent_id) {
  std::vector<Session> children;
  // Reads and parses every stored session, so the cost grows with the whole folder. The children
  // keep list_all's order, newest first.
  for (Session& s : list_all()) {
    if (s.parent_id == parent_id) children.push_back(std::move(s));
  }
  return children;
}

fs::path get_broken_sessions_dir() { return get_sessions_dir() / "broken"; }

namespace {

// Reads the members of a session file's tail ("created_at" to "agent"),
// one whole line each, until one is not whole.
void recover_tail(std::string_view rest, Session& s) {
  // Each member on a line of its own: ",\n  \"key\": value" after the list.
  if (!rest.starts_with(",\n")) return;
  rest.remove_prefix(2);
  for (;;) {
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) return;  // the last line, cut short
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const bool more = line.ends_with(",");
    if (more) line.remove_suffix(1);
    Json member = Json::parse("{" + std::string(line) + "}", nullptr, false);
    if (member.is_discarded() || member.size() != 1) return;
    auto only = member.begin();
    const std::string& key = only.key();
    const Json& value = only.value();
    if (key == "created_at" && value.is_number()) s.created_at = value.get<double>();
    else if (key == "updated_at" && value.is_number()) s.updated_at = value.get<double>();
    else if (key == "model" && value.is_string()) s.model = value.get<std::string>();
    else if (key == "mode" && value.is_string()) s.mode = value.get<std::string>();
    else if (key == "compaction_summary" && value.is_string()) s.compaction_summary = value.get<std::string>();
    else if (key == "parent_id" && value.is_string()) s.parent_id = value.get<std::string>();
    else if (key == "agent" && value.is_string()) s.agent = value.get<std::string>();
    else if (key == "todos" && value.is_array() && value.empty()) s.todos.clear();
    else return;  // a list spread over lines, or something else: stop here
    if (!more) return;
  }
}

}  // namespace

std::optional<Session> recover_session_text(std::string_view text) {
  // The writer's layout: every message begins with "    {" and ends with a
  // line "    }" of its own (deeper values are indented further, and texts
  // hold no raw line breaks), so whole messages can be told apart.
  static constexpr std::string_view MESSAGES = "\n  \"messages\": [";
  if (!text.starts_with("{\n  \"id\": ")) return std::nullopt;
  size_t at = text.find(MESSAGES);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, at);
  if (head.ends_with(",")) head.remove_suffix(1);
  Json header = Json::parse(std::string(head) + "\n}", nullptr, false);
  if (header.is_discarded() || !header.is_object() || !header.contains("id") || !header["id"].is_string() ||
      !header.contains("name") || !header["name"].is_string())
    return std::nullopt;
  Session s;
  s.id = header["id"].get<std::string>();
  s.name = header["name"].get<std::string>();
  std::string_view rest = text.substr(at + MESSAGES.size());
  if (rest.starts_with("]")) {
    rest.remove_prefix(1);
  } else {
    while (rest.starts_with("\n    {")) {
      size_t end = rest.find("\n    }");
      if (end == std::string_view::npos) break;
      Json message = Json::parse(rest.substr(1, end + 5), nullptr, false);
      if (message.is_discarded() || !message.is_object()) break;
      s.messages.push_back(std::move(message));
      rest.remove_prefix(end + 6);
      if (rest.starts_with(",")) {
        rest.remove_prefix(1);
        continue;
      }
      if (rest.starts_with("\n  ]")) rest.remove_prefix(4);
      break;
    }
  }
  if (s.messages.empty()) return std::nullopt;
  recover_tail(rest, s);
  return s;
}

namespace {

// Moves an unreadable file into the broken folder, named after it and the
// time of the move, which also starts its 30 days. Its text is read first,
// for a recovery. Nothing is moved when the folder cannot be made.
std::optional<fs::path> move_to_broken(const fs::path& path) {
  fs::path dir = get_broken_sessions_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    log("session_cleanup: cannot create " + dir.string() + ": " + ec.message(), debuglog::Level::WARNING);
    return std::nullopt;
  }
  ::chmod(dir.c_str(), SESSIONS_DIR_MODE);
  fs::path target = dir / (path.filename().string() + "." + std::to_string(static_cast<long long>(now_seconds())));
  for (int n = 1; fs::exists(fs::symlink_status(target, ec)); ++n)
    target = dir / (path.filename().string() + "." + std::to_string(static_cast<long long>(now_seconds())) + "-" +
                    std::to_string(n));
  fs::rename(path, target, ec);
  if (ec) {
    log("session_cleanup: cannot move " + path.string() + ": " + ec.message(), debuglog::Level::WARNING);
    return std::nullopt;
  }
  ::utimensat(AT_FDCWD, target.c_str(), nullptr, 0);
  return target;
}

// Files that have been in the broken folder for longer than their time.
void prune_broken() {
  std::error_code ec;
  const auto limit = fs::file_time_type::clock::now() -
                     std::chrono::duration_cast<fs::file_time_type::duration>(
                         std::chrono::duration<double>(BROKEN_KEEP_SECONDS));
  for (fs::directory_iterator it(get_broken_sessions_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_regular_file(e) && it->last_write_time(e) < limit && !e) fs::remove(it->path(), e);
  }
}

}  // namespace

int cleanup_invalid(std::string_view keep_id, CleanupReport* report) {
  int deleted = 0;
  simdjson::dom::parser parser;
  prune_broken();
  for (const fs::path& path : session_files(get_sessions_dir())) {
    const bool keep_anyway = !keep_id.empty() && path.stem().string() == keep_id;
    bool keep = false, readable = false;
    try {
      element root = json_io::parse_file(parser, path);
      // The checks of a load, except that members this build does not know
      // are left to the build that wrote them.
      session_from_element(root, true);
      readable = true;
      keep = worth_keeping(root);
    } catch (...) {
      log_exception("session_cleanup:" + path.filename().string());
    }
    if (!readable) {
      std::error_code ec;
      std::string text;
      if (fs::file_size(path, ec) < (size_t{1} << 31) && !ec) {
        try {
          std::ifstream in(path, std::ios::binary);
          text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (...) {
          text.clear();
        }
      }
      std::optional<fs::path> moved = move_to_broken(path);
      if (!moved) continue;  // left where it is: never deleted
      if (report) report->moved.push_back(*moved);
      std::optional<Session> recovered = recover_session_text(text);
      text = std::string();
      if (recovered && is_valid_session_id(path.stem().string())) {
        recovered->id = path.stem().string();
        try {
          write_session(*recovered);
          if (report) report->recovered.push_back({recovered->id, recovered->name, recovered->messages.size()});
        } catch (...) {
          log_exception("session_recover:" + recovered->id);
        }
      }
      continue;
    }
    if (keep || keep_anyway) continue;
    std::error_code ec;
    if (fs::remove(path, ec) && !ec) ++deleted;
  }
  return deleted;
}

std::string set_session_title(const std::string& session_id, const std::string& title) {
  std::optional<Session> session = load(session_id);
  if (!session) return "Error: session not found: " + session_id;
  session->name = titled_session_name(*session, title);
  try {
    save(*session);
  } catch (const std::exception& e) {
    return std::string("Error saving session title: ") + e.what();
  }
  return "Title updated to: " + session->name;
}

}  // namespace zelkor::store

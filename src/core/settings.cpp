#include "core/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "build_config.h"
#include "core/atomic_file.h"
#include "core/debuglog.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "text/lines.h"

namespace zelkor {
namespace {

using Json = nlohmann::ordered_json;

// Sets which keys are written, and in what order, since the ordered JSON object keeps insertion
// order.
constexpr const char* kFields[] = {"theme", "model", "provider_url", "provider_api_key"};

std::string* field_ptr(Settings& s, std::string_view name) {
  if (name == "theme") return &s.theme;
  if (name == "model") return &s.model;
  if (name == "provider_url") return &s.provider_url;
  if (name == "provider_api_key") return &s.provider_api_key;
  if (name == "approval") return &s.approval;
  return nullptr;
}

std::string default_of(std::string_view name) {
  if (name == "theme") return DEFAULT_THEME;
  if (name == "model") return DEFAULT_MODEL;
  if (name == "provider_url") return DEFAULT_PROVIDER_URL();
  if (name == "provider_api_key") return DEFAULT_PROVIDER_KEY();
  if (name == "approval") return "auto";
  return {};
}

// A settings file that cannot be used is about to be replaced by the
// defaults. It may hold the user's endpoint and key, so it is first moved
// aside (config.json.broken, or with a time stamp when that name is taken)
// and the user is told where it went.
// A JSON reading failure told without the text it read: the error's number
// and, for a syntax error, the byte where it was found.
std::runtime_error unquoted_json_failure(const Json::exception& e) {
  std::string what = "config.json is not valid JSON (error " + std::to_string(e.id);
  if (const auto* parse = dynamic_cast<const Json::parse_error*>(&e)) what += " at byte " + std::to_string(parse->byte);
  return std::runtime_error(what + ")");
}

// "a number", "an array": how a message names the type a value has.
std::string a_type_name(const Json& value) {
  std::string name = value.type_name();
  bool vowel = !name.empty() && std::string_view("aeiou").find(name[0]) != std::string_view::npos;
  return (vowel ? "an " : "a ") + name;
}

// A settings file that cannot be used is about to be replaced by the
// defaults. It may hold the user's endpoint and key, so it is first moved
// aside (config.json.broken, or with a time stamp when that name is taken)
// and the user is told where it went.
void keep_broken_file(const std::filesystem::path& file, const std::string& why) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path kept = file;
  kept += ".broken";
  if (fs::exists(kept, ec)) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    fs::path base = kept;
    base += std::string("-") + stamp;
    kept = base;
    // Taken names are stepped over: first ".broken", then that name with the time stamp, then the
    // stamped name with "-2", "-3" and so on, so an earlier kept file is not overwritten.
    for (int n = 2; fs::exists(kept, ec); ++n) {
      kept = base;
      kept += "-" + std::to_string(n);
    }
  }
  // A failed rename is logged and printed but not thrown, so load can still go on to the defaults.
  fs::rename(file, kept, ec);
  if (ec) {
    log("[settings_keep_broken] cannot rename " + file.string() + ": " + ec.message(), debuglog::Level::ERROR);
    std::fprintf(stderr, "zelkor: %s is not usable (%s) and could not be kept (%s); using the default settings\n",
                 file.c_str(), why.c_str(), ec.message().c_str());
    return;
  }
  std::fprintf(stderr, "zelkor: %s is not usable (%s); kept it as %s and started with the default settings\n",
               file.c_str(), why.c_str(), kept.c_str());
}

}  // namespace

const std::string& DEFAULT_PROVIDER_URL() {
  // Built on the first call, so the value is ready even when other static objects ask for it
  // during start-up, and the returned reference stays valid.
  static const std::string url = build::DEFAULT_PROVIDER_URL;
  return url;
}

const std::string& DEFAULT_PROVIDER_KEY() {
  static const std::string key = build::DEFAULT_PROVIDER_KEY;
  return key;
}

std::string Settings::effective(std::string_view field) const {
  // The const_cast only lets field_ptr serve both uses; nothing is written through the pointer
  // here.
  auto* p = field_ptr(const_cast<Settings&>(*this), field);
  if (p && !p->empty()) return *p;
  return default_of(field);
}

bool Settings::uses_default_provider() const {
  std::string url(text::strip(provider_url));
  // The comparison is needed besides the empty test because a saved file holds the default address
  // in full, and loading it fills the field.
  return url.empty() || url == DEFAULT_PROVIDER_URL();
}

void Settings::set_provider(std::string_view url, std::string_view api_key) {
  // The user has chosen: the stored values give way, whatever they held.
  std::erase_if(_kept, [](const std::string& f) { return f == "provider_url" || f == "provider_api_key"; });
  std::erase_if(problems,
                [](const SettingsProblem& p) { return p.key == "provider_url" || p.key == "provider_api_key"; });
  std::string u(text::strip(url));
  std::string k(text::strip(api_key));
  if (u.empty() || u == DEFAULT_PROVIDER_URL()) {
    provider_url.clear();
    provider_api_key.clear();
  } else {
    provider_url = u;
    provider_api_key = k;
  }
  save();
}

std::string Settings::to_file_text() const {
  // The document as read gives the members this struct does not hold (and
  // the wrong-typed values kept as they were); the four settings go where the
  // first of them stood, in their own order, or first in a file without any.
  Json doc = Json::object();
  if (!_document.empty()) {
    try {
      doc = Json::parse(_document);
    } catch (...) {
      log_exception("settings_document");
    }
    if (!doc.is_object()) doc = Json::object();
  }
  auto is_field = [](std::string_view key) {
    return std::find(std::begin(kFields), std::end(kFields), key) != std::end(kFields);
  };
  bool any_field = false;
  for (auto it = doc.begin(); it != doc.end() && !any_field; ++it) any_field = is_field(it.key());
  Json obj = Json::object();
  bool placed = false;
  auto place_fields = [&] {
    placed = true;
    for (const char* f : kFields) {
      bool kept = std::find(_kept.begin(), _kept.end(), f) != _kept.end();
      const std::string* value = field_ptr(const_cast<Settings&>(*this), f);
      auto stored = doc.find(f);
      if (kept && value->empty() && stored != doc.end())
        obj[f] = *stored;
      else
        obj[f] = effective(f);
    }
  };
  if (!any_field) place_fields();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (is_field(it.key())) {
      if (!placed) place_fields();
      continue;
    }
    obj[it.key()] = it.value();
  }
  // The approval mode is written where the file had it, or last, and only
  // once chosen: files of users who never switched it keep their bytes.
  if (!approval.empty()) obj["approval"] = approval;
  return json_text::dump_file(obj);
}

std::optional<std::string> Settings::raw_member(std::string_view key) const {
  if (_document.empty()) return std::nullopt;
  try {
    Json doc = Json::parse(_document);
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    return it->dump();
  } catch (...) {
    log_exception("settings_document");
    return std::nullopt;
  }
}

void Settings::save() const {
  auto file = paths::config_file();
  paths::create_data_dir();
  // The text holds the provider key, so mode 0600 limits the file to its owner. The directory is
  // created first because the write needs it.
  write_file_atomic(file, to_file_text(), 0600);
}

Settings Settings::load() {
  auto file = paths::config_file();
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    try {
      std::ifstream in(file, std::ios::binary);
      if (!in) throw std::runtime_error(std::string("cannot read it: ") + std::strerror(errno));
      std::stringstream ss;
      ss << in.rdbuf();
      Json data = Json::parse(ss.str());
      if (!data.is_object()) throw std::runtime_error("it does not hold a JSON object");
      Settings s;
      s._document = data.dump();
      // Members the program does not know (other features' settings such as
      // "mcp_servers", or a newer version's) stay in the file untouched.
      for (const char* f : kFields) {
        auto it = data.find(f);
        if (it == data.end() || it->is_null()) continue;  // null: not set
        if (it->is_string()) {
          *field_ptr(s, f) = it->get<std::string>();
          continue;
        }
        s.problems.push_back({f, file.string() + ": \"" + f + "\" must be a string, not " + a_type_name(*it)});
        s._kept.push_back(f);
      }
      if (auto it = data.find("approval"); it != data.end() && !it->is_null()) {
        if (it->is_string() && (*it == "auto" || *it == "ask"))
          s.approval = it->get<std::string>();
        else
          s.problems.push_back({"approval", file.string() + ": \"approval\" must be \"auto\" or \"ask\", not " +
                                                (it->is_string() ? "\"" + it->get<std::string>() + "\""
                                                                 : a_type_name(*it))});
      }
      // A key without its endpoint is not sent anywhere: the built-in
      // gateway gets its own public key.
      if (std::find(s._kept.begin(), s._kept.end(), "provider_url") != s._kept.end() &&
          !s.provider_api_key.empty()) {
        s.provider_api_key.clear();
        s._kept.push_back("provider_api_key");
      }
      return s;
    } catch (const std::system_error&) {
      throw;  // the repair save failed: the data directory cannot be written
    } catch (const Json::exception& e) {
      // The parser's message quotes the bytes it last read, which may be
      // part of the key: neither the user nor the log sees it, only the
      // kind of error and where it is.
      log_exception("settings_load", std::make_exception_ptr(unquoted_json_failure(e)));
      keep_broken_file(file, "not valid JSON");
    } catch (const std::exception& e) {
      log_exception("settings_load");
      keep_broken_file(file, e.what());
    }
  }
  Settings s;
  s.save();
  return s;
}

}  // namespace zelkor

#include "core/settings.h"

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

constexpr const char* kFields[] = {"theme", "model", "provider_url", "provider_api_key"};

std::string* field_ptr(Settings& s, std::string_view name) {
  if (name == "theme") return &s.theme;
  if (name == "model") return &s.model;
  if (name == "provider_url") return &s.provider_url;
  if (name == "provider_api_key") return &s.provider_api_key;
  return nullptr;
}

std::string default_of(std::string_view name) {
  if (name == "theme") return DEFAULT_THEME;
  if (name == "model") return DEFAULT_MODEL;
  if (name == "provider_url") return DEFAULT_PROVIDER_URL();
  if (name == "provider_api_key") return DEFAULT_PROVIDER_KEY();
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
    for (int n = 2; fs::exists(kept, ec); ++n) {
      kept = base;
      kept += "-" + std::to_string(n);
    }
  }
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
  static const std::string url = build::DEFAULT_PROVIDER_URL;
  return url;
}

const std::string& DEFAULT_PROVIDER_KEY() {
  static const std::string key = build::DEFAULT_PROVIDER_KEY;
  return key;
}

std::string Settings::effective(std::string_view field) const {
  auto* p = field_ptr(const_cast<Settings&>(*this), field);
  if (p && !p->empty()) return *p;
  return default_of(field);
}

bool Settings::uses_default_provider() const {
  std::string url(text::strip(provider_url));
  return url.empty() || url == DEFAULT_PROVIDER_URL();
}

void Settings::set_provider(std::string_view url, std::string_view api_key) {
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
  Json obj = Json::object();
  for (const char* f : kFields) obj[f] = effective(f);
  return json_text::dump_file(obj);
}

void Settings::save() const {
  auto file = paths::config_file();
  paths::create_data_dir();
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
      bool stale = false;
      for (auto it = data.begin(); it != data.end(); ++it) {
        std::string* p = field_ptr(s, it.key());
        if (!p) {
          stale = true;
          continue;
        }
        if (it.value().is_string()) *p = it.value().get<std::string>();
      }
      if (stale) s.save();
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

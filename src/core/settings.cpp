#include "core/settings.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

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
  std::filesystem::create_directories(file.parent_path());
  write_file_atomic(file, to_file_text(), 0600);
}

Settings Settings::load() {
  auto file = paths::config_file();
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    try {
      std::ifstream in(file, std::ios::binary);
      if (!in) throw std::runtime_error("cannot open " + file.string());
      std::stringstream ss;
      ss << in.rdbuf();
      Json data = Json::parse(ss.str());
      if (!data.is_object()) throw std::runtime_error("settings file does not hold a JSON object");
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
    } catch (...) {
      log_exception("settings_load");
    }
  }
  Settings s;
  s.save();
  return s;
}

}  // namespace zelkor

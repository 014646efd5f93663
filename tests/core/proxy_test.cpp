/*
 * Pins down how the HTTP client chooses its proxy from the environment. Each case builds a
 * ProxyEnv first, then calls the lookup while that object is alive, since the variables belong to
 * the whole process and go back when it is destroyed. The cases cover which proxy variable wins,
 * how the exclusion list is split, and how a host is matched against it.
 */
#include "core/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

using namespace zelkor::http;

namespace {

/// Sets the proxy variables of one case and puts the old values back.
class ProxyEnv {
 public:
  // Clears all eight spellings before setting the given ones, so a proxy configured on the machine
  // cannot change a result.
  explicit ProxyEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy"}) {
      const char* old = std::getenv(name);
      // nullopt marks a variable that was unset, which the destructor must tell apart from one set
      // to an empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : values) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ProxyEnv() {
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

TEST(ProxyEnvironment, FirstNonEmptyProxy) {
  {
    // The empty HTTPS_PROXY is passed over, and http_proxy wins over ALL_PROXY.
    ProxyEnv env({{"HTTPS_PROXY", ""}, {"http_proxy", "http://p:3128"}, {"ALL_PROXY", "http://all"}});
    EXPECT_EQ(get_proxy(), "http://p:3128");
  }
  {
    ProxyEnv env({});
    EXPECT_EQ(get_proxy(), std::nullopt);
  }
}

TEST(ProxyEnvironment, NoProxyEntries) {
  {
    // An empty NO_PROXY gives way to no_proxy. Spaces are trimmed and blank entries dropped,
    // leaving two.
    ProxyEnv env({{"NO_PROXY", ""}, {"no_proxy", " a.com , ,.b.org,"}});
    EXPECT_EQ(get_no_proxy(), (std::vector<std::string>{"a.com", ".b.org"}));
  }
  struct Case {
    const char* no_proxy;  // nullptr: unset
    const char* host;
    bool uses_proxy;
  } cases[] = {
      {".example.org", "example.org", false},   {".example.org", "a.example.org", false},
      {".example.org", "badexample.org", true}, {"example.org", "example.org", false},
      {"example.org", "A.Example.ORG", false},  {"example.org", "badexample.org", true},
      {"*", "anything.net", false},             {nullptr, "example.org", true},
      {"localhost:8080", "localhost", true},    {"localhost:8080", "localhost:8080", false},
      {"other.com, .Example.Org", "x.example.org", false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> values;
    if (c.no_proxy) values["NO_PROXY"] = c.no_proxy;
    ProxyEnv env(values);
    EXPECT_EQ(host_uses_proxy(c.host), c.uses_proxy) << (c.no_proxy ? c.no_proxy : "(unset)") << " / " << c.host;
  }
}

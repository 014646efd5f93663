#pragma once
// Driving a headless application in tests.
#include <cstdlib>
#include <functional>
#include <string>

#include "support/fake_server.h"
#include "tui/app.h"

namespace zelkor::testing {

/// Runs `app`'s loop in steps of 10 ms until `done` holds, for at most
/// `seconds`; whether it came to hold.
inline bool run_until(tui::App& app, const std::function<bool()>& done, double seconds = 10) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (done()) return true;
    app.run_for(0.01);
  }
  return done();
}

/// Points an application started by a test at its own data folder and at
/// `server` for the catalog (every unscripted path answers 404); the update
/// check is refused.
inline void use_test_services(const std::string& data_dir, FakeServer& server) {
  setenv("ZELKOR_DATA_DIR", data_dir.c_str(), 1);
  setenv("ZELKOR_CATALOG_URL", server.url("/catalog").c_str(), 1);
  setenv("ZELKOR_VERSION_URL", "http://127.0.0.1:9/version.txt", 1);
  server.set_default(status_reply(404, "{}"));
}

}  // namespace zelkor::testing

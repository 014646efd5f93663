#pragma once
// Driving a headless application in tests.
#include <functional>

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

}  // namespace zelkor::testing

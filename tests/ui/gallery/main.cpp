// Runs one scene of the application's widget gallery (see scenes.h).
#include <cstdio>
#include <string_view>
#include <vector>

#include "scenes.h"

namespace zelkor::ui_gallery {
namespace {

// Collects the scenes that static SceneRegistration objects add before main runs, then starts the
// one named by the first argument. The vector is a function-local static, built on first use, so a
// registration in another file finds it ready whatever the order of static initialization.
std::vector<Scene>& registry() {
  static std::vector<Scene> scenes;
  return scenes;
}

}  // namespace

SceneRegistration::SceneRegistration(Scene scene) { registry().push_back(scene); }

}  // namespace zelkor::ui_gallery

int main(int argc, char** argv) {
  using zelkor::ui_gallery::registry;
  if (argc >= 2) {
    for (const auto& scene : registry()) {
      // Shifting argv by one makes the scene's name its argv[0].
      if (scene.name == argv[1]) return scene.run(argc - 1, argv + 1);
    }
    std::fprintf(stderr, "unknown scene: %s\n\n", argv[1]);
  }
  std::fprintf(stderr, "usage: zelkor_ui_gallery SCENE [ARGS...]\n\nscenes:\n");
  for (const auto& scene : registry()) {
    std::fprintf(stderr, "  %-14.*s %.*s\n", static_cast<int>(scene.name.size()), scene.name.data(),
                 static_cast<int>(scene.summary.size()), scene.summary.data());
  }
  return 2;
}

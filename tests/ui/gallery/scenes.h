// The application's widgets shown on their own, for trying them by hand and for
// the end-to-end tests that drive the gallery in tmux. Each scene is a small
// program of its own; `zelkor_ui_gallery SCENE [ARGS...]` runs one.
#pragma once

#include <string_view>

namespace zelkor::ui_gallery {

struct Scene {
  std::string_view name;
  std::string_view summary;
  int (*run)(int argc, char** argv);  // argv[0] is the scene's name
};

// Scenes register themselves from their own files, so each file can be added
// or changed without touching the others.
struct SceneRegistration {
  explicit SceneRegistration(Scene scene);
};

}  // namespace zelkor::ui_gallery

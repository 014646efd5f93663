#include "ui/transcript/look.h"

namespace zelkor::ui {

TranscriptLook TranscriptLook::detected() {
  // Read once, as the transcript is first shown: the terminal's answers never
  // change while the process runs.
  static const TranscriptLook look{&get_chars(), &*COLORS, supports_unicode()};
  return look;
}

TranscriptLook TranscriptLook::for_depth(ColorDepth depth) {
  return TranscriptLook{&chars_for_depth(depth), &palette_for_depth(depth), static_cast<int>(depth) >= 2};
}

const std::string& TranscriptLook::spinner_frame(long ticks) const {
  static const std::string none;
  const auto& frames = chars->spinner_frames;
  if (frames.empty()) return none;
  auto n = static_cast<long>(frames.size());
  return frames[static_cast<size_t>(((ticks % n) + n) % n)];
}

}  // namespace zelkor::ui

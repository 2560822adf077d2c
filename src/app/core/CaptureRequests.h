// What scripts ask of the picture: a screenshot file, a screen capture read back into the
// context, and a scene capture for the samplers. The frame's render and present serve them. Main
// thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qs {

struct CaptureRequests {
  std::string screenshot_path;
  bool capture_screen_requested = false;
  std::vector<uint8_t> screen_pixels;  // RGB, rows bottom-up
  int screen_size[2] = {0, 0};
  bool capture_scene_requested = false;
};

}  // namespace qs

// Key taps for the immediate-mode UI. The GLFW back end of the Dear ImGui build here (1.86) takes a
// key's state from its events alone, so a key pressed and released between two polls never reaches
// the menus, while the window counts it down for that one frame. UiKeyTaps shows such a tap to the
// UI for that frame and lets it go at the next.
//
// Use: every frame after the back end's NewFrame and before ImGui::NewFrame, Show(window, io).
#pragma once

struct ImGuiIO;

namespace qs {

class Window;

class UiKeyTaps {
 public:
  void Show(const Window& window, ImGuiIO& io);

 private:
  static constexpr int kKeys = 512;
  bool m_shown[kKeys] = {};  // held down by Show in the previous frame
};

}  // namespace qs

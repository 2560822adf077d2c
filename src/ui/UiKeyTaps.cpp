#include "ui/UiKeyTaps.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include "app/core/Window.h"

namespace qs {

static_assert(Window::kKeyCount == 512 && IM_ARRAYSIZE(ImGuiIO::KeysDown) == 512);

void UiKeyTaps::Show(const Window& window, ImGuiIO& io) {
  for (int k = GLFW_KEY_SPACE; k <= GLFW_KEY_LAST; ++k) {
    if (m_shown[k]) {
      // The back end's own state again: down only when a press came after the tap.
      io.KeysDown[k] = window.handle != nullptr && glfwGetKey(window.handle, k) == GLFW_PRESS;
      m_shown[k] = false;
    }
    // Down for the window but not for the UI: a tap. Injected keys are the script's, not the UI's.
    if (window.keys[k] && !window.injected_keys[k] && !io.KeysDown[k]) {
      io.KeysDown[k] = true;
      m_shown[k] = true;
    }
  }
}

}  // namespace qs

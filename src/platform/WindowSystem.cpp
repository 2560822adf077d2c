// The X11 side of SyncWindowSystem. libX11 comes in through GLFW; XSync is looked up at run time
// so the program doesn't link the library itself.
#include "platform/WindowSystem.h"

#include <dlfcn.h>

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace qs::platform {

void SyncWindowSystem() {
  using XSyncFunction = int (*)(Display*, Bool);
  static const auto sync = reinterpret_cast<XSyncFunction>(dlsym(RTLD_DEFAULT, "XSync"));
  if (!sync) return;
  Display* display = glfwGetX11Display();
  if (display) sync(display, False);
}

}  // namespace qs::platform

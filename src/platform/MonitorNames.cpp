// The X11 side of the monitor names: GLFW hands out each monitor's RandR output id.
#include "platform/MonitorNames.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <algorithm>
#include <numeric>

namespace qs::platform {

// Sorts list positions by output id, then writes each rank's name back to the monitor's original
// position. Ids {70, 65, 68} give the order {1, 2, 0}, so the names end in 3, 1, 2. The sort is
// stable because monitors without an id all compare equal and must keep their list order.
std::vector<std::string> MonitorAdapterNames(GLFWmonitor* const* monitors, int count) {
  std::vector<std::string> names;
  if (monitors == nullptr || count <= 0) return names;
  std::vector<unsigned long> ids(count);
  for (int i = 0; i < count; ++i) ids[i] = static_cast<unsigned long>(glfwGetX11Monitor(monitors[i]));
  std::vector<int> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return ids[a] < ids[b]; });
  names.resize(count);
  for (int rank = 0; rank < count; ++rank) names[order[rank]] = "\\\\.\\DISPLAY" + std::to_string(rank + 1);
  return names;
}

}  // namespace qs::platform

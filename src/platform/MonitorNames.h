// Windows adapter names ("\\.\DISPLAY1", ...) for GLFW's monitors, so "--monitor N" picks the same
// kind of thing on Linux: the N-th output of the X server. GLFW lists the primary monitor first;
// the adapter number instead follows the server's own output order (RandR output ids, ascending),
// which doesn't change when the primary does, just as Windows numbers adapters apart from the primary.
#pragma once

#include <string>
#include <vector>

struct GLFWmonitor;

namespace qs::platform {

// One name per monitor, in the order given: "\\.\DISPLAY" followed by the monitor's 1-based rank
// among them by RandR output id. Monitors without an id (no RandR) keep their list order.
std::vector<std::string> MonitorAdapterNames(GLFWmonitor* const* monitors, int count);

}  // namespace qs::platform

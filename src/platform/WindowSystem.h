// Waiting for the window system. A Vulkan driver that shares the window's X connection may send
// it requests (SwiftShader attaches its swapchain images' shared memory) without waiting for the
// answer; a swapchain destroyed before the server handled them turns them into errors that end
// the process at the next reply. Main thread.
#pragma once

namespace qs::platform {

// Returns once the window system has handled every request sent so far on the windows'
// connection (X11: XSync); nothing without a GLFW window system or on other platforms.
void SyncWindowSystem();

}  // namespace qs::platform

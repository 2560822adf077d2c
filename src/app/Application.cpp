// The application object: construction, the start-up failure and the frame-rate cap.
// Run (start-up and shut-down) is in ApplicationRun.cpp, the level start and reload in
// ApplicationLevel.cpp, the frame in ApplicationFrame.cpp, presenting in ApplicationPresent.cpp, the
// settings file in ApplicationSettings.cpp, the immediate-mode UI in ApplicationUi.cpp.
#include "app/Application.h"

#include "app/EngineImportHooks.h"
#include "app/core/Log.h"

#include <GLFW/glfw3.h>
#include <cstdlib>
#include <thread>

namespace qs {

Application::Application()
    : frame_limiter([] { return glfwGetTime(); },
                    [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); },
                    [] { std::this_thread::yield(); }) {
  scene.import_hooks = EngineImportHooks();
}

Application::~Application() = default;

int Application::FailStart(const std::string& message) {
  // The box shows the errors that led here; the message itself follows them in the log.
  if (!test_run) ShowFatalError(message);
  Log("error", "%s", message.c_str());
  if (!using_vulkan) gl_renderer.Shutdown();  // its objects go while the context is still there
  window.Destroy();
  return 1;
}

double Application::LimitFrameRate(float fps) { return frame_limiter.Limit(fps); }

}  // namespace qs

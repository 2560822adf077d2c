// The one application object of a run: owns every subsystem, starts them, runs the frame loop and
// shuts them down. main builds it, calls Run and destroys it.
#pragma once

#include "app/AppOptions.h"

namespace qs {

class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the game with the options; 0 after a normal end, 1 after a start-up failure.
  int Run(const AppOptions& options);

 private:
  AppOptions m_options;
};

}  // namespace qs

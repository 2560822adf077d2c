// A compute system with one of its queues and the 15 hair stages loaded on it: what a hair needs to
// run its simulation on that system.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "physics/ComputeSystem.h"
#include "physics/HairStages.h"

namespace qs {

struct HairComputeSet {
  std::shared_ptr<compute::System> system;
  std::shared_ptr<compute::Queue> queue;
  std::array<std::shared_ptr<compute::Shader>, 15> shaders;  // in the order of hair::Stages()

  // Loads every stage on the system; false with error set (the first stage that failed) when one
  // can't be loaded, the set then holding no shaders.
  bool LoadShaders(std::string& error);
  // The loaded stage of that name (one of hair::Stages()).
  const compute::Shader& Stage(const char* name) const;
  bool Ready() const { return system && queue && shaders[0]; }
  void Release() {
    shaders = {};
    queue.reset();
    system.reset();
  }
};

}  // namespace qs

// The CPU back end of the compute interface: buffers in memory, shaders are the hair stages' C++
// functions looked up by name, and a queue runs its recorded work when it is executed (Wait then
// has nothing left to wait for).
//
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "physics/ComputeSystem.h"

namespace qs::compute {

// A CPU compute system; never fails to make one.
std::shared_ptr<System> CreateCpuSystem();

}  // namespace qs::compute

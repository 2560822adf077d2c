// Small pure helpers of the OpenGL frame and its post chain. Any thread.
#pragma once

#include <glm/vec3.hpp>

namespace qs {

// The linear RGB colour of a black body at that temperature (clamped to 1000..40000 K), each
// channel in 0.001^2.2..1; 6600 K is white.
glm::vec3 KelvinToRgb(float kelvin);

}  // namespace qs

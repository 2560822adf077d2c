// The grading's white balance: per-channel gains for a colour temperature and a green-magenta
// tint. Pure; any thread.
#pragma once

#include <glm/vec3.hpp>

namespace qs {

// RGB multipliers of a black body at kelvin against one at 6500 K (below 6500 warmer, above
// cooler), the green channel scaled by 1 - tint x 0.002 (tint clamped to +-100), normalised to unit
// luminance (weights 0.2126, 0.7152, 0.0722). 6500 K and tint 0 give (1, 1, 1). Kelvin is clamped to
// 1000..40000.
glm::vec3 WhiteBalanceGains(float kelvin, float tint);

}  // namespace qs

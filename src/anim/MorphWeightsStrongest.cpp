// Choosing the morph targets worth drawing and tracing: the eight of largest weight.
#include "anim/AnimComponents.h"

#include <cmath>

namespace qs {

// Fills index and weight up to the returned count, in no order of size. Once all eight slots are
// taken, a target must beat the weakest in magnitude, so ties keep the earlier one.
int MorphWeights::Strongest(int targetCount, int index[8], float weight[8]) const {
  int n = 0;
  for (int i = 0; i < targetCount && i < static_cast<int>(weights.size()); ++i) {
    float w = weights[i];
    // NaN marks a target without an override.
    if (i < static_cast<int>(overrides.size()) && !std::isnan(overrides[i])) w = overrides[i];
    // The negated test drops NaN weights as well.
    if (!(std::fabs(w) >= 1e-4f)) continue;
    if (n < 8) {
      index[n] = i;
      weight[n] = w;
      ++n;
      continue;
    }
    int weakest = 0;
    for (int slot = 1; slot < 8; ++slot)
      if (std::fabs(weight[slot]) < std::fabs(weight[weakest])) weakest = slot;
    if (std::fabs(w) > std::fabs(weight[weakest])) {
      index[weakest] = i;
      weight[weakest] = w;
    }
  }
  return n;
}

}  // namespace qs

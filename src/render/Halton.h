// The Halton low-discrepancy sequence that places TAA's sub-pixel jitter. Pure; any thread.
#pragma once

#include <cstdint>

namespace qs {

// The radical inverse of index in the base (index 1 of base 2 is 0.5); 0 for index 0 or a base below 2.
inline float Halton(uint32_t index, uint32_t base) {
  if (base < 2) return 0.0f;
  float result = 0.0f;
  float fraction = 1.0f;
  while (index > 0) {
    fraction /= static_cast<float>(base);
    result += fraction * static_cast<float>(index % base);
    index /= base;
  }
  return result;
}

}  // namespace qs

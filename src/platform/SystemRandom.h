// The operating system's non-deterministic random source (the Linux form of BCryptGenRandom): the
// seed of every level start, so a recording's seeds can't be foreseen and a replay restores them.
#pragma once

#include <cstdint>

namespace qs::platform {

// 32 random bits from getrandom; should that fail, from std::random_device. Any thread.
uint32_t SystemRandom32();

}  // namespace qs::platform

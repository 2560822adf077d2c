// The largest single operator new request of this test program since the last reset.
#pragma once

#include <cstddef>

#if !defined(__SANITIZE_ADDRESS__)
#define QS_PROBE_ALLOCATIONS 1
#else
#define QS_PROBE_ALLOCATIONS 0
#endif

namespace qs::test {

void ResetLargestAllocation();
size_t LargestAllocation();
// False in the sanitizer build, where nothing is probed.
bool AllocationProbeActive();

}  // namespace qs::test

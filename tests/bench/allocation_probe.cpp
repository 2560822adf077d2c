// Replaces operator new in this test program to remember the largest single request, so a test can
// show that a hostile count never turns into a large allocation. Left out under AddressSanitizer,
// which owns the allocator there.
#include "allocation_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> g_largest{0};
}

namespace qs::test {

void ResetLargestAllocation() { g_largest = 0; }
size_t LargestAllocation() { return g_largest; }
bool AllocationProbeActive() { return QS_PROBE_ALLOCATIONS != 0; }

}  // namespace qs::test

#if QS_PROBE_ALLOCATIONS
void* operator new(size_t n) {
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif

// One set of call bookkeeping for the run: a failure, once recorded, stays for the run.
#include "physics/VulkanComputeCalls.h"

#include <atomic>
#include <cstdio>

#include "app/core/Log.h"

namespace qs::hair::vulkan {

namespace {

// Keeps the run's first failure for FailureText and tallies descriptor sets and early command
// buffer restarts, logging only at new peaks or powers of ten. Sets add up through
// CountDescriptorSets until NoteDescriptorPoolReset compares the total with the largest so far and
// clears it.
std::atomic<bool> g_failed{false};
char g_failureText[64] = {};
uint32_t g_setsSinceReset = 0;
uint32_t g_largestSets = 0;
uint32_t g_begunWhileRunning = 0;

}  // namespace

void Fail(const char* call, VkResult result) {
  bool expected = false;
  // The exchange succeeds for one caller only, so the text is written once.
  if (!g_failed.compare_exchange_strong(expected, true)) return;
  std::snprintf(g_failureText, sizeof g_failureText, "%s: %d", call, static_cast<int>(result));
  Log("error", "GPU hair: %s failed (%d)", call, static_cast<int>(result));
}

VkResult Check(const char* call, VkResult result) {
  if (result < 0) Fail(call, result);
  return result;
}

const char* FailureText() { return g_failed.load() ? g_failureText : nullptr; }

void CountDescriptorSets(uint32_t sets) { g_setsSinceReset += sets; }

void NoteDescriptorPoolReset() {
  if (g_setsSinceReset > g_largestSets) {
    g_largestSets = g_setsSinceReset;
    // Half the pool is 1024 sets: a first peak of 1025 warns, a repeat of 1025 doesn't, 1026 does.
    if (g_setsSinceReset > kPoolSets / 2)
      Log("warn ", "GPU hair: %u descriptor sets in one submission (our pool here holds %u)", g_setsSinceReset,
          kPoolSets);
  }
  g_setsSinceReset = 0;
}

uint32_t NoteBegunWhileRunning() {
  const uint32_t n = ++g_begunWhileRunning;
  // The upper bound ends the loop when mark * 10 wraps past 32 bits, from 1000000000 to
  // 1410065408.
  for (uint32_t mark = 1; mark <= n && mark <= 1000000000u; mark *= 10) {
    if (n == mark) {
      Log("warn ", "GPU hair: a command buffer was begun again while still running (%u times); waiting for it first", n);
      break;
    }
  }
  return n;
}

}  // namespace qs::hair::vulkan

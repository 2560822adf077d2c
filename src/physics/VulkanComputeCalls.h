// The hair compute's bookkeeping around its own Vulkan calls, one set for the whole run: the first
// failing call recorded (and logged) once, descriptor sets counted per pool reset, command buffers
// begun while their last submission still ran. The failure flag is the only state other threads
// may read (FailureText); everything else belongs to the main thread.
#pragma once

#include <volk.h>

#include <cstdint>

namespace qs::hair::vulkan {

// Descriptor pools hold this many times the sets (and descriptors) of one queue's pool of 256.
constexpr uint32_t kPoolScale = 8;
constexpr uint32_t kPoolSets = 256 * kPoolScale;

// The result passed through; a negative one is the run's failure when none was recorded yet
// ("<call>: <result>", logged as "GPU hair: %s failed (%d)"). Later failures are neither logged
// nor recorded.
VkResult Check(const char* call, VkResult result);
// The same for a result that is a failure here though not negative (a fence wait that timed out).
void Fail(const char* call, VkResult result);
// The first failure's text, or null while there is none. Any thread.
const char* FailureText();

// Sets allocated from a queue's pools since their last reset.
void CountDescriptorSets(uint32_t sets);
// The pools are reset: a count above every earlier one, past half a pool, is warned about.
void NoteDescriptorPoolReset();

// A command buffer is about to be begun while its last submission hasn't finished: counted,
// warned about at the 1st, 10th, 100th ... time. Returns the count.
uint32_t NoteBegunWhileRunning();

}  // namespace qs::hair::vulkan

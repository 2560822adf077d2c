// A stand-in FidelityFX API library for the tests: it records each call with the fields that
// matter, answers as the test asks, and on present calls the frame-generation callback when
// generation is configured on, as the real library does when it generates a frame.
#include <cstdio>
#include <string>

#include "vk/FfxDescriptors.h"
#include "vendor/fake_control.h"

using namespace qs::vk;

namespace {

// Holds both the notes and the answers, so assigning a new FakeFfxRecord resets the two together.
// It doesn't touch g_frameGeneration, and it zeroes contextsAlive whether or not contexts still
// exist, so a test should destroy its contexts first.
FakeFfxRecord g_record;

// What an ffx::Context handle points to here. The kind is the type of the descriptor it was made
// from; the other fields stay off until ffxConfigure fills them.
struct FakeContext {
  uint64_t kind;
  ffx::FrameGenerationCallback callback = nullptr;
  void* callbackContext = nullptr;
  bool enabled = false;
};

// Present gets only a queue and a present info, so it finds the callback through this pointer. It
// doesn't own the context.
FakeContext* g_frameGeneration = nullptr;
// A made-up handle that is compared but never followed.
const VkSwapchainKHR kSwapchain = reinterpret_cast<VkSwapchainKHR>(uintptr_t(0x5c));

// The arguments are all unsigned long long, so formats must use %llu or %llx; ones the format
// doesn't name are ignored. Text past 255 characters is cut.
void Note(const char* format, unsigned long long a = 0, unsigned long long b = 0, unsigned long long c = 0,
          unsigned long long d = 0) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b, c, d);
  g_record.calls.emplace_back(text);
}

VKAPI_ATTR VkResult VKAPI_CALL GetImages(VkDevice, VkSwapchainKHR, uint32_t* count, VkImage* images) {
  Note("get images");
  // Only the count query writes anything. When images are asked for, the caller's array stays as
  // it was.
  if (!images) *count = 3;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL Acquire(VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore, VkFence fence, uint32_t* index) {
  // Notes whether a fence came, as 0 or 1, not its value.
  Note("acquire fence=%llu", fence != VK_NULL_HANDLE);
  *index = 0;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL Present(VkQueue, const VkPresentInfoKHR*) {
  Note("present");
  // Raised before the callback runs, so the first generated frame has the id 1.
  g_record.presents += 1;
  if (g_frameGeneration && g_frameGeneration->enabled && g_frameGeneration->callback) {
    ffx::DispatchFrameGeneration generate;
    generate.frameId = g_record.presents;
    // Runs inside the present, so its "generate" note comes right after "present". Only frameId is
    // set here; a reset seen in that note was put in by the callback.
    g_frameGeneration->callback(&generate, g_frameGeneration->callbackContext);
  }
  return VK_SUCCESS;
}

uint64_t LastPresentCount(VkSwapchainKHR swapchain) { return swapchain == kSwapchain ? g_record.presents : 0; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) FakeFfxRecord* fake_ffx_record() { return &g_record; }

__attribute__((visibility("default"))) ffx::ReturnCode ffxCreateContext(ffx::Context* context, ffx::Header* desc,
                                                                       const void*) {
  // The type of the first chained descriptor, or 0 without a chain; the notes show it as the
  // backend.
  uint64_t next = desc->next ? desc->next->type : 0;
  switch (desc->type) {
    case ffx::kCreateSwapchainVulkan: {
      auto* d = reinterpret_cast<ffx::CreateSwapchainVulkan*>(desc);
      Note("create swapchain old=%llu present=%llu acquire=%llu", d->createInfo.oldSwapchain != VK_NULL_HANDLE,
           d->presentQueue.queue != VK_NULL_HANDLE, d->imageAcquireQueue.queue != VK_NULL_HANDLE);
      // Each failure returns after the note but before a handle is written or contextsAlive is
      // raised, so a failed creation has nothing to destroy.
      if (g_record.swapchainResult != 0) return g_record.swapchainResult;
      *d->swapchain = kSwapchain;
      break;
    }
    case ffx::kCreateFrameGeneration: {
      auto* d = reinterpret_cast<ffx::CreateFrameGeneration*>(desc);
      Note("create frame generation %llux%llu format=%llu backend=%llu", d->displaySize.width, d->displaySize.height,
           d->backBufferFormat, next);
      if (g_record.frameGenerationResult != 0) return g_record.frameGenerationResult;
      break;
    }
    case ffx::kCreateUpscale: {
      auto* d = reinterpret_cast<ffx::CreateUpscale*>(desc);
      Note("create upscaler %llux%llu flags=0x%llx backend=%llu", d->maxUpscaleSize.width, d->maxUpscaleSize.height,
           d->flags, next);
      if (g_record.upscaleResult != 0) return g_record.upscaleResult;
      break;
    }
    default: Note("create unknown 0x%llx", desc->type); return 1;
  }
  // Freed by ffxDestroyContext; contextsAlive returns to 0 when each creation has had its
  // destruction.
  auto* made = new FakeContext{desc->type};
  if (desc->type == ffx::kCreateFrameGeneration) g_frameGeneration = made;
  *context = made;
  g_record.contextsAlive += 1;
  return 0;
}

__attribute__((visibility("default"))) ffx::ReturnCode ffxDestroyContext(ffx::Context* context, const void*) {
  auto* c = static_cast<FakeContext*>(*context);
  // The last choice can only be an upscaler, since ffxCreateContext makes no other kinds.
  Note(c->kind == ffx::kCreateSwapchainVulkan ? "destroy swapchain" : c->kind == ffx::kCreateFrameGeneration
                                                                          ? "destroy frame generation"
                                                                          : "destroy upscaler");
  // Cleared before the delete, or a later Present would follow a dangling pointer.
  if (c == g_frameGeneration) g_frameGeneration = nullptr;
  delete c;
  g_record.contextsAlive -= 1;
  return 0;
}

__attribute__((visibility("default"))) ffx::ReturnCode ffxConfigure(ffx::Context* context, const ffx::Header* desc) {
  if (desc->type != ffx::kConfigureFrameGeneration) return 1;
  auto* c = static_cast<FakeContext*>(*context);
  auto* d = reinterpret_cast<const ffx::ConfigureFrameGeneration*>(desc);
  Note("configure enabled=%llu callback=%llu hudless=%llu frame=%llu", d->frameGenerationEnabled,
       d->frameGenerationCallback != nullptr, d->hudLessColor.resource != nullptr, d->frameId);
  // A failure leaves the earlier settings in force: a context that was on stays on, and Present
  // goes on generating.
  if (g_record.configureResult != 0) return g_record.configureResult;
  c->enabled = d->frameGenerationEnabled;
  c->callback = d->frameGenerationCallback;
  c->callbackContext = d->frameGenerationCallbackContext;
  return 0;
}

__attribute__((visibility("default"))) ffx::ReturnCode ffxQuery(ffx::Context*, ffx::Header* desc) {
  if (desc->type == ffx::kQuerySwapchainFunctions) {
    Note("query swapchain functions");
    // Tests see this refusal as result 1, with the function pointers left unwritten.
    if (!g_record.swapchainFunctions) return 1;
    auto* d = reinterpret_cast<ffx::QuerySwapchainFunctions*>(desc);
    d->getSwapchainImages = &GetImages;
    d->acquireNextImage = &Acquire;
    d->queuePresent = &Present;
    d->lastPresentCount = &LastPresentCount;
    return 0;
  }
  if (desc->type == ffx::kQueryProviderVersion) {
    Note("query version");
    *reinterpret_cast<ffx::QueryProviderVersion*>(desc)->versionName = "fake 3.1";
    return 0;
  }
  return 1;
}

__attribute__((visibility("default"))) ffx::ReturnCode ffxDispatch(ffx::Context*, const ffx::Header* desc) {
  switch (desc->type) {
    case ffx::kDispatchFrameGenerationPrepare: {
      auto* d = reinterpret_cast<const ffx::DispatchFrameGenerationPrepare*>(desc);
      // The camera shows as 1 only when it is the first descriptor in the chain.
      Note("prepare frame=%llu %llux%llu camera=%llu", d->frameId, d->renderSize.width, d->renderSize.height,
           d->header.next && d->header.next->type == ffx::kFrameGenerationCamera);
      return g_record.prepareResult;
    }
    case ffx::kDispatchFrameGeneration:
      // Reached through the callback that Present calls, which hands the descriptor on with its
      // reset.
      Note("generate reset=%llu", reinterpret_cast<const ffx::DispatchFrameGeneration*>(desc)->reset);
      return 0;
    case ffx::kDispatchWaitForPresents: Note("wait for presents"); return 0;
    case ffx::kDispatchUpscale: {
      auto* d = reinterpret_cast<const ffx::DispatchUpscale*>(desc);
      // The sharpness is noted as a rounded percentage: 0.8 gives 80.5, cut to 80, so float noise
      // doesn't reach the text.
      Note("upscale sharpen=%llu sharpness=%llu%% output state=%llu usage=%llu", d->enableSharpening,
           static_cast<unsigned long long>(d->sharpness * 100.0f + 0.5f), d->output.state, d->output.description.usage);
      return g_record.upscaleDispatchResult;
    }
    default: Note("dispatch unknown 0x%llx", desc->type); return 1;
  }
}

}  // extern "C"

// A stand-in XeSS library for the tests: it records its calls and answers as the test asks.
#include <cstdio>
#include <string>

#include "vk/XessApi.h"
#include "vendor/fake_control.h"

using namespace qs::vk;

namespace {

// Also owns the extension lists. The queries hand out pointers into these vectors, so a test
// mustn't change a list while a caller still reads it.
FakeXessRecord g_record;

void Note(const std::string& text) { g_record.calls.push_back(text); }

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT FakeXessRecord* fake_xess_record() { return &g_record; }

// Makes no note, so asking for the version doesn't show in the list of calls.
EXPORT xess::Result xessGetVersion(xess::Version* version) {
  *version = {1, 3, 7, 0};
  return 0;
}

EXPORT xess::Result xessVKGetRequiredInstanceExtensions(uint32_t* count, const char* const** names, uint32_t* api) {
  Note("instance extensions");
  *count = static_cast<uint32_t>(g_record.instanceExtensions.size());
  *names = g_record.instanceExtensions.data();
  *api = VK_API_VERSION_1_1;
  // The count, names and API version are filled in even when this is a failure, so the caller has
  // to look at the result first.
  return g_record.instanceResult;
}

EXPORT xess::Result xessVKGetRequiredDeviceExtensions(VkInstance, VkPhysicalDevice, uint32_t* count,
                                                      const char* const** names) {
  Note("device extensions");
  *count = static_cast<uint32_t>(g_record.deviceExtensions.size());
  *names = g_record.deviceExtensions.data();
  return g_record.deviceExtensionsResult;
}

// The features chain isn't touched; only the result can differ.
EXPORT xess::Result xessVKGetRequiredDeviceFeatures(VkInstance, VkPhysicalDevice, void**) {
  Note("device features");
  return g_record.deviceFeaturesResult;
}

EXPORT xess::Result xessVKCreateContext(VkInstance, VkPhysicalDevice, VkDevice device, xess::Handle* context) {
  Note("create");
  // Returns before a handle is made or counted, so a failed creation needs no xessDestroyContext.
  if (g_record.createResult != 0) return g_record.createResult;
  *context = new int(1);
  g_record.contextsAlive += 1;
  return 0;
}

EXPORT xess::Result xessVKInit(xess::Handle, const xess::InitParams* params) {
  char text[128];
  std::snprintf(text, sizeof text, "init %ux%u quality=%d flags=0x%x", params->outputResolution.width,
                params->outputResolution.height, params->qualitySetting, params->initFlags);
  Note(text);
  return g_record.initResult;
}

EXPORT xess::Result xessVKExecute(xess::Handle, VkCommandBuffer, const xess::ExecuteParams* p) {
  char text[160];
  // The aspect masks tell the views apart: a colour view notes 1 and a depth view 2, Vulkan's bits
  // for those aspects.
  std::snprintf(text, sizeof text, "execute input=%ux%u reset=%u depth aspect=%u colour aspect=%u", p->inputWidth,
                p->inputHeight, p->resetHistory, p->depthTexture.subresourceRange.aspectMask,
                p->colorTexture.subresourceRange.aspectMask);
  Note(text);
  return g_record.executeResult;
}

EXPORT xess::Result xessDestroyContext(xess::Handle context) {
  Note("destroy");
  // The handle is the int made in xessVKCreateContext, so it is cast back to that type before the
  // delete.
  delete static_cast<int*>(context);
  g_record.contextsAlive -= 1;
  return 0;
}

EXPORT xess::Result xessForceLegacyScaleFactors(xess::Handle, bool force) {
  Note(force ? "legacy scale factors" : "modern scale factors");
  return 0;
}

// A tiny OpenXR runtime for the tests: one headset, a 90 Hz frame clock driven by the app's calls,
// swapchain images on the app's own Vulkan device or GL context, and controllers, states and
// failures scripted by the JSON file QS_TEST_XR names. Loaded by the real loader through its
// manifest (XR_RUNTIME_JSON). It records what the app asked for as JSON lines when told to.
#pragma once

#define XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_GRAPHICS_API_OPENGL
#include <vulkan/vulkan.h>
#include <GL/gl.h>
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace xrt {

using json = nlohmann::json;

struct HandInput {
  json values = json::object();  // "grip", "aim", "orientation", "trigger", ... as the file gives them
};

struct SwapchainImages {
  int32_t width = 0, height = 0;
  uint32_t arraySize = 1;
  int64_t format = 0;
  bool vulkan = false;
  std::vector<VkImage> images;
  std::vector<VkDeviceMemory> memory;
  std::vector<GLuint> textures;
  uint32_t next = 0;          // the image the next acquire hands out
  int32_t lastReleased = -1;  // the image the app released last
};

struct Space {
  int kind = 0;  // 0 reference, 1 action
  XrReferenceSpaceType reference = XR_REFERENCE_SPACE_TYPE_LOCAL;
  std::string actionName;
  int hand = 0;
};

struct Action {
  std::string name;
  XrActionType type = XR_ACTION_TYPE_BOOLEAN_INPUT;
  std::vector<XrPath> subactions;
};

struct Runtime {
  json config = json::object();
  std::string recordPath;
  std::vector<std::string> extensions;  // offered
  std::vector<std::string> enabled;

  // paths
  std::vector<std::string> paths{""};

  // Vulkan, given by the app
  PFN_vkGetInstanceProcAddr gipa = nullptr;
  VkInstance vkInstance = VK_NULL_HANDLE;
  VkPhysicalDevice vkPhysical = VK_NULL_HANDLE;
  VkDevice vkDevice = VK_NULL_HANDLE;
  uint32_t vkQueueFamily = 0, vkQueueIndex = 0;
  bool sessionVulkan = false;

  // session
  bool hasSession = false;
  bool running = false;
  XrSessionState state = XR_SESSION_STATE_UNKNOWN;
  std::deque<XrSessionState> events;
  bool lossEventPending = false;
  int64_t frame = 0;  // the frame clock: xrWaitFrame calls, and idle polls while not running
  size_t timelineNext = 0;
  size_t quadPictureNext = 0;  // the next of the file's "quad_png" pictures to take
  json current = json::object();  // the values in force: config merged with the timeline so far
  bool frameWaited = false;  // an xrWaitFrame not yet matched by an xrBeginFrame
  bool frameBegun = false;
  std::vector<std::unique_ptr<Space>> spaces;
  std::vector<std::unique_ptr<SwapchainImages>> swapchains;
  std::vector<std::unique_ptr<Action>> actions;
  std::vector<void*> actionSets;
  std::map<std::string, std::vector<std::pair<XrAction, XrPath>>> bindings;  // profile -> pairs
  std::string activeProfile;
  bool attached = false;
};

Runtime& R();
XrTime Now();
bool Fails(const char* entry);
void Record(const char* call, json fields);
// A break of the frame loop's call order by the app, recorded as a "frame_order" line.
void FrameOrderFault(const char* call, const std::string& text);
XrPath PathOf(const std::string& text);
const std::string& PathText(XrPath path);
void ResetSession();

// the frame clock's tick: the timeline entries reached come into force
void Tick();

PFN_xrVoidFunction LookupSession(const char* name);
PFN_xrVoidFunction LookupSwapchain(const char* name);
PFN_xrVoidFunction LookupActions(const char* name);
PFN_xrVoidFunction LookupGraphics(const char* name);

// Swapchain images for the session's graphics API; false when they can't be made.
bool MakeImages(SwapchainImages& chain, const XrSwapchainCreateInfo& info);
void FreeImages(SwapchainImages& chain);
// The RGBA bytes of one layer of the image last released, top row first.
bool ReadImage(const SwapchainImages& chain, uint32_t layer, std::vector<uint8_t>& rgba);
std::vector<int64_t> OfferedFormats();

// head and hands from the values in force
XrPosef HeadPose();
bool HandPose(int hand, const char* which, XrPosef& pose);
float HandValue(int hand, const char* key);

}  // namespace xrt

// The session: its state machine driven by the app's calls and the scripted timeline, reference
// spaces, the frame clock, views at the head's two eyes, and what each ended frame submitted.
#include "Runtime.h"

#include <stb_image_write.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace xrt {
namespace {

// Plays the runtime's side of an OpenXR session from a JSON config, so that the app's calls meet
// scripted states, poses and failures. CreateSession queues the first states, and PollEvent hands
// them out one at a time, moving the state that BeginSession and WaitFrame check. WaitFrame calls
// Tick, which counts the frame and folds due timeline entries into the current values that the
// head and hand functions read. A frame must go WaitFrame, BeginFrame, EndFrame; slips in that
// order go to FrameOrderFault. Everything shares the Runtime from R(), which ResetSession puts
// back to its starting values.
XrSession const kSession = reinterpret_cast<XrSession>(uintptr_t{0x5e55});
// Nanoseconds per frame at 90 Hz. The division is whole, giving 11,111,111, so 90 frames come to
// 999,999,990 ns rather than a full second.
constexpr XrDuration kPeriod = 1'000'000'000 / 90;
// Metres from the head's centre to each eye; the two eyes stand 64 mm apart.
constexpr float kHalfIpd = 0.032f;
// Radians from straight ahead to each edge of the view, about 46 degrees, the same on all four
// sides.
constexpr float kHalfFov = 0.8f;

// The time of the last ResetSession, from which WaitFrame counts its display times.
XrTime g_epoch = 0;

// Reads a state name from the timeline. A name not listed gives UNKNOWN, which Tick takes to mean
// that no event is to be queued.
XrSessionState StateNamed(const std::string& name) {
  if (name == "STOPPING") return XR_SESSION_STATE_STOPPING;
  if (name == "READY") return XR_SESSION_STATE_READY;
  if (name == "VISIBLE") return XR_SESSION_STATE_VISIBLE;
  if (name == "FOCUSED") return XR_SESSION_STATE_FOCUSED;
  if (name == "EXITING") return XR_SESSION_STATE_EXITING;
  if (name == "LOSS_PENDING") return XR_SESSION_STATE_LOSS_PENDING;
  return XR_SESSION_STATE_UNKNOWN;
}

// A missing key arrives here as a null value, so it gets the fallback just as an array of the
// wrong length does.
XrVector3f Vec3(const json& value, XrVector3f fallback) {
  if (!value.is_array() || value.size() != 3) return fallback;
  return {value[0].get<float>(), value[1].get<float>(), value[2].get<float>()};
}

// Takes x, y, z, w in that order; a value that isn't an array of four gives the identity rotation.
XrQuaternionf Quat(const json& value) {
  if (!value.is_array() || value.size() != 4) return {0, 0, 0, 1};
  return {value[0].get<float>(), value[1].get<float>(), value[2].get<float>(), value[3].get<float>()};
}

Space* SpaceOf(XrSpace space) { return reinterpret_cast<Space*>(space); }

// The pose of a space in the play space (STAGE and LOCAL are one here); false when untracked.
bool WorldPose(const Space& space, XrPosef& pose) {
  // Kind 0 is a reference space, which can always be placed. Other kinds follow a hand, where
  // "aim_pose" reads the "aim" value and every other action name reads "grip".
  if (space.kind == 0) {
    pose = space.reference == XR_REFERENCE_SPACE_TYPE_VIEW ? HeadPose() : XrPosef{{0, 0, 0, 1}, {0, 0, 0}};
    return true;
  }
  return HandPose(space.hand, space.actionName == "aim_pose" ? "aim" : "grip", pose);
}

// Needs a graphics binding in the info's next chain, and keeps the app's Vulkan handles for the
// swapchains to allocate with. Only one session may exist at a time.
XRAPI_ATTR XrResult XRAPI_CALL CreateSession(XrInstance, const XrSessionCreateInfo* info, XrSession* session) {
  Runtime& r = R();
  if (Fails("xrCreateSession")) return XR_ERROR_RUNTIME_FAILURE;
  if (r.hasSession) return XR_ERROR_LIMIT_REACHED;
  r.sessionVulkan = false;
  bool bound = false;
  for (auto* next = static_cast<const XrBaseInStructure*>(info->next); next; next = next->next) {
    if (next->type == XR_TYPE_GRAPHICS_BINDING_VULKAN2_KHR) {
      auto* binding = reinterpret_cast<const XrGraphicsBindingVulkan2KHR*>(next);
      // Every Vulkan function is later looked up through gipa, so a Vulkan session can't start
      // without it.
      if (!r.gipa || binding->device == VK_NULL_HANDLE) return XR_ERROR_GRAPHICS_DEVICE_INVALID;
      r.vkInstance = binding->instance;
      r.vkPhysical = binding->physicalDevice;
      r.vkDevice = binding->device;
      r.vkQueueFamily = binding->queueFamilyIndex;
      r.vkQueueIndex = binding->queueIndex;
      r.sessionVulkan = bound = true;
    } else if (next->type == XR_TYPE_GRAPHICS_BINDING_OPENGL_XLIB_KHR) {
      // Only the binding's presence counts for OpenGL; none of its handles are kept, and the GL
      // calls go to whichever context is current.
      bound = true;
    }
  }
  if (!bound) return XR_ERROR_GRAPHICS_DEVICE_INVALID;
  // The reset comes before the next two lines because it clears both hasSession and the event
  // queue. It leaves sessionVulkan and the device handles alone, so the values set above survive.
  ResetSession();
  r.hasSession = true;
  r.events = {XR_SESSION_STATE_IDLE, XR_SESSION_STATE_READY};
  *session = kSession;
  Record("xrCreateSession", {{"session", reinterpret_cast<uintptr_t>(kSession)}, {"vulkan", r.sessionVulkan}});
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL DestroySession(XrSession) {
  // Checked before the reset, which clears frameBegun and would hide the fault.
  if (R().frameBegun) FrameOrderFault("xrDestroySession", "the session went with a frame begun and never ended");
  ResetSession();
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL BeginSession(XrSession, const XrSessionBeginInfo* info) {
  Runtime& r = R();
  if (Fails("xrBeginSession")) return XR_ERROR_RUNTIME_FAILURE;
  // The state becomes READY when PollEvent delivers that event, so an app that begins without
  // having polled it is turned away.
  if (r.state != XR_SESSION_STATE_READY) return XR_ERROR_SESSION_NOT_READY;
  if (info->primaryViewConfigurationType != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO)
    return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
  r.running = true;
  // The states are queued, not entered. The app is still in READY until it polls, and reaches
  // FOCUSED on the third event.
  for (XrSessionState s : {XR_SESSION_STATE_SYNCHRONIZED, XR_SESSION_STATE_VISIBLE, XR_SESSION_STATE_FOCUSED})
    r.events.push_back(s);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL EndSession(XrSession) {
  Runtime& r = R();
  if (!r.running) return XR_ERROR_SESSION_NOT_RUNNING;
  // A headset would drop such a frame silently; the app has still lost it.
  if (r.frameBegun) FrameOrderFault("xrEndSession", "the session ended with a frame begun and never ended");
  // From here WaitFrame and BeginFrame refuse, and it is PollEvent that moves the clock.
  r.running = false;
  r.frameBegun = r.frameWaited = false;
  // IDLE follows only if the app had already been told STOPPING; ending from another state queues
  // nothing.
  if (r.state == XR_SESSION_STATE_STOPPING) r.events.push_back(XR_SESSION_STATE_IDLE);
  return XR_SUCCESS;
}

// Delivers one queued state per call. The runtime's own state changes at that moment, so later
// calls are judged by what the app has been told and not by what is still waiting.
XRAPI_ATTR XrResult XRAPI_CALL PollEvent(XrInstance, XrEventDataBuffer* buffer) {
  Runtime& r = R();
  // Without a running session nobody calls WaitFrame, and a timeline entry such as EXITING would
  // never fall due. Each poll that finds the queue empty therefore counts as one frame, and an
  // event that this tick queues is delivered by the same call.
  if (r.events.empty() && r.hasSession && !r.running) Tick();  // the clock runs on without frames
  if (r.events.empty()) return XR_EVENT_UNAVAILABLE;
  XrSessionState next = r.events.front();
  r.events.pop_front();
  r.state = next;
  auto* event = reinterpret_cast<XrEventDataSessionStateChanged*>(buffer);
  *event = XrEventDataSessionStateChanged{XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED};
  event->session = kSession;
  event->state = next;
  event->time = Now();
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL CreateReferenceSpace(XrSession, const XrReferenceSpaceCreateInfo* info, XrSpace* out) {
  Runtime& r = R();
  // "stage" is asked of Fails only for a STAGE space that the config permits, so other space types
  // don't touch that failure.
  if (info->referenceSpaceType == XR_REFERENCE_SPACE_TYPE_STAGE &&
      (!r.config.value("stage", true) || Fails("stage")))
    return XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
  if (Fails("xrCreateReferenceSpace")) return XR_ERROR_RUNTIME_FAILURE;
  // The handle given to the app is the address of this object. It is read before the move, which
  // leaves the local pointer null, and it stays good because the vector takes over the pointer and
  // not a copy of the Space.
  auto space = std::make_unique<Space>();
  space->reference = info->referenceSpaceType;
  *out = reinterpret_cast<XrSpace>(space.get());
  r.spaces.push_back(std::move(space));
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL DestroySpace(XrSpace space) {
  auto& spaces = R().spaces;
  for (auto it = spaces.begin(); it != spaces.end(); ++it) {
    // Handles are compared as addresses and not read through, so one that was already destroyed
    // simply matches nothing and gives HANDLE_INVALID.
    if (it->get() == SpaceOf(space)) {
      spaces.erase(it);
      return XR_SUCCESS;
    }
  }
  return XR_ERROR_HANDLE_INVALID;
}

XRAPI_ATTR XrResult XRAPI_CALL LocateSpace(XrSpace space, XrSpace base, XrTime, XrSpaceLocation* location) {
  // Flags and pose are set first, because an untracked space is no error: the call succeeds, and
  // the zero flags tell the app that the pose can't be used.
  location->locationFlags = 0;
  location->pose = {{0, 0, 0, 1}, {0, 0, 0}};
  XrPosef pose, basePose;
  if (!WorldPose(*SpaceOf(space), pose) || !WorldPose(*SpaceOf(base), basePose)) return XR_SUCCESS;
  // A grip at (0.2, 1.2, -0.3) located against a head at (0, 1.62, 0) comes out at (0.2, -0.42,
  // -0.3).
  pose.position = {pose.position.x - basePose.position.x, pose.position.y - basePose.position.y,
                   pose.position.z - basePose.position.z};
  location->pose = pose;
  location->locationFlags = XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT |
                            XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL EnumerateViewConfigurationViews(XrInstance, XrSystemId, XrViewConfigurationType type,
                                                               uint32_t capacity, uint32_t* count,
                                                               XrViewConfigurationView* views) {
  if (Fails("xrEnumerateViewConfigurationViews")) return XR_ERROR_RUNTIME_FAILURE;
  if (type != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
  *count = 2;
  // OpenXR's two-call pattern: a capacity of 0 asks for the count alone, and a second call brings
  // room for the views.
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < 2) return XR_ERROR_SIZE_INSUFFICIENT;
  const json& config = R().config;
  json eye = config.value("eye", json::array({256, 256}));
  json most = config.value("max_eye", json::array({4096, 4096}));
  for (uint32_t i = 0; i < 2; ++i) {
    views[i].recommendedImageRectWidth = eye[0].get<uint32_t>();
    views[i].recommendedImageRectHeight = eye[1].get<uint32_t>();
    views[i].maxImageRectWidth = most[0].get<uint32_t>();
    views[i].maxImageRectHeight = most[1].get<uint32_t>();
    views[i].recommendedSwapchainSampleCount = 1;
    views[i].maxSwapchainSampleCount = 1;
  }
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL WaitFrame(XrSession, const XrFrameWaitInfo*, XrFrameState* state) {
  Runtime& r = R();
  if (!r.running) return XR_ERROR_SESSION_NOT_RUNNING;
  if (Fails("xrWaitFrame")) return XR_ERROR_RUNTIME_FAILURE;
  // "fps" paces the frames as a headset's display would, so a run timed by the wall clock spends
  // its wait asleep rather than drawing as fast as the machine allows.
  if (const double fps = r.config.value("fps", 0.0); fps > 0.0) {
    static std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(next);
    // The next wake-up is one period on, but not earlier than now, so a slow frame isn't followed
    // by a burst to catch up. At 50 fps, with a wake-up due at 20 ms and the app arriving at 50
    // ms, the next is max(40, 50) = 50 and not 40.
    next = std::max(next + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(1.0 / fps)),
                    std::chrono::steady_clock::now());
  }
  // Ticking comes first, so the time and should_render below belong to the new frame, with its
  // timeline entries already applied.
  Tick();
  r.frameWaited = true;
  state->predictedDisplayPeriod = kPeriod;
  // Counts frames and not real time, so it is repeatable apart from the epoch. Frame 1 falls
  // 11,111,111 ns after the epoch, whatever "fps" is.
  state->predictedDisplayTime = g_epoch + r.frame * kPeriod;
  // The range takes in VISIBLE and FOCUSED alone: SYNCHRONIZED sorts below them and STOPPING
  // above. Frames waited before the app has polled VISIBLE are therefore not to be drawn, whatever
  // the config says.
  state->shouldRender = r.current.value("should_render", true) && r.state >= XR_SESSION_STATE_VISIBLE &&
                                r.state <= XR_SESSION_STATE_FOCUSED
                            ? XR_TRUE
                            : XR_FALSE;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL BeginFrame(XrSession, const XrFrameBeginInfo*) {
  Runtime& r = R();
  if (!r.running) return XR_ERROR_SESSION_NOT_RUNNING;
  if (!r.frameWaited) {
    FrameOrderFault("xrBeginFrame", "a frame begun without a waited frame");
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  if (Fails("xrBeginFrame")) return XR_ERROR_RUNTIME_FAILURE;
  // One wait pays for one begin. It is used up only after the failure check, so an app whose begin
  // failed may try again without waiting anew.
  r.frameWaited = false;
  // beginning over an unended frame discards that frame, as the headset's compositor does
  const bool discarded = r.frameBegun;
  r.frameBegun = true;
  return discarded ? XR_FRAME_DISCARDED : XR_SUCCESS;
}

// Saves the first view of the layer as a PNG. From the configured frame on, each later frame
// writes over the same path, so the file ends up holding the last one read.
void WritePicture(const XrCompositionLayerProjection& layer) {
  const json png = R().config.value("png", json::object());
  if (!png.contains("path") || R().frame < png.value("frame", 0)) return;
  const XrSwapchainSubImage& sub = layer.views[0].subImage;
  auto* chain = reinterpret_cast<SwapchainImages*>(sub.swapchain);
  std::vector<uint8_t> rgba;
  if (!ReadImage(*chain, sub.imageArrayIndex, rgba)) return;
  stbi_write_png(png["path"].get<std::string>().c_str(), chain->width, chain->height, 4, rgba.data(),
                 chain->width * 4);
}

// The panel's pictures: each of the file's "quad_png" {frame, path} once, at the first quad from its frame.
void WriteQuadPicture(const XrCompositionLayerQuad& layer) {
  const json pictures = R().config.value("quad_png", json::array());
  size_t& next = R().quadPictureNext;
  // Entries are taken strictly in list order. With frames 10 and then 5 listed, the second waits
  // until the first has been written.
  if (next >= pictures.size() || R().frame < pictures[next].value("frame", 0)) return;
  auto* chain = reinterpret_cast<SwapchainImages*>(layer.subImage.swapchain);
  std::vector<uint8_t> rgba;
  if (!ReadImage(*chain, layer.subImage.imageArrayIndex, rgba)) return;
  // The index moves on only here, after a successful read; when the read fails, the same entry is
  // tried again at the next quad.
  stbi_write_png(pictures[next++]["path"].get<std::string>().c_str(), chain->width, chain->height, 4, rgba.data(),
                 chain->width * 4);
}

XRAPI_ATTR XrResult XRAPI_CALL EndFrame(XrSession, const XrFrameEndInfo* info) {
  Runtime& r = R();
  if (!r.frameBegun) {
    FrameOrderFault("xrEndFrame", "a frame ended that was never begun");
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  // Cleared before any layer is looked at, so the frame counts as ended even when the call goes on
  // to report a failure.
  r.frameBegun = false;
  json layers = json::array();
  bool pictured = false;
  // Projection and quad layers are noted in the order submitted; other types are passed over and
  // don't appear in the record.
  for (uint32_t i = 0; i < info->layerCount; ++i) {
    const XrCompositionLayerBaseHeader* layer = info->layers[i];
    if (layer->type == XR_TYPE_COMPOSITION_LAYER_PROJECTION) {
      auto* projection = reinterpret_cast<const XrCompositionLayerProjection*>(layer);
      bool warp = false;
      for (auto* n = static_cast<const XrBaseInStructure*>(projection->views[0].next); n; n = n->next)
        warp = warp || n->type == XR_TYPE_COMPOSITION_LAYER_SPACE_WARP_INFO_FB;
      const XrRect2Di& rect = projection->views[0].subImage.imageRect;
      layers.push_back({{"type", "projection"}, {"views", projection->viewCount}, {"width", rect.extent.width},
                        {"height", rect.extent.height}, {"spacewarp", warp}});
      // Only the first projection layer of a frame may become the picture; a second one would
      // otherwise overwrite it.
      if (!pictured && projection->viewCount > 0) WritePicture(*projection);
      pictured = true;
    } else if (layer->type == XR_TYPE_COMPOSITION_LAYER_QUAD) {
      auto* quad = reinterpret_cast<const XrCompositionLayerQuad*>(layer);
      layers.push_back({{"type", "quad"}, {"size", {quad->size.width, quad->size.height}}});
      WriteQuadPicture(*quad);
    }
  }
  Record("xrEndFrame", {{"frame", r.frame}, {"layers", layers}});
  // The failure is decided after the record is made, so what the app submitted can be seen even
  // for a frame it was told had failed.
  return Fails("xrEndFrame") ? XR_ERROR_RUNTIME_FAILURE : XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL LocateViews(XrSession, const XrViewLocateInfo* info, XrViewState* state,
                                           uint32_t capacity, uint32_t* count, XrView* views) {
  if (Fails("xrLocateViews")) return XR_ERROR_RUNTIME_FAILURE;
  *count = 2;
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < 2) return XR_ERROR_SIZE_INSUFFICIENT;
  const bool tracked = R().current.value("tracked", true);
  // Losing tracking clears the flags but not the poses below, which are still filled in from the
  // head's current position.
  state->viewStateFlags = tracked ? XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT |
                                        XR_VIEW_STATE_ORIENTATION_TRACKED_BIT | XR_VIEW_STATE_POSITION_TRACKED_BIT
                                  : 0;
  XrPosef head = HeadPose();
  for (uint32_t i = 0; i < 2; ++i) {
    views[i].pose = head;
    // The head's rotation is always identity, so its sideways axis is x and the eyes need no
    // turning: a head at x = 0 puts them at -0.032 and 0.032.
    views[i].pose.position.x += i == 0 ? -kHalfIpd : kHalfIpd;
    views[i].fov = {-kHalfFov, kHalfFov, kHalfFov, -kHalfFov};
  }
  return XR_SUCCESS;
}

}  // namespace

// Returns the runtime to the state before any session, for both creating and destroying one. The
// app's VkDevice must still be alive, since the images are freed on it.
void ResetSession() {
  Runtime& r = R();
  // The images go first, while the chains that hold their handles still exist.
  for (auto& chain : r.swapchains) FreeImages(*chain);
  r.swapchains.clear();
  r.spaces.clear();
  r.actions.clear();
  r.actionSets.clear();
  r.bindings.clear();
  r.activeProfile.clear();
  r.attached = false;
  r.hasSession = r.running = r.frameBegun = r.frameWaited = false;
  r.state = XR_SESSION_STATE_UNKNOWN;
  r.events.clear();
  r.frame = 0;
  r.timelineNext = 0;
  r.quadPictureNext = 0;
  // Timeline entries change this copy and not the config, so a second session plays the same
  // script from the start.
  r.current = r.config;
  g_epoch = Now();
}

// Moves the clock on one frame and applies each timeline entry that has come due. The loop takes
// several entries for one frame; an entry without "frame" counts as frame 0 and applies at the
// first tick. Entries must be listed in ascending order, because the loop stops at the first one
// not yet due.
void Tick() {
  Runtime& r = R();
  ++r.frame;
  const json timeline = r.config.value("timeline", json::array());
  while (r.timelineNext < timeline.size() && timeline[r.timelineNext].value("frame", 0) <= r.frame) {
    json entry = timeline[r.timelineNext++];
    if (entry.contains("state")) {
      XrSessionState state = StateNamed(entry["state"].get<std::string>());
      if (state != XR_SESSION_STATE_UNKNOWN) r.events.push_back(state);
    }
    // "frame" and "state" act once, so they are removed before the rest is merged into values that
    // last.
    entry.erase("frame");
    entry.erase("state");
    // A merge patch changes only the keys it names and removes those set to null. {"left":
    // {"grip": null}} leaves the left hand's grip untracked from this frame on and keeps its other
    // values, while an array such as "head" is replaced whole.
    r.current.merge_patch(entry);
  }
}

XrPosef HeadPose() {
  // Without a "head" value the head stands 1.62 m above the floor, looking straight ahead.
  XrPosef pose{{0, 0, 0, 1}, Vec3(R().current.value("head", json()), {0.0f, 1.62f, 0.0f})};
  return pose;
}

// Hand 0 is the left, any other number the right. False means untracked, and the pose is then left
// as it was. Aim and grip have their own positions but share the hand's one "orientation".
bool HandPose(int hand, const char* which, XrPosef& pose) {
  const json& values = R().current.value(hand == 0 ? "left" : "right", json::object());
  if (!values.contains(which) || !values[which].is_array()) return false;
  pose.position = Vec3(values[which], {0, 0, 0});
  pose.orientation = Quat(values.value("orientation", json()));
  return true;
}

// Reads a button or trigger alike: true is 1, false is 0, and a number passes through unclamped. A
// missing key or another type reads as 0, the same as not pressed.
float HandValue(int hand, const char* key) {
  const json& values = R().current.value(hand == 0 ? "left" : "right", json::object());
  if (!values.contains(key)) return 0.0f;
  const json& v = values[key];
  if (v.is_boolean()) return v.get<bool>() ? 1.0f : 0.0f;
  if (v.is_number()) return v.get<float>();
  return 0.0f;
}

// Finds the function for an OpenXR name by exact match, or gives nullptr for a name that isn't in
// this table. The pointer is of the general type, so the caller must cast it back to the real
// signature before calling.
PFN_xrVoidFunction LookupSession(const char* name) {
  struct Entry {
    const char* name;
    PFN_xrVoidFunction fn;
  };
#define XRT_ENTRY(n, f) {n, reinterpret_cast<PFN_xrVoidFunction>(f)}
  static const Entry kEntries[] = {
      XRT_ENTRY("xrCreateSession", CreateSession),
      XRT_ENTRY("xrDestroySession", DestroySession),
      XRT_ENTRY("xrBeginSession", BeginSession),
      XRT_ENTRY("xrEndSession", EndSession),
      XRT_ENTRY("xrPollEvent", PollEvent),
      XRT_ENTRY("xrCreateReferenceSpace", CreateReferenceSpace),
      XRT_ENTRY("xrDestroySpace", DestroySpace),
      XRT_ENTRY("xrLocateSpace", LocateSpace),
      XRT_ENTRY("xrEnumerateViewConfigurationViews", EnumerateViewConfigurationViews),
      XRT_ENTRY("xrWaitFrame", WaitFrame),
      XRT_ENTRY("xrBeginFrame", BeginFrame),
      XRT_ENTRY("xrEndFrame", EndFrame),
      XRT_ENTRY("xrLocateViews", LocateViews),
  };
#undef XRT_ENTRY
  for (const Entry& e : kEntries)
    if (std::strcmp(e.name, name) == 0) return e.fn;
  return nullptr;
}

}  // namespace xrt

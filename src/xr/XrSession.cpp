// The session's life: creating it (performance levels, play and head spaces, swapchains, actions),
// the per-frame event and wait step with the state machine, the teardown, and the queries.
#include "xr/XrImpl.h"

#include <cstdlib>
#include <cstring>

#include "app/core/Log.h"

namespace qs {

// The runtime can name a result only through a live instance. When xrCreateInstance itself fails
// there is none, so the log shows the bare number, such as -2.
std::string Xr::Impl::ResultText(XrResult result) const {
  char name[XR_MAX_RESULT_STRING_SIZE] = {};
  if (instance != XR_NULL_HANDLE && XR_SUCCEEDED(xrResultToString(instance, result, name))) return name;
  return std::to_string(static_cast<int>(result));
}

// XR_SUCCEEDED accepts every result from 0 up, so qualified successes with positive codes pass as
// well. The warning is only logged, and the caller decides whether the failure ends VR.
bool Xr::Impl::CheckResult(XrResult result, const char* step) const {
  if (XR_SUCCEEDED(result)) return true;
  Log("warn ", "VR: %s failed (%s)", step, ResultText(result).c_str());
  return false;
}

// Returns an untyped pointer that the caller must cast to the function's exact type and test for
// null before use.
PFN_xrVoidFunction Xr::Impl::Lookup(const char* name) const {
  PFN_xrVoidFunction fn = nullptr;
  if (instance == XR_NULL_HANDLE || XR_FAILED(xrGetInstanceProcAddr(instance, name, &fn))) return nullptr;
  return fn;
}

// Builds everything that hangs on the session, in order: performance levels, spaces, swapchains,
// actions. It does not undo its work on failure, so a caller that gets false must run Destroy.
bool Xr::Impl::CreateSession(const void* graphicsBinding) {
  XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
  info.next = graphicsBinding;
  info.systemId = system;
  if (!CheckResult(xrCreateSession(instance, &info, &session), "xrCreateSession")) {
    session = XR_NULL_HANDLE;
    return false;
  }

  const char* perf = std::getenv("QS_XR_PERF");
  auto setLevel =
      reinterpret_cast<PFN_xrPerfSettingsSetPerformanceLevelEXT>(Lookup("xrPerfSettingsSetPerformanceLevelEXT"));
  // Setting QS_XR_PERF to exactly "0" leaves the levels alone; unset or any other value asks for
  // them. A refusal is only shown in the log.
  if (performance_levels && !(perf && std::strcmp(perf, "0") == 0) && setLevel) {
    const bool gpu =
        XR_SUCCEEDED(setLevel(session, XR_PERF_SETTINGS_DOMAIN_GPU_EXT, XR_PERF_SETTINGS_LEVEL_SUSTAINED_HIGH_EXT));
    const bool cpu =
        XR_SUCCEEDED(setLevel(session, XR_PERF_SETTINGS_DOMAIN_CPU_EXT, XR_PERF_SETTINGS_LEVEL_SUSTAINED_HIGH_EXT));
    Log("info ", "VR: CPU and GPU at their sustained high levels (%s, %s)", cpu ? "CPU" : "not the CPU",
        gpu ? "GPU" : "not the GPU");
  }

  XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  // The identity pose: a quaternion with w = 1 and no offset, so each space sits exactly at the
  // runtime's own origin.
  spaceInfo.poseInReferenceSpace = {{0, 0, 0, 1}, {0, 0, 0}};
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_STAGE;
  room_scale = XR_SUCCEEDED(xrCreateReferenceSpace(session, &spaceInfo, &play_space));
  // The stage space has its origin on the floor of the play area, and not every runtime offers it.
  // The local space, which starts near the user's head, takes its place, and room_scale remembers
  // which one was made.
  if (!room_scale) {
    play_space = XR_NULL_HANDLE;
    spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
    if (!CheckResult(xrCreateReferenceSpace(session, &spaceInfo, &play_space), "play space")) {
      play_space = XR_NULL_HANDLE;
      return false;
    }
  }
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_VIEW;
  // A missing head space is logged but does not fail the session, unlike a missing play space.
  if (!CheckResult(xrCreateReferenceSpace(session, &spaceInfo, &view_space), "head space")) view_space = XR_NULL_HANDLE;

  if (!CreateSwapchains() || !CreateActions()) return false;
  Log("info ", "VR: %s on %s (%s play space)", system_name.c_str(), runtime_name.c_str(),
      room_scale ? "room-scale" : "seated");
  return true;
}

// Frees children before their parents: images, spaces and actions, then the session, then the
// instance. Each handle is tested and then cleared, so it may run on a half-made start or twice in
// a row. A Vulkan device must still be alive here, because the image views belong to it.
void Xr::Impl::Destroy() {
  DestroySwapchain(eyes[0]);
  DestroySwapchain(eyes[1]);
  DestroySwapchain(panel);
  DestroySwapchain(motion);
  DestroySwapchain(depth);
  for (XrSpace* space : {&grip_spaces[0], &aim_spaces[0], &grip_spaces[1], &aim_spaces[1]}) {
    if (*space != XR_NULL_HANDLE) xrDestroySpace(*space);
    *space = XR_NULL_HANDLE;
  }
  if (action_set != XR_NULL_HANDLE) xrDestroyActionSet(action_set);
  action_set = XR_NULL_HANDLE;
  // Destroying the action set destroys its actions too, so their handles are only cleared.
  move = turn = trigger = squeeze = primary = secondary = stick_click = grip_pose = aim_pose = haptic = XR_NULL_HANDLE;
  if (view_space != XR_NULL_HANDLE) xrDestroySpace(view_space);
  view_space = XR_NULL_HANDLE;
  if (play_space != XR_NULL_HANDLE) xrDestroySpace(play_space);
  play_space = XR_NULL_HANDLE;
  if (session != XR_NULL_HANDLE) xrDestroySession(session);
  session = XR_NULL_HANDLE;
  if (instance != XR_NULL_HANDLE) xrDestroyInstance(instance);
  instance = XR_NULL_HANDLE;
  running = false;
  session_state = 0;
  vulkan_mode = false;
  vk_device = VK_NULL_HANDLE;
  frame_waited = false;
  views.clear();
}

Xr::Xr() : m_impl(std::make_unique<Impl>()) {}

// Impl holds raw handles that its own destruction would not release, so the session is closed here
// first.
Xr::~Xr() { EndSession(); }

void Xr::EndSession() {
  Impl& x = *m_impl;
  if (x.session != XR_NULL_HANDLE && x.running) xrEndSession(x.session);
  x.Destroy();
}

// True from a successful StartVulkan onwards, before any session exists; HasSession tells when
// that follows.
bool Xr::VulkanReady() const { return m_impl->vulkan_mode && m_impl->instance != XR_NULL_HANDLE; }
bool Xr::HasSession() const { return m_impl->session != XR_NULL_HANDLE; }
bool Xr::Running() const { return m_impl->running; }
bool Xr::Lost() const { return m_impl->lost; }
bool Xr::Focused() const { return m_impl->running && m_impl->session_state == XR_SESSION_STATE_FOCUSED; }
bool Xr::RoomScale() const { return m_impl->room_scale; }
// The runtime gives the period in nanoseconds: 11,111,111 becomes about 0.0111 seconds, which is
// 90 Hz. It is 0 until a frame has been waited for.
float Xr::FramePeriod() const { return static_cast<float>(m_impl->frame_state.predictedDisplayPeriod) * 1e-9f; }
float Xr::EyeScale() const { return m_impl->eye_scale; }
bool Xr::SpaceWarpEnabled() const { return m_impl->space_warp; }
std::vector<VkImageView> Xr::PanelViews() const { return m_impl->vulkan_mode ? m_impl->panel.views : std::vector<VkImageView>{}; }
int Xr::PanelViewFormat() const { return m_impl->colour_format; }
std::wstring Xr::AudioDevice() const { return m_impl->headset_audio; }
Xr::Pose Xr::Head() const { return m_impl->head; }

// Run once per frame, before drawing. It closes a frame left open, handles the pending events,
// then blocks in xrWaitFrame, which paces the game to the headset, and finally reads the head and
// the input for that frame.
void Xr::PollEvents() {
  Impl& x = *m_impl;
  if (x.instance == XR_NULL_HANDLE) return;
  // The last frame was waited for but is still marked as unused. It is begun and ended with no
  // layers, because xrWaitFrame blocks until the frame before it has been begun.
  if (x.frame_waited && x.running) {
    XrFrameBeginInfo begin{XR_TYPE_FRAME_BEGIN_INFO};
    if (XR_SUCCEEDED(xrBeginFrame(x.session, &begin))) {
      XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
      end.displayTime = x.frame_state.predictedDisplayTime;
      end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
      xrEndFrame(x.session, &end);
    }
  }

  XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
  // An empty queue returns XR_EVENT_UNAVAILABLE, which also counts as a success, so the loop has
  // to compare with XR_SUCCESS itself.
  while (xrPollEvent(x.instance, &event) == XR_SUCCESS) {
    if (event.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
      const auto& changed = reinterpret_cast<const XrEventDataSessionStateChanged&>(event);
      x.session_state = changed.state;
      if (changed.state == XR_SESSION_STATE_READY) {
        XrSessionBeginInfo begin{XR_TYPE_SESSION_BEGIN_INFO};
        begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
        x.running = x.CheckResult(xrBeginSession(x.session, &begin), "xrBeginSession");
        if (x.running) Log("info ", "VR: the headset is showing the game");
      } else if (changed.state == XR_SESSION_STATE_STOPPING) {
        // OpenXR allows xrEndSession only in the stopping state. Clearing `running` also keeps
        // EndSession from ending the session a second time.
        xrEndSession(x.session);
        x.running = false;
        Log("info ", "VR: the headset stopped showing the game");
      } else if (changed.state == XR_SESSION_STATE_LOSS_PENDING || changed.state == XR_SESSION_STATE_EXITING) {
        // The handles stay until Destroy. The game learns of this through Lost.
        x.running = false;
        x.lost = true;
      }
    } else if (event.type == XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING) {
      x.running = false;
      x.lost = true;
    }
    // The runtime has overwritten the buffer, and it needs the type and a null `next` set again
    // before each poll.
    event = XrEventDataBuffer{XR_TYPE_EVENT_DATA_BUFFER};
  }

  // Cleared before the early returns below, so it is true afterwards only if this call's wait
  // succeeded.
  x.frame_waited = false;
  if (!x.running) return;
  x.frame_state = XrFrameState{XR_TYPE_FRAME_STATE};
  XrFrameWaitInfo wait{XR_TYPE_FRAME_WAIT_INFO};
  if (!x.CheckResult(xrWaitFrame(x.session, &wait, &x.frame_state), "xrWaitFrame")) return;
  x.frame_waited = true;
  // Must follow the wait, which supplies the display time: the pose is the one predicted for when
  // the frame is seen, not the one at this moment.
  x.head = x.Locate(x.view_space, x.frame_state.predictedDisplayTime);
  x.SyncInput();
}

}  // namespace qs

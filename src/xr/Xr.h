// The VR layer: the only part of the program that talks to the OpenXR loader. It reaches the active
// runtime, finds the headset, opens a session bound to whichever renderer draws, and then, once a
// frame, takes the runtime's events, waits for the frame, tracks head and controllers and submits
// what the renderer drew into its swapchains. Every failure is logged with "VR: " and leaves the
// layer without a session, so the game plays on on the desktop.
//
// Vulkan: StartVulkan (before the Vulkan context), the context makes its instance and device
// through CreateVulkanInstance / GetVulkanDevice / CreateVulkanDevice, then StartVulkanSession.
// OpenGL: StartOpenGl with the window's context does everything in one call.
// Each frame while HasSession: PollEvents; while Running: SetPlaySpace, RenderFrame.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct GLFWwindow;
struct VkInstance_T;
struct VkPhysicalDevice_T;
struct VkDevice_T;
struct VkImage_T;
struct VkImageView_T;
typedef struct VkInstance_T* VkInstance;
typedef struct VkPhysicalDevice_T* VkPhysicalDevice;
typedef struct VkDevice_T* VkDevice;
typedef struct VkImage_T* VkImage;
typedef struct VkImageView_T* VkImageView;
struct VkInstanceCreateInfo;
struct VkDeviceCreateInfo;
struct XrSpace_T;
typedef struct XrSpace_T* XrSpace;

namespace qs {

class Xr {
 public:
  // A tracked pose in the play space; the empty pose is the origin, identity, not valid.
  struct Pose {
    float position[3] = {0.0f, 0.0f, 0.0f};
    float orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f};  // x, y, z, w
    bool valid = false;
  };

  // One motion controller as the last SyncInput read it; empty when not focused.
  struct Hand {
    Pose grip;
    Pose aim;
    float trigger = 0.0f;
    float squeeze = 0.0f;
    bool primary = false;
    bool secondary = false;
    bool stick_click = false;
    float stick[2] = {0.0f, 0.0f};
  };

  // What an eye callback draws into for one eye.
  struct Eye {
    float position[3] = {0.0f, 0.0f, 0.0f};
    float orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    bool valid = false;
    float fov[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // left, right, up, down (radians; left and down negative)
    uint32_t framebuffer = 0;                 // OpenGL: this eye's image
    VkImage image = nullptr;                  // Vulkan: the shared two-layer eye image
    VkImageView view = nullptr;               // Vulkan: this eye's layer in the renderer's format
    int32_t width = 0, height = 0;
    int32_t layer = 0;
    VkImageView srgb_view = nullptr;
    VkImageView srgb_array_view = nullptr;
    int srgb_format = 0;
    Eye* panel = nullptr;  // right eye, Vulkan, when the menu panel is drawn this frame
    VkImage motion_image = nullptr, depth_image = nullptr;
    VkImageView motion_array_view = nullptr, depth_array_view = nullptr;
    VkImageView motion_layer_view = nullptr, depth_layer_view = nullptr;
    int motion_format = 0, depth_format = 0;
    int32_t motion_width = 0, motion_height = 0;
  };

  // The menu panel as the application hands it to RenderFrame.
  struct Panel {
    float position[3] = {0.0f, 0.0f, 0.0f};
    float orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    float width = 1.0f;                                            // metres
    std::function<void(uint32_t framebuffer, int, int)> draw;      // OpenGL only
  };

  using EyeFunction = std::function<void(int eye, Eye& target)>;
  using EyesFunction = std::function<void(Eye (&eyes)[2])>;

  struct Swapchain;
  struct Impl;

  Xr();
  // Ends a running session and tears everything down.
  ~Xr();
  Xr(const Xr&) = delete;
  Xr& operator=(const Xr&) = delete;

  // Instance, headset and the runtime's Vulkan range, no session. False, with a "VR: ..." warning
  // and everything torn down, when the runtime, the extension or the headset is missing.
  bool StartVulkan(const std::string& title);
  // In place of vkCreateInstance; VK_ERROR_INITIALIZATION_FAILED (-3) without the entry or when the
  // OpenXR call fails ("VR: xrCreateVulkanInstanceKHR failed (...)").
  int32_t CreateVulkanInstance(const VkInstanceCreateInfo& info, VkInstance& instance);
  // The GPU that drives the headset; null without the entry or when the call fails (logged).
  VkPhysicalDevice GetVulkanDevice(VkInstance instance);
  // In place of vkCreateDevice; -3 as CreateVulkanInstance ("xrCreateVulkanDeviceKHR").
  int32_t CreateVulkanDevice(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo& info, VkDevice& device);
  // A session on the Vulkan device made above, with its swapchains and actions; false (torn down,
  // logged) on any failure, or without StartVulkan.
  bool StartVulkanSession(VkInstance instance, VkPhysicalDevice physicalDevice, VkDevice device,
                          uint32_t queueFamily, int colourFormat, float eyeScale);
  // Instance, headset and session on the window's current OpenGL context; false (torn down, logged)
  // on any failure. SpaceWarp is never enabled here.
  bool StartOpenGl(GLFWwindow* window, const std::string& title, float eyeScale);
  // Ends a running session, then destroys everything, the instance included; harmless when empty.
  void EndSession();

  bool VulkanReady() const;   // Vulkan mode and an instance
  bool HasSession() const;
  bool Running() const;       // xrBeginSession succeeded and no stop followed
  bool Lost() const;          // the runtime lost the session or is exiting; only a teardown clears it
  bool Focused() const;       // running and FOCUSED
  bool RoomScale() const;     // the play space is STAGE
  float FramePeriod() const;  // seconds
  float EyeScale() const;
  bool SpaceWarpEnabled() const;
  // The menu panel's image views (Vulkan, in the renderer's colour format) and that format; empty
  // without a panel swapchain.
  std::vector<VkImageView> PanelViews() const;
  int PanelViewFormat() const;
  std::wstring AudioDevice() const;

  // Once a frame while a session exists: closes a frame left open, drains the events (beginning
  // and ending the session as the runtime asks), waits for the frame, locates the head, reads input.
  void PollEvents();

  // Begins the waited frame, has the eyes drawn and ends it with a projection layer (and the panel
  // quad, and SpaceWarp when wanted); ends it with no layers when the runtime doesn't want a
  // picture or the views aren't tracked. Does nothing unless running with a waited frame.
  void RenderFrame(const EyeFunction& perEye, const Panel* panel);
  void RenderFrame(const EyesFunction& bothEyes, const Panel* panel);
  // What the next RenderFrame chains for SpaceWarp: wanted, the play space's move since the last
  // frame (position, orientation x y z w), near and far.
  void SetPlaySpace(bool spaceWarpWanted, const float position[3], const float orientation[4], float nearZ,
                    float farZ);
  // The right-handed projection (clip depth -1..1) of a field of view, column-major.
  static void Projection(const float fov[4], float nearZ, float farZ, float out[16]);
  // The head as the last PollEvents located it.
  Pose Head() const;
  // The pose of a space in the play space at a time; empty when it can't be located.
  Pose Locate(XrSpace space, int64_t time) const;

  // The hand (right when non-zero) as the last SyncInput read it.
  const Hand& GetHand(int right) const;
  // A vibration on one hand (0 left), amplitude clamped to 0..1; dropped unless running and focused.
  void Haptic(int hand, float amplitude, float seconds);

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qs

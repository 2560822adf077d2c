// The one desktop window, made with GLFW: with an OpenGL 4.5 core context (OpenGL renderer, launcher)
// or with no client API (Vulkan draws through a surface). Besides creation, fullscreen and the title
// it keeps this frame's keyboard and mouse state in fixed arrays indexed by GLFW codes, so input can
// be tested, recorded and replayed (GetInputState / SetInputState) and held down from outside
// (InjectKey / InjectMouseButton, the script input simulation).
//
// Use: Create once; every frame PollEvents, then read KeyDown / KeyPressed / MouseDown / MousePressed
// and mouse_dx / mouse_dy; SwapBuffers (OpenGL) at the end; Destroy (which also ends GLFW, so a
// later Create starts it afresh).
//
// Monitors: QS_MONITOR=N picks the monitor whose adapter name is "\\.\DISPLAYN". On Linux the
// adapter number is the monitor's rank among the X server's RandR outputs (see
// platform/MonitorNames.h), not its place in GLFW's list, which puts the primary first; when no name
// matches, the N-th monitor in GLFW's list is taken.
//
// Main thread only (GLFW's rule); the key and button callbacks run inside PollEvents.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>

struct GLFWwindow;

namespace qs {

// The window sides the window system takes, in pixels; a size outside them is never asked for.
inline constexpr long long kMinWindowSide = 1;
inline constexpr long long kMaxWindowSide = 16384;
// True when both sides lie within [kMinWindowSide, kMaxWindowSide].
constexpr bool WindowSizeFits(long long width, long long height) {
  return width >= kMinWindowSide && width <= kMaxWindowSide && height >= kMinWindowSide && height <= kMaxWindowSide;
}

class Window {
 public:
  static constexpr int kKeyCount = 512;
  static constexpr int kMouseButtonCount = 8;

  // One frame's input as the replay stores it, in this order.
  struct InputState {
    uint8_t keys[kKeyCount] = {};  // 0 or 1
    uint8_t mouse[kMouseButtonCount] = {};
    double cursor_x = 0.0;
    double cursor_y = 0.0;
    float mouse_dx = 0.0f;
    float mouse_dy = 0.0f;
  };

  // Vsync goes here instead of GLFW when set (Vulkan presents), and SwapBuffers then does nothing.
  std::function<void(bool)> present_hook;
  GLFWwindow* handle = nullptr;
  bool keys[kKeyCount] = {};  // this frame; polling sets codes 32 to 348 only
  bool prev_keys[kKeyCount] = {};
  bool mouse[kMouseButtonCount] = {};  // 0 left, 1 right, 2 middle
  bool prev_mouse[kMouseButtonCount] = {};
  bool key_latch[kKeyCount] = {};  // went down since the last poll (a tap between polls still counts)
  bool mouse_latch[kMouseButtonCount] = {};
  double cursor_x = 0.0;  // window coordinates at the last poll
  double cursor_y = 0.0;
  float mouse_dx = 0.0f;  // this frame's movement while captured, plus injected movement
  float mouse_dy = 0.0f;
  bool cursor_reset = false;  // the next poll takes the cursor as its reference and reports no movement
  bool cursor_captured = false;
  bool injected_keys[kKeyCount] = {};  // held until injected up
  bool injected_mouse[kMouseButtonCount] = {};
  float injected_dx = 0.0f;  // added to the next poll's movement, then cleared
  float injected_dy = 0.0f;
  int32_t windowed_x = 0;  // the windowed rectangle saved when going fullscreen
  int32_t windowed_y = 0;
  int32_t windowed_width = 0;
  int32_t windowed_height = 0;

  Window() = default;
  ~Window();
  // The GLFW user pointer is this object, so it stays where it was made.
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Starts GLFW and opens the window, shrunk to the primary monitor's work area when larger. With
  // opengl: a 4.5 core context, current, vsync on, functions loaded and probed, "OpenGL %s on %s"
  // logged. False when GLFW can't start, the window can't be made (with OpenGL, logging "Could not
  // create an OpenGL 4.5 window. Is your GPU driver up to date?") or a function is missing (the window
  // then stays for the caller to Destroy). GLFW's own errors are logged as "GLFW %d: %s".
  bool Create(int width, int height, const std::string& title, bool fullscreen, bool visible, bool focused,
              bool opengl);
  // Destroys the window if any, clears handle and ends GLFW.
  void Destroy();

  // The framebuffer's size in pixels; (0, 0) without a window.
  glm::ivec2 FramebufferSize() const;
  // True when there is a window and it is on a monitor.
  bool IsFullscreen() const;
  // Reads QS_MONITOR and remembers where the next window of that size opens: centred in the chosen
  // monitor's work area. Nothing when the variable is absent, not a number > 0 or names no monitor.
  void ChooseMonitor(int width, int height);

  // Down this frame; false for codes outside 0..511 (buttons 0..7).
  bool KeyDown(int key) const;
  // Down this frame and not in the previous one.
  bool KeyPressed(int key) const;
  bool MouseDown(int button) const;
  bool MousePressed(int button) const;

  // Once a frame: shifts this frame's state to the previous one, lets GLFW run the callbacks, and
  // builds keys, mouse and the cursor movement from GLFW, the latches and the injected input.
  void PollEvents();

  // Copies this frame's keys, buttons, cursor and movement out.
  void GetInputState(InputState& out) const;
  // Overwrites them (after the poll); the previous frame's state and the latches stay as polled.
  void SetInputState(const InputState& state);

  // Holds a key down (or lets it go) until told otherwise; codes outside 0..511 are ignored.
  void InjectKey(int key, bool down);
  // The same for mouse buttons 0..7.
  void InjectMouseButton(int button, bool down);

  // Hides and locks the cursor for mouse look (or frees it); the next poll reports no movement.
  void SetCursorCaptured(bool captured);
  // Moves the window onto the monitor under its centre at that monitor's mode, or back to the
  // windowed rectangle it had; nothing without a window or when already in that state.
  void SetFullscreen(bool on);
  // Nothing without a window.
  void SetTitle(const std::string& title);
  // Vsync on or off: through present_hook when set, else GLFW's swap interval for the current context.
  void SetSwapInterval(bool on);
  // Presents the OpenGL back buffer; nothing when present_hook is set or there is no window.
  void SwapBuffers();
  // GLFW's close flag, or the system's stop (SIGTERM, SIGINT) heard; true without a window, so a
  // main loop over it ends.
  bool ShouldClose() const;
  // Sets GLFW's close flag.
  void RequestClose();

  // True between a GLFW start in Create and Destroy: GLFW may be called only then.
  static bool GlfwActive();

 private:
  bool m_has_position_hint = false;
  int m_position_hint_x = 0;
  int m_position_hint_y = 0;
};

// ---- placement rules of the window, apart from GLFW so they can be checked ----

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The requested size, scaled down with its proportions (truncating, each side at least 1) when the
// work area is narrower or lower; unchanged when either has a side <= 0.
glm::ivec2 FitToWorkArea(int width, int height, int work_width, int work_height);

// The 0-based monitor for QS_MONITOR's number n: the one named "\\.\DISPLAY<n>", else the n-th
// (1-based) when there are that many; -1 when n <= 0 or neither applies.
int ChooseMonitorIndex(const std::vector<std::string>& adapter_names, int n);

// Where a window of that size opens in the work area: centred, or at its corner when larger.
glm::ivec2 CentredPosition(const ScreenRect& work_area, int width, int height);

// The monitor that fullscreen takes: the primary unless the window's centre lies in other monitors'
// video-mode rectangles, the last of which wins.
int MonitorAtPoint(const std::vector<ScreenRect>& mode_rects, int primary, int x, int y);

// ---- two small value helpers ----

// An index with a name, the name's storage taken over.
std::pair<uint32_t, std::string> MakeIndexedName(uint32_t index, std::string&& name);
// Truncates both components.
glm::ivec2 ToIvec2(const glm::vec2& value);

}  // namespace qs

// The GLFW side of the window: creation, the per-frame input arrays and fullscreen placement.
#include "app/core/Window.h"

#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "platform/MonitorNames.h"
#include "platform/Process.h"
#include "platform/StopSignals.h"
#include "app/core/GlDebug.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace qs {
namespace {

// Create fits the size to the primary monitor, sets the GLFW hints, opens the window and, when
// asked, loads OpenGL. Each frame PollEvents merges GLFW's state, the presses latched by callbacks
// and injected input into one set of arrays, keeping the previous set so that KeyPressed and
// MousePressed can detect a change. SetFullscreen remembers the windowed rectangle to return to.
// The placement functions at the end work on plain numbers and make no GLFW calls.
constexpr int kFirstPolledKey = GLFW_KEY_SPACE;  // 32
constexpr int kLastPolledKey = GLFW_KEY_LAST;    // 348

// One flag for the whole process, since GLFW itself is initialised and terminated process-wide.
bool g_glfwActive = false;

void OnGlfwError(int code, const char* description) {
  Log("error", "GLFW %d: %s", code, description ? description : "");
}

Window* Owner(GLFWwindow* handle) { return static_cast<Window*>(glfwGetWindowUserPointer(handle)); }

// Remembers a press until the next poll, so a key pressed and released between two frames still
// counts as down for one. GLFW reports unknown keys as -1, which the range test drops.
void OnKey(GLFWwindow* handle, int key, int scancode, int action, int mods) {
  Window* window = Owner(handle);
  if (window != nullptr && action == GLFW_PRESS && key >= 0 && key < Window::kKeyCount)
    window->key_latch[key] = true;
}

void OnMouseButton(GLFWwindow* handle, int button, int action, int mods) {
  Window* window = Owner(handle);
  if (window != nullptr && action == GLFW_PRESS && button >= 0 && button < Window::kMouseButtonCount)
    window->mouse_latch[button] = true;
}

void InstallCallbacks(GLFWwindow* handle, Window* window) {
  glfwSetWindowUserPointer(handle, window);
  glfwSetKeyCallback(handle, OnKey);
  glfwSetMouseButtonCallback(handle, OnMouseButton);
}

void EnableRawMotion(GLFWwindow* handle) {
  if (glfwRawMouseMotionSupported()) glfwSetInputMode(handle, GLFW_RAW_MOUSE_MOTION, GLFW_TRUE);
}

// The cast turns a negative code into a huge number, so one comparison rejects both ends: -1
// becomes 4294967295.
bool InRange(int code, int count) { return static_cast<unsigned>(code) < static_cast<unsigned>(count); }

}  // namespace

Window::~Window() {
  if (handle != nullptr) Destroy();
}

bool Window::GlfwActive() { return g_glfwActive; }

bool Window::Create(int width, int height, const std::string& title, bool fullscreen, bool visible, bool focused,
                    bool opengl) {
  if (!WindowSizeFits(width, height)) {
    // The options' borders hold sizes already; this keeps GLFW's own assertion away from any caller.
    Log("warn ", "A %dx%d window can't open (%lld to %lld pixels a side); using 1600x900", width, height,
        kMinWindowSide, kMaxWindowSide);
    width = 1600;
    height = 900;
  }
  // GLFW accepts the callback before glfwInit, so a failed start is logged too.
  glfwSetErrorCallback(OnGlfwError);
  if (!glfwInit()) return false;
  g_glfwActive = true;
  // Hints persist between windows; this clears those of an earlier Create.
  glfwDefaultWindowHints();

  if (GLFWmonitor* primary = glfwGetPrimaryMonitor(); primary != nullptr && width > 0 && height > 0) {
    int wx = 0, wy = 0, ww = 0, wh = 0;
    glfwGetMonitorWorkarea(primary, &wx, &wy, &ww, &wh);
    glm::ivec2 fitted = FitToWorkArea(width, height, ww, wh);
    width = fitted.x;
    height = fitted.y;
  }
  // Runs after the fitting, because the position it works out depends on the final size.
  ChooseMonitor(width, height);

  // GLFW 3.3 has no position hints: a window that must open at a chosen place is made hidden,
  // moved, then shown, so it never flashes elsewhere.
  bool placeFirst = m_has_position_hint;
  if (opengl) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 4);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 5);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    if (GlDebugRequested()) glfwWindowHint(GLFW_OPENGL_DEBUG_CONTEXT, GLFW_TRUE);
  } else {
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  }
  // A window that still has to be moved is created hidden, and shown further down only if the
  // caller wanted it visible.
  glfwWindowHint(GLFW_VISIBLE, visible && !placeFirst ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUSED, focused ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, focused ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_AUTO_ICONIFY, GLFW_FALSE);

  handle = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
  if (handle == nullptr) {
    if (opengl) Log("error", "Could not create an OpenGL 4.5 window. Is your GPU driver up to date?");
    return false;
  }
  if (placeFirst) {
    glfwSetWindowPos(handle, m_position_hint_x, m_position_hint_y);
    if (visible) glfwShowWindow(handle);
  }
  InstallCallbacks(handle, this);

  if (opengl) {
    // The swap interval, the function lookup and the extension queries below all need a current
    // context.
    glfwMakeContextCurrent(handle);
    glfwSwapInterval(1);
    auto lookup = [](const char* name) { return reinterpret_cast<GlProc>(glfwGetProcAddress(name)); };
    if (!LoadGlFunctions(lookup)) return false;
    ProbeGlFeatures(lookup, [](const char* name) { return glfwExtensionSupported(name) == GLFW_TRUE; });
    EnableGlDebugOutput();
  }
  EnableRawMotion(handle);
  // Done on the finished window, so SetFullscreen can record its windowed rectangle first.
  if (fullscreen) SetFullscreen(true);
  if (opengl) {
    auto text = [](GLenum name) {
      const GLubyte* value = glGetString(name);
      // glGetString may return null, which must not reach %s.
      return value ? reinterpret_cast<const char*>(value) : "";
    };
    Log("info ", "OpenGL %s on %s", text(GL_VERSION), text(GL_RENDERER));
  }
  return true;
}

void Window::Destroy() {
  if (handle != nullptr) glfwDestroyWindow(handle);
  handle = nullptr;
  // Ends GLFW for the whole process and would destroy any other window still open.
  glfwTerminate();
  g_glfwActive = false;
  m_has_position_hint = false;
}

glm::ivec2 Window::FramebufferSize() const {
  glm::ivec2 size(0, 0);
  if (handle != nullptr) glfwGetFramebufferSize(handle, &size.x, &size.y);
  return size;
}

bool Window::IsFullscreen() const { return handle != nullptr && glfwGetWindowMonitor(handle) != nullptr; }

void Window::ChooseMonitor(int width, int height) {
  // Cleared first, so each early return below leaves the window without a chosen place.
  m_has_position_hint = false;
  std::optional<std::string> value = platform::GetEnv("QS_MONITOR");
  if (!value) return;
  // Text that isn't a number gives 0, which the next test turns away.
  int n = std::atoi(value->c_str());
  if (n <= 0 || !g_glfwActive) return;
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  int chosen = ChooseMonitorIndex(platform::MonitorAdapterNames(monitors, count), n);
  if (chosen < 0) return;
  ScreenRect work;
  glfwGetMonitorWorkarea(monitors[chosen], &work.x, &work.y, &work.width, &work.height);
  glm::ivec2 position = CentredPosition(work, width, height);
  m_has_position_hint = true;
  m_position_hint_x = position.x;
  m_position_hint_y = position.y;
}

bool Window::KeyDown(int key) const { return InRange(key, kKeyCount) && keys[key]; }

// True only in the frame where the key goes down: down now, up at the poll before.
bool Window::KeyPressed(int key) const { return InRange(key, kKeyCount) && keys[key] && !prev_keys[key]; }

bool Window::MouseDown(int button) const { return InRange(button, kMouseButtonCount) && mouse[button]; }

bool Window::MousePressed(int button) const {
  return InRange(button, kMouseButtonCount) && mouse[button] && !prev_mouse[button];
}

void Window::PollEvents() {
  // The old state must be saved before the loops below overwrite it.
  std::memcpy(prev_keys, keys, sizeof keys);
  std::memcpy(prev_mouse, mouse, sizeof mouse);
  // The callbacks run inside this call and fill the latches, so it has to come before they are
  // read.
  if (g_glfwActive) glfwPollEvents();

  // Starts at 32 because glfwGetKey reports an error for lower codes.
  for (int k = kFirstPolledKey; k <= kLastPolledKey; ++k) {
    bool pressed = handle != nullptr && glfwGetKey(handle, k) == GLFW_PRESS;
    // A latch lasts for one poll, while an injected key stays down until InjectKey lifts it.
    keys[k] = pressed || key_latch[k] || injected_keys[k];
  }
  for (int b = 0; b < kMouseButtonCount; ++b) {
    bool pressed = handle != nullptr && glfwGetMouseButton(handle, b) == GLFW_PRESS;
    mouse[b] = pressed || mouse_latch[b] || injected_mouse[b];
  }
  std::memset(key_latch, 0, sizeof key_latch);
  std::memset(mouse_latch, 0, sizeof mouse_latch);

  // Starting from the last position gives zero motion when there is no window to ask.
  double x = cursor_x, y = cursor_y;
  if (handle != nullptr) glfwGetCursorPos(handle, &x, &y);
  // After a capture change the cursor position may jump; taking the new one as the base keeps that
  // jump out of the mouse motion.
  if (cursor_reset) {
    cursor_x = x;
    cursor_y = y;
    cursor_reset = false;
  }
  float dx = 0.0f, dy = 0.0f;
  if (cursor_captured) {
    dx = static_cast<float>(x - cursor_x);
    dy = static_cast<float>(y - cursor_y);
  }
  // Injected motion counts even when the cursor isn't captured, and is used up by this poll.
  mouse_dx = dx + injected_dx;
  mouse_dy = dy + injected_dy;
  injected_dx = 0.0f;
  injected_dy = 0.0f;
  cursor_x = x;
  cursor_y = y;
}

void Window::GetInputState(InputState& out) const {
  for (int k = 0; k < kKeyCount; ++k) out.keys[k] = keys[k] ? 1 : 0;
  for (int b = 0; b < kMouseButtonCount; ++b) out.mouse[b] = mouse[b] ? 1 : 0;
  out.cursor_x = cursor_x;
  out.cursor_y = cursor_y;
  out.mouse_dx = mouse_dx;
  out.mouse_dy = mouse_dy;
}

// Replaces the current state until the next PollEvents. The previous arrays stay as they are, so a
// key set here counts as pressed if it was up at the poll before.
void Window::SetInputState(const InputState& state) {
  for (int k = 0; k < kKeyCount; ++k) keys[k] = state.keys[k] != 0;
  for (int b = 0; b < kMouseButtonCount; ++b) mouse[b] = state.mouse[b] != 0;
  cursor_x = state.cursor_x;
  cursor_y = state.cursor_y;
  mouse_dx = state.mouse_dx;
  mouse_dy = state.mouse_dy;
}

void Window::InjectKey(int key, bool down) {
  if (InRange(key, kKeyCount)) injected_keys[key] = down;
}

void Window::InjectMouseButton(int button, bool down) {
  if (InRange(button, kMouseButtonCount)) injected_mouse[button] = down;
}

void Window::SetCursorCaptured(bool captured) {
  cursor_captured = captured;
  if (handle != nullptr)
    glfwSetInputMode(handle, GLFW_CURSOR, captured ? GLFW_CURSOR_DISABLED : GLFW_CURSOR_NORMAL);
  cursor_reset = true;
}

void Window::SetFullscreen(bool on) {
  // Leaving when nothing changes also keeps a second call from saving the fullscreen rectangle as
  // the windowed one.
  if (handle == nullptr || on == IsFullscreen()) return;
  if (!on) {
    glfwSetWindowMonitor(handle, nullptr, windowed_x, windowed_y, windowed_width, windowed_height, 0);
    return;
  }
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  GLFWmonitor* primary = glfwGetPrimaryMonitor();
  if (monitors == nullptr || count <= 0 || primary == nullptr) return;  // GLFW has logged why

  // Saved while still windowed; the return from fullscreen uses these four values.
  glfwGetWindowPos(handle, &windowed_x, &windowed_y);
  glfwGetWindowSize(handle, &windowed_width, &windowed_height);
  std::vector<ScreenRect> rects(count);
  int primaryIndex = 0;
  for (int i = 0; i < count; ++i) {
    if (monitors[i] == primary) primaryIndex = i;
    glfwGetMonitorPos(monitors[i], &rects[i].x, &rects[i].y);
    if (const GLFWvidmode* mode = glfwGetVideoMode(monitors[i])) {
      rects[i].width = mode->width;
      rects[i].height = mode->height;
    }
  }
  // The window's centre picks the monitor: at x 1900 with width 400 it is 2100, so a monitor
  // starting at 1920 is chosen although the window begins left of it.
  int chosen =
      MonitorAtPoint(rects, primaryIndex, windowed_x + windowed_width / 2, windowed_y + windowed_height / 2);
  const GLFWvidmode* mode = glfwGetVideoMode(monitors[chosen]);
  if (mode == nullptr) return;
  glfwSetWindowMonitor(handle, monitors[chosen], 0, 0, mode->width, mode->height, mode->refreshRate);
}

void Window::SetTitle(const std::string& title) {
  if (handle != nullptr) glfwSetWindowTitle(handle, title.c_str());
}

void Window::SetSwapInterval(bool on) {
  // With a hook set, presenting belongs to it: it gets the interval choice here, and SwapBuffers
  // leaves GLFW's buffers alone.
  if (present_hook) {
    present_hook(on);
    return;
  }
  if (handle != nullptr && glfwGetCurrentContext() != nullptr) glfwSwapInterval(on ? 1 : 0);
}

void Window::SwapBuffers() {
  if (!present_hook && handle != nullptr) glfwSwapBuffers(handle);
}

bool Window::ShouldClose() const {
  // Having no window counts as closed, so a loop that tests this ends; so does a stop request from
  // the platform layer.
  return handle == nullptr || glfwWindowShouldClose(handle) == GLFW_TRUE || platform::StopRequested() != 0;
}

void Window::RequestClose() {
  if (handle != nullptr) glfwSetWindowShouldClose(handle, GLFW_TRUE);
}

// ---- placement rules ----

glm::ivec2 FitToWorkArea(int width, int height, int work_width, int work_height) {
  if (width <= 0 || height <= 0 || work_width <= 0 || work_height <= 0) return {width, height};
  if (work_width >= width && work_height >= height) return {width, height};
  // The tighter side sets one scale for both, which keeps the shape: 3200x1600 in a 1600x1000 area
  // gives min(0.625, 0.5), so 1600x800. A size that already fits was returned unchanged above.
  double scale = std::min(static_cast<double>(work_height) / height, static_cast<double>(work_width) / width);
  // Truncation could turn a very thin side into 0; at least one pixel is kept.
  return {std::max(1, static_cast<int>(width * scale)), std::max(1, static_cast<int>(height * scale))};
}

int ChooseMonitorIndex(const std::vector<std::string>& adapter_names, int n) {
  if (n <= 0) return -1;
  std::string wanted = "\\\\.\\DISPLAY" + std::to_string(n);
  for (size_t i = 0; i < adapter_names.size(); ++i)
    if (adapter_names[i] == wanted) return static_cast<int>(i);
  // Without a matching name, n is a position counted from 1: with two monitors, 2 gives index 1
  // and 3 gives -1.
  return n <= static_cast<int>(adapter_names.size()) ? n - 1 : -1;
}

glm::ivec2 CentredPosition(const ScreenRect& work_area, int width, int height) {
  // A 1600-wide window in an area 1920 wide starting at x 1920 lands at 1920 + 160 = 2080. One
  // larger than the area starts at its left or top edge, not before it.
  return {work_area.x + std::max(0, (work_area.width - width) / 2),
          work_area.y + std::max(0, (work_area.height - height) / 2)};
}

int MonitorAtPoint(const std::vector<ScreenRect>& mode_rects, int primary, int x, int y) {
  int chosen = primary;
  for (size_t i = 0; i < mode_rects.size(); ++i) {
    const ScreenRect& r = mode_rects[i];
    // The right and bottom edges are excluded, so x 1920 belongs to the monitor starting there and
    // not to its left neighbour. Where rectangles overlap the last one wins; a point outside them
    // all keeps the primary.
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) chosen = static_cast<int>(i);
  }
  return chosen;
}

std::pair<uint32_t, std::string> MakeIndexedName(uint32_t index, std::string&& name) {
  return {index, std::move(name)};
}

// The casts cut towards zero: 2.9 becomes 2 and -2.9 becomes -2.
glm::ivec2 ToIvec2(const glm::vec2& value) { return {static_cast<int>(value.x), static_cast<int>(value.y)}; }

}  // namespace qs

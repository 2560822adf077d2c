// The window: a real OpenGL 4.5 core window on the X server (Xvfb and llvmpipe here), its per-frame
// key, button and cursor arrays fed by injection, by X key events and by the callbacks, the
// replay snapshot, fullscreen, and the placement rules; and the failure without a display.
#include "app/core/GlLoader.h"
#include "ui/UiKeyTaps.h"
#include "app/core/Window.h"
#include "platform/MonitorNames.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <backends/imgui_impl_glfw.h>
#include <imgui.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace qs {
namespace {

using test::LogCapture;

// A small visible OpenGL window; fails the test when it can't be made.
// Environment variables a test changes, put back as they were when it ends: the tests of a
// suite share one process, and a later one needs the display an earlier one took away.
class KeptEnvironment {
 public:
  explicit KeptEnvironment(std::vector<std::string> names) {
    for (std::string& name : names) {
      // Looked up before name is moved from. The value is copied into a string because the pointer
      // getenv returns may not outlive a later setenv or unsetenv.
      const char* value = std::getenv(name.c_str());
      m_kept.push_back({std::move(name), value != nullptr, value ? value : ""});
    }
  }
  ~KeptEnvironment() {
    for (const Kept& k : m_kept) {
      // A variable that was set, even to an empty string, is written back over whatever the test
      // left; one that wasn't set is removed again.
      if (k.set) setenv(k.name.c_str(), k.value.c_str(), 1);
      else unsetenv(k.name.c_str());
    }
  }
  // A copy would put the environment back a second time, at the end of its own life.
  KeptEnvironment(const KeptEnvironment&) = delete;
  KeptEnvironment& operator=(const KeptEnvironment&) = delete;

 private:
  struct Kept {
    std::string name;
    bool set;
    std::string value;
  };
  std::vector<Kept> m_kept;
};

// Destroying in the destructor closes the window even when a failed ASSERT leaves the test early.
// The constructor can't return a result, so tests check created before they use the window.
struct OpenWindow {
  explicit OpenWindow(bool opengl = true, int width = 320, int height = 240) {
    if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 0);
    created = window.Create(width, height, "Emberwell window test", false, true, true, opengl);
  }
  // Also runs after a failed Create and after a test has called Destroy itself, so Destroy must
  // bear being called with no window open.
  ~OpenWindow() { window.Destroy(); }
  Window window;
  bool created = false;
};

// An X server of the test's own, for what depends on the one pointer a server has: tests running
// beside this one warp and grab the pointer of the shared server.
class PrivateDisplay {
 public:
  // Starts Xvfb as a child process and points DISPLAY at it, so this object has to be made before
  // the window that should open there. If the pipe, the fork or the server fails, Ready stays
  // false.
  PrivateDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      // The child keeps only the write end. Its descriptor number goes to Xvfb as text and stays
      // valid across the exec, since pipe doesn't mark it close-on-exec.
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      // Reached only when the exec failed. _exit skips the exit handlers and buffered output the
      // child inherited from the test process.
      _exit(127);
    }
    // As long as the parent held a write end of its own, the read below would never see end of
    // file, and a server that failed to start would hang the test.
    close(fds[1]);
    // Xvfb writes its display number once it accepts clients; end of file means it didn't start.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) {
      // A server that answers "99" becomes the display ":99".
      setenv("DISPLAY", (":" + number).c_str(), 1);
      m_ready = true;
    }
  }
  ~PrivateDisplay() {
    if (m_pid > 0) {
      // The signal asks the server to end, and waitpid then collects it so that no zombie process
      // stays behind.
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool Ready() const { return m_ready; }

 private:
  // As a member it is built before the constructor body changes DISPLAY, and destroyed after the
  // destructor body has stopped the server.
  KeptEnvironment m_display{{"DISPLAY"}};  // the shared server's again once this one is gone
  // Stays -1 when there is no child, which keeps the destructor from signalling anything.
  pid_t m_pid = -1;
  bool m_ready = false;
};

// Waits (a little) for the X server to answer requests that GLFW sends asynchronously.
void Settle() {
  // Ten polls with 10 ms after each, so about a tenth of a second in all.
  for (int i = 0; i < 10; ++i) {
    glfwPollEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Real key events from the X server to the window (sent to it, so they arrive whichever window has
// the focus while other tests run beside this one), through libX11 loaded at run time as GLFW does.
class FakeKeyboard {
 public:
  FakeKeyboard() {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);  // stays loaded: GLFW uses it too
    if (!x11) return;
    m_keycode = reinterpret_cast<KeysymToKeycode>(dlsym(x11, "XKeysymToKeycode"));
    m_send = reinterpret_cast<SendEvent>(dlsym(x11, "XSendEvent"));
    m_sync = reinterpret_cast<XSyncFn>(dlsym(x11, "XSync"));
  }
  // A missing library or symbol leaves a null pointer, so Tap may only be called once this is
  // true.
  bool Ready() const { return m_keycode && m_send && m_sync; }
  // Presses and releases the key (an X keysym) before anyone polls.
  void Tap(GLFWwindow* window, unsigned long keysym) {
    Display* display = glfwGetX11Display();
    XEvent event = {};
    event.xkey.display = display;
    event.xkey.window = glfwGetX11Window(window);
    // Key codes depend on the server's keyboard mapping, so the keysym is translated for this
    // display first.
    event.xkey.keycode = m_keycode(display, keysym);
    event.xkey.same_screen = True;
    event.type = KeyPress;
    m_send(display, event.xkey.window, True, KeyPressMask, &event);
    // type overlaps the first field of xkey in the XEvent union, so the same event, with its key
    // and window, is sent again as a release.
    event.type = KeyRelease;
    m_send(display, event.xkey.window, True, KeyReleaseMask, &event);
    // Waits until the server has handled both events, so they are there for the next poll. False
    // keeps the queued events; True would throw them away.
    m_sync(display, False);
  }

 private:
  using KeysymToKeycode = unsigned char (*)(Display*, unsigned long);
  using SendEvent = int (*)(Display*, ::Window, int, long, XEvent*);
  using XSyncFn = int (*)(Display*, int);
  KeysymToKeycode m_keycode = nullptr;
  SendEvent m_send = nullptr;
  XSyncFn m_sync = nullptr;
};

TEST(Window, OpensAnOpenGl45CoreContextAndLoadsTheEntryPoints) {
  LogCapture log;
  OpenWindow w;
  ASSERT_TRUE(w.created);
  ASSERT_NE(w.window.handle, nullptr);
  EXPECT_TRUE(Window::GlfwActive());

  GLint major = 0, minor = 0, profile = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  // Joins the two numbers for one comparison: 4.6 gives 46 and passes, 4.4 gives 44 and fails.
  EXPECT_GE(major * 10 + minor, 45);
  EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);

  std::string version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  std::string renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  // Ties the test to Mesa's software renderer: on a hardware driver this check fails.
  EXPECT_NE(renderer.find("llvmpipe"), std::string::npos) << renderer;
  EXPECT_TRUE(log.Has("info ", "OpenGL " + version + " on " + renderer));
  EXPECT_TRUE(log.Contains("GPU features: variable rate shading "));
  EXPECT_FALSE(log.Contains("OpenGL function not available"));
  EXPECT_NE(glBindSampler, nullptr);

  // The context draws: clear to a colour and read it back.
  glViewport(0, 0, 320, 240);
  glClearColor(1.0f, 0.5f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  unsigned char pixel[4] = {};
  // Read before SwapBuffers, because the back buffer's content is undefined after a swap.
  glReadPixels(10, 10, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  EXPECT_EQ(pixel[0], 255);
  // 0.5 * 255 is 127.5, which may be stored as 127 or 128.
  EXPECT_NEAR(pixel[1], 128, 1);
  EXPECT_EQ(pixel[2], 0);
  w.window.SwapBuffers();

  EXPECT_EQ(w.window.FramebufferSize(), glm::ivec2(320, 240));
  EXPECT_FALSE(w.window.ShouldClose());
  w.window.RequestClose();
  EXPECT_TRUE(w.window.ShouldClose());
  w.window.Destroy();
  EXPECT_EQ(w.window.handle, nullptr);
  // With the only window gone GLFW is shut down as well, so the next Create has to start it again.
  EXPECT_FALSE(Window::GlfwActive());
}

TEST(Window, OpensWithoutAClientApiForVulkan) {
  LogCapture log;
  OpenWindow w(false);
  ASSERT_TRUE(w.created);
  // Vulkan brings its own surface, so GLFW must make the window without a GL context; nothing
  // about OpenGL is logged either.
  EXPECT_EQ(glfwGetWindowAttrib(w.window.handle, GLFW_CLIENT_API), GLFW_NO_API);
  EXPECT_FALSE(log.Contains("OpenGL"));
}

TEST(Window, CanBeCreatedAgainAfterDestroy) {
  Window window;
  ASSERT_TRUE(window.Create(160, 120, "first", false, false, false, false));
  window.Destroy();
  // The second window asks for OpenGL where the first had no client API, so a choice left over
  // from the first would show. glGetString answers only with a current context.
  ASSERT_TRUE(window.Create(160, 120, "second", false, false, false, true));
  EXPECT_NE(glGetString(GL_VERSION), nullptr);
  window.Destroy();
}

TEST(Window, FailsWithTheGlfwErrorLoggedWithoutADisplay) {
  // Made before the two variables are removed, so that it keeps the values the later tests need.
  // Both go, so GLFW finds no display of either kind.
  const KeptEnvironment kept({"DISPLAY", "WAYLAND_DISPLAY"});
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  LogCapture log;
  Window window;
  EXPECT_FALSE(window.Create(320, 240, "no display", false, true, true, true));
  EXPECT_EQ(window.handle, nullptr);
  // 65544 is 0x10008, GLFW_PLATFORM_ERROR. The lambda after << runs only if the check fails, and
  // then lists every captured line.
  EXPECT_TRUE(log.Has("error", "GLFW 65544: X11: The DISPLAY environment variable is missing")) << [&] {
    std::string all;
    for (auto& line : log.Lines()) all += line.level + " " + line.text + "\n";
    return all;
  }();
  // The rest of the window stays usable and harmless.
  window.PollEvents();
  EXPECT_FALSE(window.KeyDown(GLFW_KEY_W));
  // Without a window ShouldClose answers true, so a loop that waits for it ends at once.
  EXPECT_TRUE(window.ShouldClose());
  window.SetFullscreen(true);
  EXPECT_FALSE(window.IsFullscreen());
  window.Destroy();
}

TEST(Window, InjectedKeysAndButtonsHoldUntilInjectedUp) {
  OpenWindow w;
  ASSERT_TRUE(w.created);
  Window& window = w.window;

  // Injection only records what is held; the frame arrays that KeyDown reads are filled by the
  // next PollEvents.
  window.InjectKey(GLFW_KEY_W, true);
  window.InjectMouseButton(GLFW_MOUSE_BUTTON_RIGHT, true);
  window.PollEvents();
  EXPECT_TRUE(window.KeyDown(GLFW_KEY_W));
  EXPECT_TRUE(window.KeyPressed(GLFW_KEY_W)) << "pressed in the frame it first went down";
  EXPECT_TRUE(window.MouseDown(GLFW_MOUSE_BUTTON_RIGHT));
  EXPECT_TRUE(window.MousePressed(GLFW_MOUSE_BUTTON_RIGHT));
  EXPECT_FALSE(window.KeyDown(GLFW_KEY_S));

  for (int frame = 0; frame < 3; ++frame) {
    window.PollEvents();
    EXPECT_TRUE(window.KeyDown(GLFW_KEY_W)) << "still held, whatever the keyboard does";
    // Pressed means down in this frame and up in the one before, so a held key counts in its first
    // frame only.
    EXPECT_FALSE(window.KeyPressed(GLFW_KEY_W)) << "pressed only once";
    EXPECT_TRUE(window.MouseDown(GLFW_MOUSE_BUTTON_RIGHT));
    EXPECT_FALSE(window.MousePressed(GLFW_MOUSE_BUTTON_RIGHT));
  }

  window.InjectKey(GLFW_KEY_W, false);
  window.InjectMouseButton(GLFW_MOUSE_BUTTON_RIGHT, false);
  window.PollEvents();
  EXPECT_FALSE(window.KeyDown(GLFW_KEY_W));
  EXPECT_FALSE(window.MouseDown(GLFW_MOUSE_BUTTON_RIGHT));

  // Codes outside the arrays are neither injected nor read.
  for (int code : {-1, 512, 100000}) {
    window.InjectKey(code, true);
    window.InjectMouseButton(code, true);
    EXPECT_FALSE(window.KeyDown(code));
    EXPECT_FALSE(window.KeyPressed(code));
    EXPECT_FALSE(window.MouseDown(code));
  }
  // GLFW's mouse buttons run from 0 to 7, so 8 is the first one outside. The whole injected array
  // is checked afterwards, to catch a write that landed on another button.
  window.InjectMouseButton(8, true);
  window.PollEvents();
  EXPECT_FALSE(window.MouseDown(8));
  for (bool held : window.injected_mouse) EXPECT_FALSE(held);
}

TEST(Window, AKeyTappedBetweenPollsIsDownForExactlyOneFrame) {
  OpenWindow w;
  ASSERT_TRUE(w.created);
  FakeKeyboard keyboard;
  ASSERT_TRUE(keyboard.Ready());
  Window& window = w.window;
  // Gives the new window time to appear and uses up the events that come with it, so the next poll
  // sees only the tap.
  Settle();
  window.PollEvents();

  constexpr unsigned long kXkA = 0x61;  // XK_a
  keyboard.Tap(window.handle, kXkA);
  window.PollEvents();
  EXPECT_EQ(glfwGetKey(window.handle, GLFW_KEY_A), GLFW_RELEASE) << "the key is up again when polled";
  // The polled state has already lost the tap; it is the latch set by the key callback that makes
  // the key count as down for this frame.
  EXPECT_TRUE(window.KeyDown(GLFW_KEY_A));
  EXPECT_TRUE(window.KeyPressed(GLFW_KEY_A));
  window.PollEvents();
  EXPECT_FALSE(window.KeyDown(GLFW_KEY_A));
  EXPECT_FALSE(window.KeyPressed(GLFW_KEY_A));
}

TEST(Window, ATapBetweenPollsReachesTheUiForThatOneFrameButAnInjectedKeyDoesNot) {
  OpenWindow w;
  ASSERT_TRUE(w.created);
  FakeKeyboard keyboard;
  ASSERT_TRUE(keyboard.Ready());
  Window& window = w.window;
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // A renderer back end would normally build the font atlas. There is none here, so it has to be
  // done by hand before the first new frame.
  io.Fonts->Build();
  // Passing true installs the back end's callbacks, which call on to those already set. Installed
  // after the window's own, they leave its key latch working.
  ASSERT_TRUE(ImGui_ImplGlfw_InitForOpenGL(window.handle, true));
  UiKeyTaps taps;
  // Show comes last, on top of the key states the back end has just brought up to date, and after
  // the poll that fills the window's arrays.
  auto frame = [&] {
    window.PollEvents();
    ImGui_ImplGlfw_NewFrame();
    taps.Show(window, io);
  };
  Settle();
  frame();

  constexpr unsigned long kXkA = 0x61;  // XK_a
  keyboard.Tap(window.handle, kXkA);
  // The steps of frame are written out here so that the key can be checked between the back end's
  // update and Show.
  window.PollEvents();
  ImGui_ImplGlfw_NewFrame();
  EXPECT_FALSE(io.KeysDown[GLFW_KEY_A]) << "the back end alone loses a tap between polls";
  taps.Show(window, io);
  EXPECT_TRUE(io.KeysDown[GLFW_KEY_A]);
  frame();
  EXPECT_FALSE(io.KeysDown[GLFW_KEY_A]) << "let go at the next frame";
  frame();
  EXPECT_FALSE(io.KeysDown[GLFW_KEY_A]);

  window.InjectKey(GLFW_KEY_B, true);
  frame();
  EXPECT_TRUE(window.KeyDown(GLFW_KEY_B));
  EXPECT_FALSE(io.KeysDown[GLFW_KEY_B]) << "an injected key is the script's input, not the UI's";
  window.InjectKey(GLFW_KEY_B, false);

  io.KeysDown[GLFW_KEY_C] = true;  // as a simulated UI key holds it: no tap, so Show leaves it
  frame();
  frame();
  EXPECT_TRUE(io.KeysDown[GLFW_KEY_C]);

  // The back end goes first, because its shutdown still uses the ImGui context.
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
}

TEST(Window, TheKeyCallbackLatchesOnlyPressesOfCodesInRange) {
  OpenWindow w;
  ASSERT_TRUE(w.created);
  Window& window = w.window;
  // Drive the window's own callbacks as GLFW would during the poll.
  GLFWkeyfun key = glfwSetKeyCallback(window.handle, nullptr);
  // GLFW can't be asked for a callback, but setting one returns the one before. Swapping in null
  // and putting the old one straight back gets at it.
  glfwSetKeyCallback(window.handle, key);
  GLFWmousebuttonfun button = glfwSetMouseButtonCallback(window.handle, nullptr);
  glfwSetMouseButtonCallback(window.handle, button);
  ASSERT_NE(key, nullptr);
  ASSERT_NE(button, nullptr);

  // GLFW_KEY_UNKNOWN is -1, which would land before the array if it weren't turned away.
  key(window.handle, GLFW_KEY_UNKNOWN, 0, GLFW_PRESS, 0);
  key(window.handle, 600, 0, GLFW_PRESS, 0);
  key(window.handle, GLFW_KEY_B, 0, GLFW_REPEAT, 0);
  key(window.handle, GLFW_KEY_C, 0, GLFW_RELEASE, 0);
  key(window.handle, GLFW_KEY_D, 0, GLFW_PRESS, 0);
  button(window.handle, -1, GLFW_PRESS, 0);
  button(window.handle, 9, GLFW_PRESS, 0);
  button(window.handle, GLFW_MOUSE_BUTTON_MIDDLE, GLFW_PRESS, 0);
  // Of the five key calls only the press of D may count: two codes are out of range, one call is a
  // repeat and one a release.
  int latched = 0;
  for (bool on : window.key_latch) latched += on;
  EXPECT_EQ(latched, 1);
  EXPECT_TRUE(window.key_latch[GLFW_KEY_D]);

  // No real key is down, so D and the middle button show in this frame through their latches alone
  // and are up again after the next poll.
  window.PollEvents();
  EXPECT_TRUE(window.KeyPressed(GLFW_KEY_D));
  EXPECT_FALSE(window.KeyDown(GLFW_KEY_B));
  EXPECT_FALSE(window.KeyDown(GLFW_KEY_C));
  EXPECT_TRUE(window.MousePressed(GLFW_MOUSE_BUTTON_MIDDLE));
  for (bool on : window.key_latch) EXPECT_FALSE(on) << "the poll clears the latches";
  window.PollEvents();
  EXPECT_FALSE(window.KeyDown(GLFW_KEY_D));
  EXPECT_FALSE(window.MouseDown(GLFW_MOUSE_BUTTON_MIDDLE));
}

TEST(Window, TheFirstPollAfterCaptureReportsNoMovement) {
  // Declared before the window, so it is destroyed after it: the window closes while its server
  // still runs.
  PrivateDisplay display;
  ASSERT_TRUE(display.Ready()) << "Xvfb did not start";
  OpenWindow w;
  ASSERT_TRUE(w.created);
  Window& window = w.window;
  window.PollEvents();

  window.SetCursorCaptured(true);
  EXPECT_EQ(glfwGetInputMode(window.handle, GLFW_CURSOR), GLFW_CURSOR_DISABLED);
  glfwSetCursorPos(window.handle, 5000.0, -3000.0);  // a wild jump before the first poll
  window.PollEvents();
  // The first poll after capture only takes the cursor's position as the new starting point, so
  // the jump doesn't turn the view.
  EXPECT_EQ(window.mouse_dx, 0.0f);
  EXPECT_EQ(window.mouse_dy, 0.0f);

  // GLFW may have moved the locked cursor while polling; measure from where it is now.
  double x = 0.0, y = 0.0;
  glfwGetCursorPos(window.handle, &x, &y);
  EXPECT_EQ(window.cursor_x, x);
  glfwSetCursorPos(window.handle, x + 10.0, y - 5.0);
  window.injected_dx = 2.0f;
  window.injected_dy = 1.0f;
  window.PollEvents();
  // Cursor and injected movement add up: 10 + 2 = 12 across and -5 + 1 = -4 down.
  EXPECT_FLOAT_EQ(window.mouse_dx, 12.0f);
  EXPECT_FLOAT_EQ(window.mouse_dy, -4.0f);
  EXPECT_EQ(window.injected_dx, 0.0f) << "injected movement is used once";
  window.PollEvents();
  EXPECT_EQ(window.mouse_dx, 0.0f);

  // Freed, the cursor moves nothing, but injected movement still arrives.
  window.SetCursorCaptured(false);
  EXPECT_EQ(glfwGetInputMode(window.handle, GLFW_CURSOR), GLFW_CURSOR_NORMAL);
  window.PollEvents();
  glfwSetCursorPos(window.handle, 40.0, 30.0);
  window.injected_dx = -3.0f;
  window.PollEvents();
  // Only the injected -3 arrives, although the cursor was moved to 40, 30 in the same frame;
  // cursor_x and cursor_y still follow it.
  EXPECT_FLOAT_EQ(window.mouse_dx, -3.0f);
  EXPECT_FLOAT_EQ(window.mouse_dy, 0.0f);
  EXPECT_DOUBLE_EQ(window.cursor_x, 40.0);
  EXPECT_DOUBLE_EQ(window.cursor_y, 30.0);
}

TEST(Window, TheInputSnapshotReplacesThisFrameButNotThePreviousOne) {
  Window window;  // no GLFW needed: the snapshot is plain state
  window.InjectKey(GLFW_KEY_E, true);
  window.injected_dx = 4.0f;
  // The poll moves the injected key and movement into the frame state, which is what GetInputState
  // copies.
  window.PollEvents();
  Window::InputState recorded;
  window.GetInputState(recorded);
  EXPECT_EQ(recorded.keys[GLFW_KEY_E], 1);
  EXPECT_EQ(recorded.keys[GLFW_KEY_F], 0);
  EXPECT_EQ(recorded.mouse_dx, 4.0f);

  Window player;
  player.InjectKey(GLFW_KEY_Q, true);
  player.PollEvents();
  player.PollEvents();  // Q now held in both frames
  player.key_latch[GLFW_KEY_Z] = true;
  // Edited by hand so that the button, the cursor and the vertical movement each carry a value the
  // player's own poll didn't produce.
  recorded.mouse[GLFW_MOUSE_BUTTON_LEFT] = 1;
  recorded.cursor_x = 12.5;
  recorded.cursor_y = -7.25;
  recorded.mouse_dy = -1.5f;
  player.SetInputState(recorded);

  EXPECT_TRUE(player.KeyDown(GLFW_KEY_E));
  // E is down in the snapshot and was up in the player's last poll, so it counts as pressed. Q is
  // the reverse: up now, but still down in prev_keys.
  EXPECT_TRUE(player.KeyPressed(GLFW_KEY_E)) << "presses come from the previous frame the poll left";
  EXPECT_FALSE(player.KeyDown(GLFW_KEY_Q));
  EXPECT_TRUE(player.prev_keys[GLFW_KEY_Q]);
  EXPECT_TRUE(player.key_latch[GLFW_KEY_Z]) << "latches untouched";
  EXPECT_TRUE(player.MousePressed(GLFW_MOUSE_BUTTON_LEFT));
  EXPECT_EQ(player.cursor_x, 12.5);
  EXPECT_EQ(player.cursor_y, -7.25);
  EXPECT_EQ(player.mouse_dx, 4.0f);
  EXPECT_EQ(player.mouse_dy, -1.5f);

  Window::InputState again;
  player.GetInputState(again);
  // Compares the arrays whole, so a key that is set or lost anywhere in the round trip shows up.
  EXPECT_EQ(std::memcmp(again.keys, recorded.keys, sizeof again.keys), 0);
  EXPECT_EQ(std::memcmp(again.mouse, recorded.mouse, sizeof again.mouse), 0);
}

TEST(Window, FullscreenTwiceKeepsTheFirstWindowedRectangle) {
  OpenWindow w;
  ASSERT_TRUE(w.created);
  Window& window = w.window;
  glfwSetWindowPos(window.handle, 40, 30);
  Settle();
  int x = 0, y = 0;
  // Read back instead of taking 40, 30 for granted, as a window manager may place the window
  // elsewhere.
  glfwGetWindowPos(window.handle, &x, &y);

  window.SetFullscreen(true);
  Settle();
  ASSERT_TRUE(window.IsFullscreen());
  EXPECT_EQ(window.windowed_x, x);
  EXPECT_EQ(window.windowed_y, y);
  EXPECT_EQ(window.windowed_width, 320);
  EXPECT_EQ(window.windowed_height, 240);
  // Fullscreen takes the size of the monitor's current video mode, so the screen doesn't change
  // resolution.
  const GLFWvidmode* mode = glfwGetVideoMode(glfwGetPrimaryMonitor());
  int width = 0, height = 0;
  glfwGetWindowSize(window.handle, &width, &height);
  EXPECT_EQ(width, mode->width);
  EXPECT_EQ(height, mode->height);

  window.SetFullscreen(true);
  // Had the second call saved the size again, leaving fullscreen would give a window as large as
  // the monitor instead of 320 x 240.
  EXPECT_EQ(window.windowed_width, 320) << "the second call must not save the fullscreen size";
  EXPECT_EQ(window.windowed_height, 240);

  window.SetFullscreen(false);
  Settle();
  EXPECT_FALSE(window.IsFullscreen());
  glfwGetWindowSize(window.handle, &width, &height);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
}

TEST(Window, ALargeRequestShrinksToTheWorkArea) {
  if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 0);
  // GLFW is started only to read the work area and stopped again, so that the window's Create
  // begins from nothing.
  ASSERT_EQ(glfwInit(), GLFW_TRUE);
  int wx, wy, ww, wh;
  glfwGetMonitorWorkarea(glfwGetPrimaryMonitor(), &wx, &wy, &ww, &wh);
  glfwTerminate();

  // Three times the width but twice the height: the width needs the smaller scale, a third, so it
  // decides and the height ends below the work area's.
  OpenWindow w(false, ww * 3, wh * 2);
  ASSERT_TRUE(w.created);
  Settle();
  int width = 0, height = 0;
  glfwGetWindowSize(w.window.handle, &width, &height);
  EXPECT_EQ(glm::ivec2(width, height), FitToWorkArea(ww * 3, wh * 2, ww, wh));
  EXPECT_LE(width, ww);
  EXPECT_LE(height, wh);
}

TEST(Window, QsMonitorCentresTheWindowOnTheChosenMonitor) {
  setenv("QS_MONITOR", "1", 1);
  OpenWindow w(false, 200, 100);
  ASSERT_TRUE(w.created);
  Settle();
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  ASSERT_GE(count, 1);
  std::vector<std::string> names = platform::MonitorAdapterNames(monitors, count);
  ASSERT_EQ(static_cast<int>(names.size()), count);
  int index = ChooseMonitorIndex(names, 1);
  ASSERT_GE(index, 0);
  // The escapes stand for \\.\DISPLAY1, the Windows style of adapter name, which the X11 build has
  // to supply as well for QS_MONITOR to work.
  EXPECT_EQ(names[index], "\\\\.\\DISPLAY1");
  ScreenRect work;
  glfwGetMonitorWorkarea(monitors[index], &work.x, &work.y, &work.width, &work.height);
  int x = 0, y = 0;
  glfwGetWindowPos(w.window.handle, &x, &y);
  // The expected place comes from the same rule that the placement tests below check with plain
  // numbers.
  EXPECT_EQ(glm::ivec2(x, y), CentredPosition(work, 200, 100));
  EXPECT_NE(x, 0) << "a 200 x 100 window is not at the corner of any real work area";
}

TEST(Window, VsyncGoesToThePresentHookWhenSet) {
  OpenWindow w;
  ASSERT_TRUE(w.created);
  std::vector<bool> calls;
  // Set after the window was created, so vsync calls made during Create aren't in the list. The
  // exact comparison also shows that SwapBuffers doesn't call the hook.
  w.window.present_hook = [&](bool on) { calls.push_back(on); };
  w.window.SetSwapInterval(false);
  w.window.SetSwapInterval(true);
  w.window.SwapBuffers();
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
}

TEST(Window, SetTitleRenamesTheWindow) {
  OpenWindow w(false);
  ASSERT_TRUE(w.created);
  w.window.SetTitle("Emberwell - Harbour");
  Settle();
  // GLFW 3.3 can't read a title back; the X server's WM_NAME property holds it.
  Display* display = glfwGetX11Display();
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(x11, nullptr);
  using FetchName = int (*)(Display*, ::Window, char**);
  using Free = int (*)(void*);
  auto fetch = reinterpret_cast<FetchName>(dlsym(x11, "XFetchName"));
  auto release = reinterpret_cast<Free>(dlsym(x11, "XFree"));
  char* name = nullptr;
  ASSERT_TRUE(fetch(display, glfwGetX11Window(w.window.handle), &name));
  EXPECT_STREQ(name, "Emberwell - Harbour");
  // Xlib allocated the string, so it goes back through XFree and not free.
  release(name);
  // Gives up only the reference taken by this test's dlopen; the library stays loaded while GLFW
  // holds its own.
  dlclose(x11);
}

// ---- placement rules ----

TEST(WindowPlacement, FitToWorkArea) {
  struct Case {
    int width, height, work_width, work_height;
    glm::ivec2 expected;
  };
  // The smaller of the two side ratios scales both sides. In the first row 1040 / 2160 is below
  // 1920 / 3840, and 3840 * 1040 / 2160 = 1848.9 is cut to 1848. In the last, 1 * 100 / 5000 would
  // be cut to 0 and is raised to 1.
  const Case cases[] = {
      {3840, 2160, 1920, 1040, {1848, 1040}},  // scale 1040 / 2160, truncated
      {1600, 900, 1280, 680, {1208, 680}},
      {1600, 900, 1920, 1040, {1600, 900}},    // fits: unchanged
      {1600, 900, 1000, 2000, {1000, 562}},    // narrower: width decides
      {1600, 900, 0, 0, {1600, 900}},          // no work area known
      {5000, 1, 100, 100, {100, 1}},           // each side at least 1
  };
  for (const Case& c : cases)
    EXPECT_EQ(FitToWorkArea(c.width, c.height, c.work_width, c.work_height), c.expected)
        << c.width << "x" << c.height << " in " << c.work_width << "x" << c.work_height;
}

TEST(WindowPlacement, MonitorChoiceByAdapterNameThenByOrder) {
  const std::vector<std::string> secondListedFirst = {"\\\\.\\DISPLAY2", "\\\\.\\DISPLAY1"};
  EXPECT_EQ(ChooseMonitorIndex(secondListedFirst, 2), 0) << "the name wins over GLFW's order";
  EXPECT_EQ(ChooseMonitorIndex(secondListedFirst, 1), 1);
  // 5 is neither in a name nor a place in a list of two, so there is no monitor for it. Numbers
  // count from 1, which rules out 0 and -2.
  EXPECT_EQ(ChooseMonitorIndex(secondListedFirst, 5), -1);
  EXPECT_EQ(ChooseMonitorIndex(secondListedFirst, 0), -1);
  EXPECT_EQ(ChooseMonitorIndex(secondListedFirst, -2), -1);
  const std::vector<std::string> unnamed = {"\\\\.\\DISPLAY7", "\\\\.\\DISPLAY9"};
  EXPECT_EQ(ChooseMonitorIndex(unnamed, 2), 1) << "no name matches: the n-th in GLFW's list";
  EXPECT_EQ(ChooseMonitorIndex(unnamed, 3), -1);
  // DISPLAY10 begins with DISPLAY1 and is listed first, so a prefix match would answer 0.
  const std::vector<std::string> tenth = {"\\\\.\\DISPLAY10", "\\\\.\\DISPLAY1"};
  EXPECT_EQ(ChooseMonitorIndex(tenth, 1), 1) << "exact match, not a prefix";
}

TEST(WindowPlacement, CentredInTheWorkAreaOrAtItsCorner) {
  // Half of what is left over on each side: (1280 - 640) / 2 = 320 and (680 - 500) / 2 = 90, added
  // to the work area's corner.
  EXPECT_EQ(CentredPosition({1920, 0, 1280, 680}, 640, 500), glm::ivec2(1920 + 320, 90));
  EXPECT_EQ(CentredPosition({100, 50, 1281, 681}, 640, 500), glm::ivec2(100 + 320, 50 + 90));  // integer halves
  // The window is larger than the area both ways. Centring would give 100 - 20 = 80 and 50 - 50 =
  // 0, outside the area, so the corner is used.
  EXPECT_EQ(CentredPosition({100, 50, 600, 400}, 640, 500), glm::ivec2(100, 50));
}

TEST(WindowPlacement, FullscreenTakesTheLastMonitorUnderTheCentre) {
  // The third rectangle lies inside the second, as two monitors showing overlapping parts of the
  // desktop would.
  const std::vector<ScreenRect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}, {1920, 0, 1280, 720}};
  EXPECT_EQ(MonitorAtPoint(monitors, 0, 960, 540), 0);
  EXPECT_EQ(MonitorAtPoint(monitors, 0, 2000, 100), 2) << "overlapping: the last wins";
  // The third monitor ends at 1920 + 1280 = 3200, so x = 3500 is on the second alone.
  EXPECT_EQ(MonitorAtPoint(monitors, 0, 3500, 1000), 1);
  EXPECT_EQ(MonitorAtPoint(monitors, 1, -500, -500), 1) << "off every monitor: the primary";
  // The point is just past the first monitor's last pixel and below the third, which ends at 720.
  // The fallback is 0 here, so the 1 is a real hit.
  EXPECT_EQ(MonitorAtPoint(monitors, 0, 1920, 1080), 1) << "right and bottom edges are outside";
}

TEST(WindowHelpers, IndexedNameTakesTheStorageAndIvec2Truncates) {
  // 64 characters are too many for the small buffer inside common string types, so the text is on
  // the heap and a move hands over the same address. A short string would be copied to a new
  // place.
  std::string name(64, 'x');
  const char* storage = name.data();
  auto named = MakeIndexedName(7, std::move(name));
  EXPECT_EQ(named.first, 7u);
  EXPECT_EQ(named.second.data(), storage);
  // Cut towards zero: rounding down would make -1.9 into -2.
  EXPECT_EQ(ToIvec2({1.9f, -1.9f}), glm::ivec2(1, -1));
}

}  // namespace
}  // namespace qs

// The private X server: Xvfb started with -displayfd, which writes the display number it took.
#include "support/XScreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stb_image_write.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace qs::test {
namespace {

// A library that didn't load and a symbol it lacks both give null, which the callers test for.
template <typename Fn>
Fn Load(void* library, const char* name) {
  return library ? reinterpret_cast<Fn>(dlsym(library, name)) : nullptr;
}

// The Xlib functions used here, found at run time. dlsym returns untyped addresses, so the
// compiler can't check these signatures: each must match Xlib's own declaration.
struct X11 {
  Display* (*open)(const char*) = nullptr;
  int (*close)(Display*) = nullptr;
  Status (*queryTree)(Display*, Window, Window*, Window*, Window**, unsigned int*) = nullptr;
  Status (*attributes)(Display*, Window, XWindowAttributes*) = nullptr;
  int (*free)(void*) = nullptr;
  XImage* (*getImage)(Display*, Drawable, int, int, unsigned int, unsigned int, unsigned long, int) = nullptr;
  KeyCode (*keycode)(Display*, KeySym) = nullptr;
  int (*sync)(Display*, Bool) = nullptr;
  int (*focus)(Display*, Window, int, Time) = nullptr;
  Atom (*atom)(Display*, const char*, Bool) = nullptr;
  Status (*send)(Display*, Window, Bool, long, XEvent*) = nullptr;
  int (*warp)(Display*, Window, Window, int, int, unsigned int, unsigned int, int, int) = nullptr;
  int (*resize)(Display*, Window, unsigned int, unsigned int) = nullptr;
};

X11& Api(void* library) {
  static X11 api;
  // One table serves every XScreen. It is filled by the first call whose library has XOpenDisplay;
  // after that the argument no longer matters.
  if (!api.open && library) {
    api.open = Load<decltype(api.open)>(library, "XOpenDisplay");
    api.close = Load<decltype(api.close)>(library, "XCloseDisplay");
    api.queryTree = Load<decltype(api.queryTree)>(library, "XQueryTree");
    api.attributes = Load<decltype(api.attributes)>(library, "XGetWindowAttributes");
    api.free = Load<decltype(api.free)>(library, "XFree");
    api.getImage = Load<decltype(api.getImage)>(library, "XGetImage");
    api.keycode = Load<decltype(api.keycode)>(library, "XKeysymToKeycode");
    api.sync = Load<decltype(api.sync)>(library, "XSync");
    api.focus = Load<decltype(api.focus)>(library, "XSetInputFocus");
    api.atom = Load<decltype(api.atom)>(library, "XInternAtom");
    api.send = Load<decltype(api.send)>(library, "XSendEvent");
    api.warp = Load<decltype(api.warp)>(library, "XWarpPointer");
    api.resize = Load<decltype(api.resize)>(library, "XResizeWindow");
  }
  return api;
}

using FakeKeyEvent = int (*)(Display*, unsigned int, Bool, unsigned long);

}  // namespace

// Clamps like Picture::At but has no test for an empty grab, so width and height must be above 0.
std::array<int, 3> ScreenGrab::At(int x, int y) const {
  x = std::clamp(x, 0, width - 1);
  y = std::clamp(y, 0, height - 1);
  const size_t at = (static_cast<size_t>(y) * width + x) * 3;
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

// Cuts the box to the grab instead of clamping, so outside pixels don't weigh in; when nothing is
// left, as with an empty grab, the result is 0.
float ScreenGrab::MeanBrightness(int x0, int y0, int x1, int y1) const {
  double sum = 0.0;
  int count = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, height); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, width); ++x) {
      const std::array<int, 3> c = At(x, y);
      sum += (c[0] + c[1] + c[2]) / 3.0;
      ++count;
    }
  return count ? static_cast<float>(sum / count) : 0.0f;
}

bool ScreenGrab::SavePng(const std::string& path) const {
  // The last argument is the row stride in bytes; rows are packed. The width test turns away the
  // empty grab that Grab returns on failure.
  return width > 0 && stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
}

void KeepGrab(const ScreenGrab& grab, const std::string& name) {
  if (const char* folder = std::getenv("QS_UI_SHOTS")) grab.SavePng(std::string(folder) + "/" + name);
}

bool PixelDiffers(const ScreenGrab& a, const ScreenGrab& b, int x, int y, int threshold) {
  const std::array<int, 3> p = a.At(x, y), q = b.At(x, y);
  return std::abs(p[0] - q[0]) > threshold || std::abs(p[1] - q[1]) > threshold || std::abs(p[2] - q[2]) > threshold;
}

Box DifferenceBox(const ScreenGrab& a, const ScreenGrab& b, int threshold) {
  // Starts inside out, so the first differing pixel sets all four sides: (5, 7) gives {5, 7, 6,
  // 8}. Grabs of different sizes give the same empty box as equal ones, so a caller who cares must
  // compare sizes first.
  Box box{a.width, a.height, 0, 0};
  if (a.width != b.width || a.height != b.height) return Box{};
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      if (PixelDiffers(a, b, x, y, threshold)) {
        box.x0 = std::min(box.x0, x);
        box.y0 = std::min(box.y0, y);
        box.x1 = std::max(box.x1, x + 1);
        box.y1 = std::max(box.y1, y + 1);
      }
    }
  return box.x1 > box.x0 ? box : Box{};
}

// Loads the libraries, starts Xvfb and connects to it. Each early return leaves m_display null, so
// Ready() stays false and the caller needs no other error path.
XScreen::XScreen(int width, int height) : m_width(width), m_height(height) {
  m_x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
  m_xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_GLOBAL);
  m_fakeKey = reinterpret_cast<void*>(Load<FakeKeyEvent>(m_xtst, "XTestFakeKeyEvent"));
  X11& x = Api(m_x11);
  if (!x.open) return;

  int pipeFds[2];
  if (pipe(pipeFds) != 0) return;
  // The child inherits the pipe's write end under the same number, so it can be passed as text.
  const std::string fd = std::to_string(pipeFds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn is done.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);  // O_WRONLY
  const int spawned = posix_spawnp(&m_server, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy left open, the read below would never see the end of the pipe if Xvfb quit
  // without writing a number.
  close(pipeFds[1]);
  if (spawned != 0) {
    // After a failed spawn the pid has no defined value; -1 keeps the destructor from signalling
    // some other process.
    m_server = -1;
    close(pipeFds[0]);
    return;
  }
  std::string number;
  // Blocks until Xvfb has written its number and a newline, or has closed the pipe. A "7" becomes
  // the display name ":7"; nothing read means that no server came up.
  char c = 0;
  while (read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
  close(pipeFds[0]);
  if (number.empty()) return;
  m_name = ":" + number;
  m_display = x.open(m_name.c_str());
}

// The connection closes before the server is stopped, because Xlib ends the whole process when it
// loses its server. waitpid then reaps the child so no zombie remains.
XScreen::~XScreen() {
  if (m_display) Api(m_x11).close(static_cast<Display*>(m_display));
  if (m_server > 0) {
    kill(m_server, SIGTERM);
    int status = 0;
    waitpid(m_server, &status, 0);
  }
}

unsigned long XScreen::FindWindow() {
  X11& x = Api(m_x11);
  Display* display = static_cast<Display*>(m_display);
  // Only direct children of the root are looked at: without a window manager to reparent them,
  // those are the top-level windows.
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  unsigned long found = 0;
  if (!x.queryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    // Unmapped windows and ones at most 16 pixels wide don't count. XQueryTree lists children from
    // bottom to top, so keeping the last match picks the topmost.
    if (x.attributes(display, children[i], &attributes) && attributes.map_state == IsViewable && attributes.width > 16)
      found = children[i];
  }
  if (children) x.free(children);
  return found;
}

bool XScreen::WaitForWindow(double seconds) {
  if (!Ready()) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // Remembered for Tap, CloseWindow and ResizeWindow, so this wait has to succeed before the
    // latter two do anything.
    m_window = FindWindow();
    if (m_window) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<float> XScreen::WaitUntilLit(double seconds, float brightness, int y0, int y1) {
  std::vector<float> history;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // The grab that ends the wait is recorded too, so the last entry tells the caller whether the
    // band lit up or time ran out.
    history.push_back(Grab().MeanBrightness(0, y0, m_width, y1));
    if (history.back() > brightness) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return history;
}

void XScreen::WaitUntilSteady(double seconds, int y0, int y1) {
  // No brightness is within 1 % of -1, so the first grab never counts as still. Three matches in a
  // row thus take four grabs, about 1.5 seconds at least.
  float last = -1.0f;
  int still = 0;
  GrabUntil(seconds, 500, [&](const ScreenGrab& grab) {
    const float now = grab.MeanBrightness(0, y0, m_width, y1);
    // The comparison is strict and relative, so an all-black band (0 < 0) never counts as steady
    // and waits out the full time.
    still = std::abs(now - last) < 0.01f * now ? still + 1 : 0;
    last = now;
    return still == 3;
  });
}

ScreenGrab XScreen::GrabUntil(double seconds, int everyMs, const std::function<bool(const ScreenGrab&)>& ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  ScreenGrab grab = Grab();
  // Each grab is tested before the clock, so even 0 seconds tests one. On a timeout the last grab
  // comes back without having passed, and the caller has to check it again.
  while (!ready(grab) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    grab = Grab();
  }
  return grab;
}

void XScreen::Tap(unsigned long keysym, int holdMs, int afterMs) {
  if (!Ready()) return;
  X11& x = Api(m_x11);
  Display* display = static_cast<Display*>(m_display);
  auto fake = reinterpret_cast<FakeKeyEvent>(m_fakeKey);
  // No window manager hands out the focus, so the window gets it here; otherwise the key could go
  // elsewhere.
  if (m_window) x.focus(display, m_window, RevertToParent, CurrentTime);
  // XTEST takes the keyboard's key codes, not keysyms.
  const unsigned int code = x.keycode(display, keysym);
  fake(display, code, True, CurrentTime);
  // Waits until the server has handled the press, so holdMs is not cut short by a request still
  // sitting in Xlib's buffer.
  x.sync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  fake(display, code, False, CurrentTime);
  x.sync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
}

ScreenGrab XScreen::Grab() {
  ScreenGrab grab;
  if (!m_display) return grab;
  X11& x = Api(m_x11);
  Display* display = static_cast<Display*>(m_display);
  XImage* image = x.getImage(display, DefaultRootWindow(display), 0, 0, m_width, m_height, AllPlanes, ZPixmap);
  if (!image) return grab;
  grab.width = m_width;
  grab.height = m_height;
  grab.rgb.resize(static_cast<size_t>(m_width) * m_height * 3);
  for (int y = 0; y < m_height; ++y)
    for (int px = 0; px < m_width; ++px) {
      // XGetPixel and XDestroyImage are macros that call through the image's own function
      // pointers, so they need no entry in the X11 table.
      const unsigned long pixel = XGetPixel(image, px, y);
      uint8_t* out = &grab.rgb[(static_cast<size_t>(y) * m_width + px) * 3];
      // The shifts fit the 0xRRGGBB layout of the 24-bit screen: 0x336699 gives 0x33, 0x66 and
      // 0x99.
      out[0] = static_cast<uint8_t>((pixel & image->red_mask) >> 16);
      out[1] = static_cast<uint8_t>((pixel & image->green_mask) >> 8);
      out[2] = static_cast<uint8_t>(pixel & image->blue_mask);
    }
  XDestroyImage(image);
  return grab;
}

// Sends the WM_DELETE_WINDOW message a window manager would send. It is only a request: the
// program decides what to do, and this doesn't wait for the window to go.
void XScreen::CloseWindow() {
  if (!m_display || !m_window) return;
  X11& x = Api(m_x11);
  Display* display = static_cast<Display*>(m_display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = m_window;
  // False makes the server create the atom if no client has named it yet, so the result is usable
  // either way.
  event.xclient.message_type = x.atom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(x.atom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  x.send(display, m_window, False, NoEventMask, &event);
  x.sync(display, False);
}

void XScreen::ResizeWindow(int width, int height) {
  if (!m_display || !m_window) return;
  X11& x = Api(m_x11);
  // Ready() doesn't cover this function, so it is tested on its own.
  if (!x.resize) return;
  x.resize(static_cast<Display*>(m_display), m_window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  x.sync(static_cast<Display*>(m_display), False);
}

}  // namespace qs::test

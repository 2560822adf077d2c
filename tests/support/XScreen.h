// A private X server for tests that press keys on the player and read its picture off the screen,
// as a person at the machine would: its own Xvfb (so no other test's window takes the focus or
// covers the player), key presses through the XTEST extension, and the screen read back. libX11
// and libXtst are loaded at run time.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qs::test {

// An RGB picture grabbed from the screen, rows top to bottom.
struct ScreenGrab {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  std::array<int, 3> At(int x, int y) const;
  // The mean of the three channels over the box [x0, x1) x [y0, y1).
  float MeanBrightness(int x0, int y0, int x1, int y1) const;
  // Writes the grab as a PNG (for a person to look at); false when it can't.
  bool SavePng(const std::string& path) const;
};

// Writes the grab into the folder QS_UI_SHOTS names, when it is set, for a person to look at.
void KeepGrab(const ScreenGrab& grab, const std::string& name);

// The box of pixels that differ (by more than `threshold` in a channel) between two grabs of one
// size; empty (x1 <= x0) when none do.
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int Width() const { return x1 - x0; }
  int Height() const { return y1 - y0; }
};
Box DifferenceBox(const ScreenGrab& a, const ScreenGrab& b, int threshold = 24);
// Whether the pixel differs so between two grabs of one size.
bool PixelDiffers(const ScreenGrab& a, const ScreenGrab& b, int x, int y, int threshold = 24);

class XScreen {
 public:
  // Starts Xvfb with one screen of the size; Ready() tells whether it runs and answers.
  XScreen(int width, int height);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  bool Ready() const { return m_display != nullptr && m_fakeKey != nullptr; }
  // The DISPLAY value for a child process.
  const std::string& DisplayName() const { return m_name; }
  // Waits up to `seconds` for a viewable top-level window; true when one appeared.
  bool WaitForWindow(double seconds);
  // Grabs the screen every few milliseconds until the band of rows [y0, y1) is brighter than
  // `brightness` on average (the level shows), at most `seconds`; the band's brightness per grab.
  std::vector<float> WaitUntilLit(double seconds, float brightness, int y0, int y1);
  // Waits until the band's brightness has held within 1 % over three grabs half a second apart,
  // at most `seconds`: a fade runs in game time, which a busy machine's slow frames stretch.
  void WaitUntilSteady(double seconds, int y0, int y1);
  // Grabs the screen every `everyMs` until `ready` holds for a grab (at most `seconds`); the last
  // grab. A busy machine's slow frames show a key's effect late.
  ScreenGrab GrabUntil(double seconds, int everyMs, const std::function<bool(const ScreenGrab&)>& ready);
  // Presses the key (an X keysym) for `holdMs`, lets it go and waits `afterMs`.
  void Tap(unsigned long keysym, int holdMs = 90, int afterMs = 450);
  // The whole screen as it is now.
  ScreenGrab Grab();
  // Asks the player's window to close, as its close button does.
  void CloseWindow();
  // Resizes the player's window, as a person dragging its corner does (there is no window manager).
  void ResizeWindow(int width, int height);

 private:
  unsigned long FindWindow();

  pid_t m_server = -1;
  std::string m_name;
  void* m_display = nullptr;
  unsigned long m_window = 0;
  int m_width, m_height;
  void* m_x11 = nullptr;
  void* m_xtst = nullptr;
  void* m_fakeKey = nullptr;
};

}  // namespace qs::test

// The frame's time step: the raw step capped at 0.1 s, smoothed over the last 8 frames with the
// error carried forward (so a hitch is paid back over the next frames), and the frame-rate cap.
// Main thread only.
#pragma once

#include <functional>

namespace qs {

// The smoothing state of the time step.
struct FrameTimeSmoother {
  float ring[8] = {};
  int count = 0;       // counts up without bound
  float error = 0.0f;  // kept within +-0.05 s

  // Returns the smoothed step for this frame's raw step (already capped).
  float Smooth(float dt);
};

// The raw step: exactly 1/60 s in screenshot mode, else min(now - last, 0.1).
float RawFrameStep(double now, double last, bool screenshotMode);

// The frame-rate cap on a fixed cadence of 1 / max(fps, 10) s.
class FrameRateLimiter {
 public:
  using Clock = std::function<double()>;           // seconds
  using Sleep = std::function<void(double)>;       // sleeps about that many seconds
  FrameRateLimiter(Clock clock, Sleep sleep, std::function<void()> yield);

  // Waits until the next deadline and returns the new one; a frame more than one period late
  // restarts the cadence from now without waiting.
  double Limit(float fps);
  double Deadline() const { return m_deadline; }

 private:
  Clock m_clock;
  Sleep m_sleep;
  std::function<void()> m_yield;
  double m_deadline = 0.0;
};

}  // namespace qs

/*
 * Steadies the time step and paces the frames. The smoother and the limiter share no state; the
 * limiter reaches time only through the functions it is given.
 */
#include "app/core/FrameTime.h"

#include <algorithm>

namespace qs {

float FrameTimeSmoother::Smooth(float dt) {
  ring[count % 8] = dt;
  ++count;
  const int m = std::min(count, 8);
  float avg = 0.0f;
  for (int i = 0; i < m; ++i) avg += ring[i] / static_cast<float>(m);
  const float s = std::max(0.0f, avg + 0.25f * error);
  // After steady 0.016 s steps, a 0.1 s step returns 0.0265; the 0.0735 left over is held at 0.05,
  // and a quarter of that joins the next step.
  error = std::clamp(dt + error - s, -0.05f, 0.05f);
  return s;
}

float RawFrameStep(double now, double last, bool screenshotMode) {
  if (screenshotMode) return 1.0f / 60.0f;
  return static_cast<float>(std::min(now - last, 0.1));
}

FrameRateLimiter::FrameRateLimiter(Clock clock, Sleep sleep, std::function<void()> yield)
    : m_clock(std::move(clock)), m_sleep(std::move(sleep)), m_yield(std::move(yield)) {}

double FrameRateLimiter::Limit(float fps) {
  const double period = 1.0 / std::max(static_cast<double>(fps), 10.0);
  double now = m_clock();
  if (m_deadline <= 0.0 || now - m_deadline > period) {
    m_deadline = now + period;
    return m_deadline;
  }
  while (now < m_deadline) {
    // Sleeps to 1.5 ms before the deadline, as a sleep may overrun, and yields through the rest.
    if (m_deadline - now > 0.002) m_sleep(m_deadline - now - 0.0015);
    else m_yield();
    now = m_clock();
  }
  m_deadline += period;
  return m_deadline;
}

}  // namespace qs

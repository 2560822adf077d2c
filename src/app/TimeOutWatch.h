// The time-out's last resort. The frame loop hears --timeout between frames only, so a frame that
// never ends (a GPU wait without end, work the driver takes minutes over) would hold the run for
// ever; this watch ends the process a few seconds after the time-out unless the loop ended first.
//
//   { TimeOutWatch watch(options.timeout - glfwGetTime()); while (...) Frame(); }
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qs {

class TimeOutWatch {
 public:
  // How long after the time-out a frame may still run before the process ends.
  static constexpr double kGraceSeconds = 5.0;

  // Watches for `secondsLeft` + the grace; nothing when `timeout` is 0 (no time-out set).
  TimeOutWatch(double timeout, double secondsLeft);
  // Stops watching: the loop ended in time.
  ~TimeOutWatch();
  TimeOutWatch(const TimeOutWatch&) = delete;
  TimeOutWatch& operator=(const TimeOutWatch&) = delete;

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopped = false;
  std::thread m_thread;
};

}  // namespace qs

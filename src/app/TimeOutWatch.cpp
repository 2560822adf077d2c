#include "app/TimeOutWatch.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "app/core/Log.h"

namespace qs {

TimeOutWatch::TimeOutWatch(double timeout, double secondsLeft) {
  if (!(timeout > 0.0)) return;
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(std::max(0.0, secondsLeft) + kGraceSeconds));
  m_thread = std::thread([this, end, timeout] {
    std::unique_lock lock(m_mutex);
    if (m_wake.wait_until(lock, end, [this] { return m_stopped; })) return;
    Log("warn ", "Timed out after %.0f s; a frame did not end, so the run ends now", timeout);
    // The frame still holds the main thread and the GPU: nothing can be shut down in order.
    std::_Exit(0);
  });
}

TimeOutWatch::~TimeOutWatch() {
  if (!m_thread.joinable()) return;
  {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

}  // namespace qs

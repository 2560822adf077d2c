// The watchdog thread of a state: wakes at the running budget's deadline or the run's end and
// installs the count hook on the running thread once either has passed.
#include "script/LuaRunWatch.h"

#include "app/core/Log.h"

#include <algorithm>
#include <system_error>

namespace qs::lua_detail {

RunWatch::RunWatch(const StateInfo& info, lua_State* main) : m_info(info), m_main(main), m_running(main) {}

RunWatch::~RunWatch() { Stop(); }

void RunWatch::Configure(double seconds, std::optional<Clock::time_point> end) {
  std::lock_guard lock(m_mutex);
  m_seconds = seconds;
  m_end = end;
  if (m_thread.joinable() || m_quit || (seconds <= 0.0 && !end)) {
    m_wake.notify_one();
    return;
  }
  try {
    m_thread = std::thread(&RunWatch::Run, this);
  } catch (const std::system_error& e) {
    Log("error", "Scripts: no watchdog thread (%s); a script that hangs is not stopped", e.what());
  }
}

void RunWatch::Stop() {
  {
    std::lock_guard lock(m_mutex);
    m_quit = true;
  }
  m_wake.notify_one();
  if (m_thread.joinable()) m_thread.join();
}

void RunWatch::BeginClose() {
  std::lock_guard lock(m_mutex);
  m_closing = true;
  m_running = nullptr;
}

void RunWatch::SwitchTo(lua_State* L) {
  std::lock_guard lock(m_mutex);
  m_running = m_closing && L == m_main ? nullptr : L;
  if (m_armed) Arm(m_running);
}

void RunWatch::Run() {
  std::unique_lock lock(m_mutex);
  while (!m_quit) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> wake;
    bool timeUp = false;
    if (m_seconds > 0.0) {
      // Budgets are not announced: one opened after now ends a whole limit from now or later.
      wake = now + Seconds(m_seconds);
      const Clock::time_point deadline{Clock::duration(m_info.deadline.load(std::memory_order_relaxed))};
      if (now >= deadline) {
        timeUp = true;
      } else {
        wake = std::min(*wake, deadline);
      }
    }
    if (m_end) {
      if (now >= *m_end) {
        timeUp = true;
      } else {
        wake = wake ? std::min(*wake, *m_end) : *m_end;
      }
    }
    // The hook itself tells a budget that ended meanwhile from one that ran out, and comes off.
    if (timeUp && !m_armed) {
      m_armed = true;
      Arm(m_running);
    }
    if (wake) {
      m_wake.wait_until(lock, *wake);
    } else {
      m_wake.wait(lock);
    }
  }
}

}  // namespace qs::lua_detail

#include "platform/StopSignals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace qs::platform {
namespace {

std::atomic<int> g_stop{0};  // lock-free: written by the handler, read by any thread
static_assert(std::atomic<int>::is_always_lock_free);

void OnStop(int signal) {
  g_stop.store(signal, std::memory_order_relaxed);
  // The next one takes the default action: the game is not left unkillable if it hangs on the way out.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGTERM, &fallback, nullptr);
  sigaction(SIGINT, &fallback, nullptr);
}

}  // namespace

void InstallStopSignals() {
  ::setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);  // SDL reads its hints from the environment too
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

int StopRequested() { return g_stop.load(std::memory_order_relaxed); }

}  // namespace qs::platform

#include "platform/Crash.h"

#include <atomic>
#include <csignal>
#include <execinfo.h>

namespace qs::platform {
namespace {

std::atomic<CrashHandler> g_handler{nullptr};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void OnSignal(int sig) {
  // A second crash while handling the first goes straight to the default action.
  static std::atomic_flag entered = ATOMIC_FLAG_INIT;
  if (!entered.test_and_set()) {
    if (CrashHandler handler = g_handler.load()) handler(sig);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void InstallCrashSignals(CrashHandler handler) {
  void* warm[4];
  backtrace(warm, 4);  // loads the unwinder now, not inside the signal handler
  g_handler.store(handler);
  // An alternate stack lets a stack overflow still be reported.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  sigaltstack(&ss, nullptr);
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaction(sig, &action, nullptr);
}

void WriteBacktrace(int fd) {
  void* frames[64];
  int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, fd);
}

}  // namespace qs::platform

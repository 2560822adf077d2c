// Crash signals: the Linux form of an unhandled-exception filter. The handler runs on the crashing
// thread inside a signal handler, so it must only do async-signal-safe work.
#pragma once

namespace qs::platform {

using CrashHandler = void (*)(long code);

// Installs handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT; after it returns the signal's
// default action runs (the process ends with that signal).
void InstallCrashSignals(CrashHandler handler);

// Writes the current call stack to the descriptor, one frame a line. Async-signal-safe once
// InstallCrashSignals has run (it warms up the unwinder).
void WriteBacktrace(int fd);

}  // namespace qs::platform

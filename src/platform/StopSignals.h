// The system's request that the game end: SIGTERM (a logout, a service manager, `kill`) and SIGINT
// (Ctrl+C in a terminal), heard as a click on the window's close box, so the game ends the usual way
// with its settings saved. SDL's own handlers, which only queue an event nothing reads here, are
// kept off.
#pragma once

namespace qs::platform {

// Installs the handlers (once; any thread, before SDL starts). A second signal of either kind ends
// the process at once, for a game that no longer reaches its loop.
void InstallStopSignals();

// The signal that asked the game to end (SIGTERM or SIGINT), or 0 while none has. Any thread.
int StopRequested();

}  // namespace qs::platform

// The desktop's small services for the launcher: whether Shift was held as the game started, and
// handing a web page to the desktop's browser (the Linux forms of GetAsyncKeyState and ShellExecute).
#pragma once

#include <string>

namespace qs::platform {

// X11 gives no key state before a window exists, so QS_LAUNCHER (any value) stands for Shift held.
bool ShiftHeldAtStart();

// Starts "xdg-open" with the address as its one argument (no shell); false when it isn't found or
// didn't start. The caller decides which addresses may be opened.
bool OpenWebPage(const std::string& address);

}  // namespace qs::platform

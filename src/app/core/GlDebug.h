// OpenGL debug output for tests and support: QS_GL_DEBUG=1 asks the window for a debug context, and
// once it is current the driver's errors and undefined-behaviour reports are logged at "error" as
// "OpenGL error: %s" (the first 50, then "OpenGL error: further messages not shown").
#pragma once

namespace qs {

// True when the environment asks for an OpenGL debug context (QS_GL_DEBUG=1).
bool GlDebugRequested();
// With the debug context current: synchronous debug output with the logging callback, and
// "OpenGL debug output on" logged. Nothing when the request is off.
void EnableGlDebugOutput();

}  // namespace qs

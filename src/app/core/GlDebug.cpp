/*
 * Sends OpenGL's own error reports to the log when QS_GL_DEBUG is exactly "1". The callback
 * filters by type and source, then counts what it lets through.
 */
#include "app/core/GlDebug.h"

#include "app/core/GlLoader.h"
#include "app/core/Log.h"

#include <cstdlib>
#include <cstring>

namespace qs {
namespace {

constexpr int kShownMessages = 50;
int g_messagesLogged = 0;

void APIENTRY OnGlDebugMessage(GLenum source, GLenum type, GLuint, GLenum, GLsizei, const GLchar* message,
                               const void*) {
  if (type != GL_DEBUG_TYPE_ERROR && type != GL_DEBUG_TYPE_UNDEFINED_BEHAVIOR) return;
  // A shader that doesn't compile is already logged with its info log ("Compiling ...").
  if (source == GL_DEBUG_SOURCE_SHADER_COMPILER) return;
  // Messages 1 to 50 are logged, the 51st gives the closing line, and later ones only raise the
  // count.
  if (g_messagesLogged < kShownMessages) {
    Log("error", "OpenGL error: %s", message);
  } else if (g_messagesLogged == kShownMessages) {
    Log("error", "OpenGL error: further messages not shown");
  }
  ++g_messagesLogged;
}

}  // namespace

bool GlDebugRequested() {
  const char* value = std::getenv("QS_GL_DEBUG");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

void EnableGlDebugOutput() {
  if (!GlDebugRequested() || glDebugMessageCallback == nullptr) return;
  g_messagesLogged = 0;
  glEnable(GL_DEBUG_OUTPUT);
  // Makes the driver call back on the thread and within the GL call at fault, so the plain counter
  // needs no lock.
  glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
  glDebugMessageCallback(OnGlDebugMessage, nullptr);
  Log("info ", "OpenGL debug output on");
}

}  // namespace qs

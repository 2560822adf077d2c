/*
 * Prints the message to standard error and flushes it, without waiting for an answer.
 */
#include "platform/MessageBox.h"

#include <cstdio>

namespace qs::platform {

void ShowMessageBox(const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "[Emberwell] %s\n%s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace qs::platform

// Text checks on what peers send: names cut to whole UTF-8 characters and relative paths that stay
// inside their folder.
#include <filesystem>

#include "net/NetworkImpl.h"

namespace qs {

std::string CutUtf8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  // Back off over continuation bytes to the start of the character that the cut splits.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool IsSafeRelativePath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  if (path[0] == '/' || path[0] == '\\' || path.find(':') != std::string::npos) return false;
  // Split on both separators: a peer on another system may send either.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace qs

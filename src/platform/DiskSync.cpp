/*
 * Opens the path only to get a descriptor, since syncfs flushes the whole file system behind one.
 */
#include "platform/DiskSync.h"

#include <fcntl.h>
#include <unistd.h>

namespace qs::platform {

bool SyncFileSystem(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::syncfs(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace qs::platform

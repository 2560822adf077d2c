/*
 * Takes an flock on the folder's own descriptor, so no lock file is needed; the descriptor's life
 * is the lock's life.
 */
#include "platform/FolderLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qs::platform {

FolderLock::FolderLock(const std::filesystem::path& folder) {
  m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_fd < 0) return;
  int result;
  do {
    result = ::flock(m_fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(m_fd);
    // Held() tests this, so a failed lock must look like an unopened folder.
    m_fd = -1;
  }
}

FolderLock::~FolderLock() {
  if (m_fd >= 0) ::close(m_fd);  // closing drops the lock
}

}  // namespace qs::platform

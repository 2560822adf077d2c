// A lock on a folder that every process sees: the update's apply step holds it on the work folder,
// so a game started meanwhile waits instead of copying the same files at the same time. The system
// drops it when the process ends, however it ends (flock here, LockFileEx on Windows).
#pragma once

#include <filesystem>

namespace qs::platform {

class FolderLock {
 public:
  // Waits until no other process holds the folder's lock, then holds it; Held() is false when the
  // folder can't be opened (nothing is then locked).
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  bool Held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

}  // namespace qs::platform

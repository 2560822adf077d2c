// Making what was written survive a power cut: the update's apply step writes its files out before
// it drops the marker that would let the next start finish them (syncfs here, FlushFileBuffers on
// Windows).
#pragma once

#include <filesystem>

namespace qs::platform {

// Writes every change to the file system that holds the path out to the disk; false when the
// system refused. Slow: for the few moments that must survive a power cut.
bool SyncFileSystem(const std::filesystem::path& path);

}  // namespace qs::platform

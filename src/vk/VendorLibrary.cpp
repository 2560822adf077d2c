// dlopen with RTLD_LOCAL so that one vendor library's symbols never satisfy another's.
#include "vk/VendorLibrary.h"

#include <dlfcn.h>

#include "platform/Process.h"

namespace qs::vk {

std::string VendorLibraryPath(const std::string& executablePath, const char* fileName) {
  size_t cut = executablePath.find_last_of("/\\");
  if (cut == std::string::npos) return fileName;
  return executablePath.substr(0, cut + 1) + fileName;
}

std::string VendorLibraryNextToEngine(const char* fileName) {
  return VendorLibraryPath(platform::ModulePath().string(), fileName);
}

void* VendorLibrary::Find(const char* name) const { return handle ? dlsym(handle, name) : nullptr; }

VendorLibrary OpenVendorLibrary(const std::string& path) {
  // a relative path would make the loader search its directories and the working folder
  if (path.empty() || path[0] != '/') return {};
  return VendorLibrary{dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)};
}

}  // namespace qs::vk

// Loading the optional vendor libraries (FidelityFX, XeSS, Streamline): each is looked for only in
// the executable's folder, opened by its absolute path (never searched for in the working folder or
// the library path), and never unloaded.
#pragma once

#include <string>

namespace qs::vk {

// The executable path up to and including its last '/' or '\', followed by the file name; the bare
// file name when the path has no separator.
std::string VendorLibraryPath(const std::string& executablePath, const char* fileName);
// The library's path next to the running executable.
std::string VendorLibraryNextToEngine(const char* fileName);

// An opened library; the handle is kept for the rest of the process.
struct VendorLibrary {
  void* handle = nullptr;
  explicit operator bool() const { return handle != nullptr; }
  // The exported symbol, or null.
  void* Find(const char* name) const;
};

// Opens the library at an absolute path; an empty record when the path is relative or nothing loads.
VendorLibrary OpenVendorLibrary(const std::string& path);

}  // namespace qs::vk

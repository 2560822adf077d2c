// The vendor libraries' availability on this platform: none of them is loaded.
#include "vk/VendorUpscalers.h"

namespace qs::vk {

bool FsrAvailable() { return false; }

bool XessAvailable() { return false; }

Streamline& Streamline::Get() {
  static Streamline streamline;
  return streamline;
}

}  // namespace qs::vk

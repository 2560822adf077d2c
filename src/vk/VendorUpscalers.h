// Whether the vendor upscalers and NVIDIA's libraries are there to be offered: AMD FSR through
// amd_fidelityfx_vk.dll, Intel XeSS through libxess.dll, DLSS and Reflex through Streamline.
// On Linux none of them is ever loaded (no signer check can pass, and no such library exists
// here), so every answer is false and the menus say why. Main thread only.
#pragma once

namespace qs::vk {

// True when amd_fidelityfx_vk.dll loaded with the functions the upscaler needs; false on Linux.
bool FsrAvailable();
// True when libxess.dll is loaded and the device can run XeSS; false on Linux.
bool XessAvailable();

// The one NVIDIA Streamline object: what it found at start-up.
struct Streamline {
  bool dlssAvailable = false;  // DLSS super resolution can run
  bool reflexAvailable = false;
  // The process's object; never loaded on Linux, so it reports nothing available.
  static Streamline& Get();
};

}  // namespace qs::vk

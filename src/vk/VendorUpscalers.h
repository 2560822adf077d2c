// Whether the vendor upscalers and NVIDIA's libraries are there to be offered: AMD FSR through
// libamd_fidelityfx_vk.so, Intel XeSS through libxess.so, DLSS and Reflex through Streamline.
#pragma once

#include "vk/FfxApi.h"
#include "vk/Streamline.h"
#include "vk/XessUpscaler.h"

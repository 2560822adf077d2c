// The GPU class (tier) read from the graphics API's renderer and vendor strings: it picks the
// quality preset of a first run and decides lean shading. Pure functions; any thread.
#pragma once

#include <string>

namespace qs {

// GPU tiers; the first run uses the tier as the preset index (ultra is never chosen).
enum GpuTier : int { kGpuWeak = 0, kGpuMiddle = 1, kGpuStrong = 2 };

// The tier of a renderer (device) name and vendor text, matched case-blind; unknown GPUs are strong.
int ClassifyGpu(const std::string& renderer, const std::string& vendor);

// True for a renderer that rasterizes on the CPU (llvmpipe, softpipe, swrast, Windows' software ones).
bool IsCpuRasterizer(const std::string& renderer);

// The most anisotropy OpenGL textures may ask of the renderer: 1 on a CPU rasterizer, whose
// anisotropic filter walks every texel under a pixel's footprint, so a face seen edge-on near the
// eye can hold one frame for minutes; 8 elsewhere.
float TextureAnisotropyFor(const std::string& renderer);

// True when QS_LEAN is set and is not exactly "0"; when it is unset, true for a weak (tier 0) GPU.
bool WantsLeanShading(const std::string& renderer, const std::string& vendor);

}  // namespace qs

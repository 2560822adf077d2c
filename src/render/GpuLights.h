// The level's lamps as the ray tracers of both renderers read them: one GpuLight a point, spot or
// area light (suns are the tracers' own uniforms), its reach from its range or from where its
// intensity falls to 0.003. The raster renderers make their own lists with shadow tiles and shapes.
// Main thread.
#pragma once

#include "render/GpuLight.h"

#include <cstdint>
#include <vector>

namespace qs {

class Scene;

// The lamps of the scene in the registry's view order; no upper limit. params.z is -1 and axis 0.
std::vector<GpuLight> BuildGpuLights(Scene& scene);

// Builds the lamps into the OpenGL storage buffer (made when its name is 0; at least one zeroed
// record, so it is never empty) and returns their number; `built`, when given, receives the list
// as made, so no caller reads the buffer back. Needs the OpenGL context current.
int UploadGpuLightsGl(Scene& scene, uint32_t& buffer, std::vector<GpuLight>* built = nullptr);

}  // namespace qs

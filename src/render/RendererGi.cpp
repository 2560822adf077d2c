// The OpenGL frame's probe-GI step: the ray scene and the lamps uploaded, the volume's frame with
// the frame's sun and sky, and its statistics and mark.
#include "render/RendererCore.h"

#include "render/GpuLights.h"
#include "render/RayScene.h"

namespace qs {

bool Renderer::Core::GiFrame(Scene& scene, const FrameSun& sun, const SkyLight& skyLight) {
  RayScene& rays = *m_rayScene;
  rays.UploadGl(scene);
  // Path tracing and GI never run in the same frame: they share the lamp buffer.
  const int lampCount = UploadGpuLightsGl(scene, m_pathTracer.lamp_buffer);
  m_ddgi.relocate = m_settings.gi_relocation;
  GiInputs in;
  static_cast<PathTraceInputs&>(in) = SkyInputs(sun, skyLight);
  in.lamp_buffer = m_pathTracer.lamp_buffer;
  in.lamp_count = lampCount;
  const bool updated = m_ddgi.Update(rays, in);
  m_profiler.Mark("GI probes");
  m_stats.gi_probes = static_cast<uint32_t>(updated ? m_ddgi.grid.total : 0);
  m_stats.gi_probes_moved = updated ? m_ddgi.probes_moved : 0;
  m_stats.gi_probes_off = updated ? m_ddgi.probes_off : 0;
  TakeRayStats(rays);
  return updated;
}

}  // namespace qs

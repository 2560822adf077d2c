// The OpenGL frame's path-traced step: the path tracer's inputs from the frame's sun and sky, its
// statistics and profiler mark. The temporal history can't follow a path-traced picture.
#include "render/RendererCore.h"

#include "render/RayScene.h"

#include <algorithm>

namespace qs {

// Runs one path-traced frame from sun and sky to picture: SkyInputs packs the lighting, the tracer
// renders against the shared ray scene, and only then are the counters copied out. The caller gets
// the tracer's own result.
bool Renderer::Core::PathTraceFrame(Scene& scene, const Camera& camera, glm::ivec2 displaySize, const FrameSun& sun,
                              const SkyLight& skyLight) {
  m_pathTracer.max_bounces = std::clamp(m_settings.path_bounces, 1, 16);
  const PathTraceInputs in = SkyInputs(sun, skyLight);
  const bool pictured = m_pathTracer.Render(scene, *m_rayScene, camera, displaySize, in);
  const RayScene& rays = *m_rayScene;
  // The count is signed, so it's floored first: -1 cast straight to unsigned would read
  // 4294967295.
  m_stats.path_samples = static_cast<uint32_t>(std::max(0, m_pathTracer.accumulator.samples));
  TakeRayStats(rays);
  m_profiler.Mark("path tracing");
  m_historyValid = false;
  return pictured;
}

PathTraceInputs Renderer::Core::SkyInputs(const FrameSun& sun, const SkyLight& skyLight) const {
  PathTraceInputs in;
  in.to_sun = skyLight.towards_sun;
  // With no sun present its colour and angle both go to zero, though the direction is still filled
  // in.
  in.sun_color = sun.present ? skyLight.sun_color : glm::vec3(0.0f);
  in.sun_angle = sun.present ? sun.angular_size : 0.0f;
  // A texture name of 0 means the sky has none, so m_skyEnvironment stands in.
  in.environment = m_sky.texture != 0 ? m_sky.texture : m_skyEnvironment;
  in.sky_intensity = skyLight.intensity;
  in.ibl = skyLight.ambient;
  return in;
}

void Renderer::Core::TakeRayStats(const RayScene& rays) {
  m_stats.rt_cloth_kept = rays.rt_cloth_kept;
  m_stats.rt_hair_tris = rays.rt_hair_tris;
  m_stats.rt_gather_ms = rays.rt_gather_ms;
  m_stats.rt_hair_built = rays.rt_hair_built;
  m_stats.rt_cloth_built = rays.rt_cloth_built;
  m_stats.rt_skinned_built = rays.rt_skinned_built;
  m_stats.rt_morph_built = rays.rt_morph_built;
}

}  // namespace qs

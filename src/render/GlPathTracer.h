// The OpenGL renderer's path tracer: pathtrace.comp adds one path a pixel a frame into a float
// accumulation texture and writes its running mean into the output texture, which the frame
// tone-maps in place of its raster passes. When the sum restarts or fades is PathTraceAccumulator's
// rule, shared with the Vulkan path tracer.
// Main thread, with the OpenGL context current.
#pragma once

#include "render/GpuLight.h"
#include "render/PathTraceAccumulator.h"
#include "render/Shader.h"

#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace qs {

class Scene;
class RayScene;
struct Camera;

// What the frame hands the path tracer of its sky and sun.
struct PathTraceInputs {
  glm::vec3 to_sun{0.0f, 1.0f, 0.0f};  // towards the sun
  glm::vec3 sun_color{0.0f};           // radiance; zero: no sun light
  float sun_angle = 0.0f;              // the disc's angular diameter in radians
  uint32_t environment = 0;            // the sky's equirectangular texture
  float sky_intensity = 1.0f;
  float ibl = 1.0f;
};

class GlPathTracer {
 public:
  GlPathTracer() = default;
  ~GlPathTracer() { Release(); }
  GlPathTracer(const GlPathTracer&) = delete;
  GlPathTracer& operator=(const GlPathTracer&) = delete;

  // Adds this frame's sample (building and uploading the ray scene and the lamps) and leaves the
  // mean in `output`; true when it did. The first call compiles pathtrace.comp; if that fails it
  // logs "Path tracing isn't available (its shader didn't compile)" at "error" once, returns false
  // and never runs again.
  bool Render(Scene& scene, RayScene& rays, const Camera& camera, glm::ivec2 size, const PathTraceInputs& in);
  // Deletes both textures and the lamp buffer; zeroes the size and the sample count.
  void Release();

  int32_t max_bounces = 4;  // path_bounces clamped to 1..16, set by the frame before each call
  bool failed = false;
  Shader program;
  uint32_t accumulation = 0;  // GL_RGBA32F: rgb sum, a samples
  uint32_t output = 0;        // GL_RGBA16F: the mean
  uint32_t lamp_buffer = 0;   // GpuLight records, storage binding 0
  int32_t width = 0, height = 0;
  PathTraceAccumulator accumulator;
  ShaderLibrary table = ShaderTable;  // where pathtrace.comp comes from

 private:
  void MakeTextures(glm::ivec2 size);
  std::vector<GpuLight> m_lamps;  // this frame's, as BuildGpuLights made them
};

}  // namespace qs

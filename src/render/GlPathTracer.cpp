/*
 * Adds one compute dispatch a frame to a progressive path-traced picture and keeps the textures
 * and lamp buffer it needs. Render links the program on first use, remakes the textures when the
 * size changes, then uploads the ray scene and lamps. What those uploads report goes to the
 * accumulator, whose result tells the shader whether to reset its sum and how much history to
 * keep. The order matters: the accumulator compares this frame's lamps and instance count, so both
 * uploads must come before it. Release sets the size to zero, which makes the next Render start
 * afresh.
 */
#include "render/GlPathTracer.h"

#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "render/GpuLights.h"
#include "render/RayScene.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

namespace qs {
namespace {

// The sun disc's angular radius is never taken below this.
constexpr float kSmallestSunRadius = 0.0047f;

// glTexStorage2D fixes size and format for the texture's lifetime, so a resize needs a new name
// rather than new storage. With a single level the minifying filter must not be a mipmap one, or
// the texture would be incomplete.
uint32_t MakeTexture(GLenum format, glm::ivec2 size) {
  uint32_t name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glTexStorage2D(GL_TEXTURE_2D, 1, format, size.x, size.y);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
  return name;
}

}  // namespace

// The new textures have undefined contents, so the caller must make the accumulator restart, as
// Render does through its restart flag.
void GlPathTracer::MakeTextures(glm::ivec2 size) {
  for (uint32_t* name : {&accumulation, &output}) {
    if (*name != 0) glDeleteTextures(1, name);
  }
  accumulation = MakeTexture(GL_RGBA32F, size);
  output = MakeTexture(GL_RGBA16F, size);
  width = size.x;
  height = size.y;
}

bool GlPathTracer::Render(Scene& scene, RayScene& rays, const Camera& camera, glm::ivec2 size,
                          const PathTraceInputs& in) {
  if (failed || size.x < 1 || size.y < 1) return false;
  if (program.program == 0 && !program.LinkCompute("pathtrace.comp", table)) {
    // Latching the failure makes later calls return at the top instead of linking and logging
    // again each frame.
    failed = true;
    program.Release();
    Log("error", "Path tracing isn't available (its shader didn't compile)");
    return false;
  }
  bool restart = false;
  if (size.x != width || size.y != height) {
    MakeTextures(size);
    restart = true;
  }

  const bool sceneChanged = rays.UploadGl(scene);
  const int lampCount = UploadGpuLightsGl(scene, lamp_buffer, &m_lamps);

  const float aspect = static_cast<float>(width) / static_cast<float>(std::max(height, 1));
  const glm::mat4 viewProjection = camera.Projection(aspect) * camera.View();
  // Read before Update, so the shader gets the number as it stood before this frame's update.
  const int32_t frame = accumulator.frame;
  const PathTraceAccumulator::Result result =
      accumulator.Update(restart, sceneChanged, rays.instanceCount, viewProjection, m_lamps, in.to_sun, in.sun_color,
                         in.sky_intensity, in.ibl, max_bounces);

  program.Use();
  rays.BindGl(program);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, lamp_buffer);
  glBindImageTexture(0, accumulation, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32F);
  glBindImageTexture(1, output, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
  glActiveTexture(GL_TEXTURE6);
  glBindTexture(GL_TEXTURE_2D, in.environment);
  glActiveTexture(GL_TEXTURE0);

  const float toSunLength = glm::length(in.to_sun);
  program.SetMat4("uInvViewProj", glm::inverse(viewProjection));
  program.SetVec3("uCamPos", camera.position);
  program.SetUint("uFrame", static_cast<uint32_t>(frame));
  program.SetInt("uReset", result.reset ? 1 : 0);
  program.SetFloat("uHistoryCap", result.HistoryCap());
  program.SetInt("uLightCount", lampCount);
  // A zero vector can't be normalized without dividing by zero, so straight up stands in for it.
  program.SetVec3("uToSun", toSunLength > 0.0f ? in.to_sun / toSunLength : glm::vec3(0.0f, 1.0f, 0.0f));
  program.SetVec3("uSunColor", in.sun_color);
  // sun_angle is a diameter, hence the half: 0.02 gives a radius of 0.01, while 0.008 gives 0.004
  // and is raised to 0.0047.
  program.SetFloat("uSunCosAngle", std::cos(std::max(kSmallestSunRadius, in.sun_angle * 0.5f)));
  program.SetFloat("uSkyIntensity", in.sky_intensity);
  program.SetFloat("uIBL", in.ibl);
  program.SetInt("uMaxBounces", max_bounces);
  program.SetVec2("uSize", glm::vec2(static_cast<float>(width), static_cast<float>(height)));
  // Rounds up to whole groups of 8 x 8 pixels, so a width of 1921 dispatches 241 groups and the
  // last column is still covered.
  glDispatchCompute(static_cast<GLuint>((width + 7) / 8), static_cast<GLuint>((height + 7) / 8), 1);
  // Makes the image writes visible to later texture reads of the output and to the next dispatch,
  // which reads the accumulation back.
  glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
  return true;
}

// The program and the failed flag are kept, so rendering can resume without linking again.
void GlPathTracer::Release() {
  for (uint32_t* name : {&accumulation, &output}) {
    if (*name != 0) glDeleteTextures(1, name);
    *name = 0;
  }
  if (lamp_buffer != 0) glDeleteBuffers(1, &lamp_buffer);
  lamp_buffer = 0;
  width = height = 0;
  accumulator.samples = 0;
}

}  // namespace qs

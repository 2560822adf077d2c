/*
 * Prepares a view's lights for clustered shading: Build copies them, turns each into a view-space
 * sphere, uploads both lists and dispatches a compute shader that gets the cluster range and light
 * index buffers to fill. Bind then hands the lights, ranges and indices to the pass that shades
 * with them. Compile has to succeed before Build dispatches anything, and Build has to run before
 * Bind has buffers to offer. The four buffers live from the first Build to Release and share one
 * array, indexed by the enum below.
 */
#include "render/LightClusters.h"

#include "app/core/GlLoader.h"

#include <algorithm>
#include <cmath>

namespace qs {
namespace {

enum Buffer { kLights = 0, kClusterRanges = 1, kIndices = 2, kSpheres = 3 };
constexpr GLsizeiptr kClusterBytes = LightClusters::kClusters * 8;
// The cast comes first so the whole product is computed in pointer size: 3456 clusters x 256
// lights x 4 bytes = 3,538,944 bytes.
constexpr GLsizeiptr kIndexBytes = static_cast<GLsizeiptr>(LightClusters::kClusters) * LightClusters::kMaxLightsPerCluster * 4;

}  // namespace

bool LightClusters::Compile(ShaderLibrary table) { return program.LinkCompute("cluster_build.comp", table); }

void LightClusters::Build(std::span<const GpuLight> lights, const glm::mat4& view, glm::vec2 tanHalf,
                          glm::vec2 orthoHalf, float cameraNear, float cameraFar) {
  // The four names are created together, so the first one stands for all. The two output buffers
  // have a fixed size and are allocated just here; lights and spheres are reallocated on each
  // call.
  if (buffers[kLights] == 0) {
    glGenBuffers(static_cast<GLsizei>(buffers.size()), buffers.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[kClusterRanges]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, kClusterBytes, nullptr, GL_DYNAMIC_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[kIndices]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, kIndexBytes, nullptr, GL_DYNAMIC_DRAW);
  }
  near = std::max(cameraNear, 0.05f);
  // With far at least twice near, the logarithm below is at least ln 2, so the division never
  // meets zero. Near 0.1 and far 300 give 24 / ln 3000, about 3 slices per unit of log depth.
  far = std::max(cameraFar, 2.0f * near);
  slice_scale = static_cast<float>(kSlices) / std::log(far / near);

  uploaded.assign(lights.begin(), lights.end());
  spheres.clear();
  for (const GpuLight& light : uploaded) {
    // w = 1 lets the view's translation act on the position. The radius is passed on unscaled,
    // which fits a view matrix without scale.
    glm::vec4 centre = view * glm::vec4(glm::vec3(light.posRange), 1.0f);
    spheres.emplace_back(glm::vec3(centre), light.posRange.w);
  }
  // No buffer is ever empty: a view without lights uploads one zero record and one zero sphere.
  if (uploaded.empty()) uploaded.push_back(GpuLight{});
  if (spheres.empty()) spheres.emplace_back(0.0f);

  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[kLights]);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(uploaded.size() * sizeof(GpuLight)), uploaded.data(),
               GL_STREAM_DRAW);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[kSpheres]);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(spheres.size() * sizeof(glm::vec4)), spheres.data(),
               GL_STREAM_DRAW);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);

  // Without a linked program the light list is still uploaded and just the dispatch is left out.
  if (program.program == 0) return;
  program.Use();
  // Counts the caller's lights, not `uploaded`, so the zero record of an empty view is reported as
  // 0 lights.
  program.SetInt("uLightCount", static_cast<int32_t>(lights.size()));
  glUniform3i(program.Location("uDims"), kColumns, kRows, kSlices);
  program.SetFloat("uNear", near);
  program.SetFloat("uFar", far);
  program.SetVec2("uTan", tanHalf);
  program.SetVec2("uOrthoHalf", orthoHalf);
  program.SetInt("uMax", kMaxLightsPerCluster);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[kClusterRanges]);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, buffers[kIndices]);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 10, buffers[kSpheres]);
  // One group per 64 clusters, rounded up: (3456 + 63) / 64 = 54.
  glDispatchCompute((kClusters + 63) / 64, 1, 1);
  // Makes the shader's writes visible to later shader reads of the ranges and indices; without it
  // the lit pass could read stale data.
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
}

void LightClusters::Bind() const {
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[kLights]);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[kClusterRanges]);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, buffers[kIndices]);
}

void LightClusters::Release() {
  if (buffers[kLights] != 0) glDeleteBuffers(static_cast<GLsizei>(buffers.size()), buffers.data());
  // Zeroed names make a second Release harmless to the buffers and let a later Build create them
  // afresh.
  buffers = {};
  std::vector<glm::vec4>().swap(spheres);  // the storage too, not just the elements
  std::vector<GpuLight>().swap(uploaded);
  program.Release();
}

}  // namespace qs

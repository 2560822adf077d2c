// The frame's lights sorted into the 16 x 9 x 24 view clusters on the GPU (cluster_build.comp), so
// the lit pass walks only the lights that touch a pixel's cluster. Cluster c = x + 16y + 144z, slices
// logarithmic in view depth. Main thread, with the OpenGL context current.
#pragma once

#include "render/GpuLight.h"
#include "render/Shader.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

namespace qs {

class LightClusters {
 public:
  static constexpr int kColumns = 16;
  static constexpr int kRows = 9;
  static constexpr int kSlices = 24;
  static constexpr int kClusters = kColumns * kRows * kSlices;
  static constexpr int kMaxLightsPerCluster = 256;

  LightClusters() = default;
  ~LightClusters() { Release(); }
  LightClusters(const LightClusters&) = delete;
  LightClusters& operator=(const LightClusters&) = delete;

  // Links cluster_build.comp; false (logged) when it fails.
  bool Compile(ShaderLibrary table = ShaderTable);
  // Builds the grid for one view: the lights, the view matrix, the half field of view's tangents,
  // the orthographic half sizes (0 for a perspective view) and the camera's near and far.
  void Build(std::span<const GpuLight> lights, const glm::mat4& view, glm::vec2 tanHalf, glm::vec2 orthoHalf,
             float cameraNear, float cameraFar);
  // Binds lights, cluster ranges and light indices to storage bindings 0, 1 and 2.
  void Bind() const;
  // Deletes the buffers, the spheres and the program; nothing when none exist.
  void Release();

  float near = 0.1f;
  float far = 300.0f;
  float slice_scale = 24.0f / 8.0064f;  // 24 / ln(far / near)
  std::array<uint32_t, 4> buffers{};  // lights, clusters, indices, spheres
  Shader program;
  std::vector<glm::vec4> spheres;
  std::vector<GpuLight> uploaded;  // the lights as last uploaded (one zero record when there were none)
};

}  // namespace qs

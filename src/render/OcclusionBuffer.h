// A small software depth buffer with a pyramid of coarser levels, used by both renderers to hide
// objects behind large nearby occluders before they are drawn. Level 0 is a fixed 256 x 144 grid of
// window depths (0 near, 1 far; row 0 at the bottom of the screen) holding the nearest occluder per
// texel; each coarser level keeps the farthest of the 2 x 2 texels below it. The test is
// conservative: a box is hidden only when every texel its rectangle covers holds a nearer occluder.
//
// Begin, RasterizeMesh, RasterizeTriangle and BuildLevels: one thread. TestBox: any number of threads
// at once while nothing writes (it reads only).
#pragma once

#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qs {

struct Mesh;

class OcclusionBuffer {
 public:
  static constexpr int32_t kWidth = 256;
  static constexpr int32_t kHeight = 144;
  static constexpr int32_t kLevelCount = 8;
  static constexpr float kNearW = 0.001f;  // clip w below which geometry is cut away

  // Stores the view-projection (column vectors), makes the levels on first use and clears level 0
  // to 1; the coarser levels keep their old values until BuildLevels.
  void Begin(const glm::mat4& viewProjection);
  // Rasterises every index triple of the mesh moved by the model matrix; triples naming a missing
  // vertex are skipped. Nothing before Begin.
  void RasterizeMesh(const Mesh& mesh, const glm::mat4& model);
  // Clips the clip-space triangle at w = 0.001 and fills it into level 0 (either winding; depths below
  // 0 are not stored). A triangle with a non-finite corner is skipped. Nothing before Begin.
  void RasterizeTriangle(const glm::vec4& a, const glm::vec4& b, const glm::vec4& c);
  // Fills levels 1 to 7 from level 0; nothing before Begin.
  void BuildLevels();
  // False when the world box is surely hidden behind occluders; true when it may be visible, also for
  // a box reaching behind the eye, off the screen, with a non-finite corner, or before Begin.
  bool TestBox(const glm::vec3& centre, const glm::vec3& halfExtents) const;

  // The levels made so far (0 before the first Begin).
  int32_t LevelCount() const { return static_cast<int32_t>(m_levels.size()); }
  // Level k's texels, row-major from the bottom row; level k must exist.
  const std::vector<float>& Level(int32_t k) const { return m_levels[k]; }
  // Level k's width and height; level k must exist.
  glm::ivec2 LevelSize(int32_t k) const { return m_sizes[k]; }

 private:
  void Fill(const glm::vec3& p0, const glm::vec3& p1, const glm::vec3& p2);

  glm::mat4 m_viewProjection{1.0f};
  std::vector<std::vector<float>> m_levels;
  std::vector<glm::ivec2> m_sizes;
  std::vector<glm::vec4> m_clip;  // RasterizeMesh's transformed vertices, kept between calls
};

}  // namespace qs

/*
 * Places probes evenly over a box and sizes the atlases that hold their tiles. Bounds come from
 * the ray scene's root node, feed the fit, and are later compared with the fitted ones to decide
 * on a refit. The ray rotation depends only on the frame number.
 */
#include "render/DdgiGrid.h"

#include "render/RayScene.h"

#include <algorithm>
#include <cmath>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

namespace qs {

DdgiGrid FitDdgiGrid(glm::vec3 lower, glm::vec3 upper, float spacing, int32_t maximum) {
  const glm::vec3 extent = glm::max(glm::vec3(1.0f), upper - lower);
  maximum = std::max(maximum, 8);  // two probes a side is the least a grid has
  float s = spacing > 0.0f ? spacing
                           : std::max(1.5f, std::cbrt(extent.x * extent.y * extent.z / static_cast<float>(maximum)));
  DdgiGrid grid;
  int64_t total = 0;
  // Ends because growing spacing brings each axis down to 2 probes, and maximum is at least 8. A
  // 10 x 4 x 10 box at spacing 2 with maximum 100 starts at 6 x 3 x 6 = 108 and settles on 5 x 3 x
  // 5 = 75.
  do {
    for (int axis = 0; axis < 3; ++axis)
      grid.counts[axis] = std::max(2, static_cast<int>(std::ceil(extent[axis] / s)) + 1);
    total = int64_t{grid.counts.x} * grid.counts.y * grid.counts.z;
    s *= 1.1f;
  } while (total > maximum);
  grid.total = static_cast<int32_t>(total);
  // Recomputed from the counts so the last probe lands on the upper corner: 2.5, 2 and 2.5 in that
  // example.
  grid.spacing = extent / glm::vec3(grid.counts - 1);
  grid.origin = lower;
  grid.columns = std::min(grid.total, 128);
  // Rounds up, so 300 probes in 128 columns take 3 rows.
  const int32_t rows = (grid.total + grid.columns - 1) / grid.columns;
  grid.irradiance_size = glm::ivec2(grid.columns, rows) * kDdgiIrradianceTile;
  grid.distance_size = glm::ivec2(grid.columns, rows) * kDdgiDistanceTile;
  return grid;
}

glm::mat3 DdgiRayRotation(uint32_t frame) {
  const float t = static_cast<float>(frame);
  const glm::vec3 axis = glm::normalize(glm::vec3(std::sin(1.7f * t), std::cos(2.3f * t), std::sin(0.9f * t) + 0.1f));
  const float half = t * 2.39996f * 0.5f;  // the golden angle a frame
  const glm::quat q(std::cos(half), axis.x * std::sin(half), axis.y * std::sin(half), axis.z * std::sin(half));
  return glm::mat3_cast(q);
}

bool DdgiBoundsMoved(glm::vec3 fittedLower, glm::vec3 fittedUpper, glm::vec3 lower, glm::vec3 upper) {
  const glm::vec3 drift = glm::max(glm::abs(lower - fittedLower), glm::abs(upper - fittedUpper));
  return drift.x > kDdgiRefitDistance || drift.y > kDdgiRefitDistance || drift.z > kDdgiRefitDistance;
}

void DdgiVolumeBounds(const RayScene& rays, glm::vec3& lower, glm::vec3& upper) {
  if (rays.tlasNodes.empty() || rays.instanceCount == 0) {
    lower = glm::vec3(-0.5f);
    upper = glm::vec3(0.5f);
    return;
  }
  lower = rays.tlasNodes[0].bmin - glm::vec3(0.5f);
  upper = rays.tlasNodes[0].bmax + glm::vec3(0.5f);
}

}  // namespace qs

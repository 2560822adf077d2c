// The distance-field bake of the static level around a fluid.
#include "physics/FluidField.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace qs {

// Turns a list of triangles into a grid of signed distances, exact near surfaces and cut off at
// the band. BakeFluidField visits, for each triangle, only the samples its band can reach, gets
// the nearest point from ClosestPointOnTriangle and keeps the smallest distance, with the sign of
// the side the triangle's winding faces. It works on its arguments alone, so it can run on any
// thread. The count here is of negative samples, those behind their nearest surface.
int32_t FluidField::CellsInside() const {
  return static_cast<int32_t>(std::count_if(distances.begin(), distances.end(), [](float d) { return d < 0.0f; }));
}

// Tries the corners, then the edges, then the face, and returns at the first region that holds x.
// The dot products place x along the two sides as seen from each corner.
glm::vec3 ClosestPointOnTriangle(glm::vec3 x, glm::vec3 p, glm::vec3 q, glm::vec3 r) {
  const glm::vec3 pq = q - p, pr = r - p, px = x - p;
  const float d1 = glm::dot(pq, px), d2 = glm::dot(pr, px);
  if (d1 <= 0.0f && d2 <= 0.0f) return p;

  const glm::vec3 qx = x - q;
  const float d3 = glm::dot(pq, qx), d4 = glm::dot(pr, qx);
  if (d3 >= 0.0f && d4 <= d3) return q;

  const float vr = d1 * d4 - d3 * d2;
  if (vr <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) return p + pq * (d1 / (d1 - d3));

  const glm::vec3 rx = x - r;
  const float d5 = glm::dot(pq, rx), d6 = glm::dot(pr, rx);
  if (d6 >= 0.0f && d5 <= d6) return r;

  const float vq = d5 * d2 - d1 * d6;
  if (vq <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) return p + pr * (d2 / (d2 - d6));

  const float vp = d3 * d6 - d5 * d4;
  if (vp <= 0.0f && (d4 - d3) >= 0.0f && (d5 - d6) >= 0.0f) {
    return q + (r - q) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
  }

  // The three parts add up to the squared length of the triangle's cross product, so the triangle
  // must have an area; the bake skips those without.
  const float denom = 1.0f / (vp + vq + vr);
  return p + pq * (vq * denom) + pr * (vr * denom);
}

FluidField BakeFluidField(const std::vector<glm::vec3>& triangles, glm::vec3 low, glm::vec3 high, float cell,
                          float band) {
  FluidField f;
  f.origin = low;
  f.cell = cell;
  // One more sample than cells, so the last lies at or past the end: a span of 1.0 with cells of
  // 0.3 gives 5 samples, up to 1.2.
  auto count = [cell](float span) { return std::max(2, static_cast<int32_t>(std::ceil(span / cell)) + 1); };
  f.nx = count(high.x - low.x);
  f.ny = count(high.y - low.y);
  f.nz = count(high.z - low.z);
  const size_t samples = static_cast<size_t>(f.nx) * f.ny * f.nz;
  // A sample with no surface within the band keeps this positive value, on whichever side it lies.
  f.distances.assign(samples, band);
  std::vector<float> weights(samples, 0.0f);
  const float eps = cell * 0.0001f;
  const int32_t counts[3] = {f.nx, f.ny, f.nz};

  for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
    const glm::vec3 p = triangles[t], q = triangles[t + 1], r = triangles[t + 2];
    glm::vec3 n = glm::cross(q - p, r - p);
    const float len = glm::length(n);
    if (!(len >= 1e-10f)) continue;  // degenerate, or not finite
    n /= len;

    int32_t from[3], to[3];
    bool empty = false;
    for (int a = 0; a < 3; ++a) {
      const float lo = std::min({p[a], q[a], r[a]}), hi = std::max({p[a], q[a], r[a]});
      from[a] = std::max(0, static_cast<int32_t>(std::floor((lo - band - low[a]) / cell)));
      to[a] = std::min(counts[a] - 1, static_cast<int32_t>(std::ceil((hi + band - low[a]) / cell)));
      empty = empty || from[a] > to[a];
    }
    if (empty) continue;

    for (int32_t z = from[2]; z <= to[2]; ++z) {
      for (int32_t y = from[1]; y <= to[1]; ++y) {
        for (int32_t x = from[0]; x <= to[0]; ++x) {
          const glm::vec3 s = low + cell * glm::vec3(x, y, z);
          const glm::vec3 c = ClosestPointOnTriangle(s, p, q, r);
          const float d = glm::length(s - c);
          if (d >= band) continue;
          // A sample on the surface has no direction to it, so it counts as squarely in front.
          const float facing = d > 0.000001f ? glm::dot((s - c) / d, n) : 1.0f;
          // x runs fastest, then y, then z; readers of distances must index the same way.
          const size_t i = static_cast<size_t>(x) + f.nx * (static_cast<size_t>(y) + f.ny * static_cast<size_t>(z));
          const float stored = std::abs(f.distances[i]);
          // Triangles sharing an edge can be equally near yet disagree on the side. Within eps the
          // one faced more squarely wins: with facings of 0.9 and -0.1 the sample is outside,
          // whichever comes first.
          if (d < stored - eps || (d <= stored + eps && std::abs(facing) > weights[i])) {
            f.distances[i] = facing < 0.0f ? -d : d;
            weights[i] = std::abs(facing);
          }
        }
      }
    }
  }
  return f;
}

}  // namespace qs

// A CPU reference of the virtual-geometry culling program: the same cut, frustum and cone tests and
// occlusion against pyramids of one depth each, so the GPU's commands can be checked cluster for
// cluster.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>

#include "render/Mesh.h"
#include "render/VirtualGeometry.h"
#include "vk/VirtualGeometryJobs.h"

namespace qs::vk::test {

inline float Bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline uint32_t Word(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// A UV sphere of radius 1 as 88-byte vertices and counter-clockwise triangles.
inline void UvSphere(int segments, int rings, std::vector<Vertex>& vertices, std::vector<uint32_t>& indices) {
  for (int r = 0; r <= rings; ++r)
    for (int s = 0; s <= segments; ++s) {
      const float theta = 3.14159265f * float(r) / float(rings), phi = 6.2831853f * float(s) / float(segments);
      Vertex v;
      v.position = glm::vec3(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
      v.normal = v.position;
      vertices.push_back(v);
    }
  for (int r = 0; r < rings; ++r)
    for (int s = 0; s < segments; ++s) {
      const uint32_t a = uint32_t(r * (segments + 1) + s), b = a + uint32_t(segments) + 1;
      indices.insert(indices.end(), {a, b, a + 1, a + 1, b, b + 1});
    }
}

// The clusters one job draws in one run (cluster numbers), and what it counts.
struct RefRun {
  std::vector<std::vector<uint32_t>> drawn;  // per job
  uint32_t clusters = 0, triangles = 0, occluded = 0;
};

inline float RefLooks(const VgParams& p, float error, const glm::vec4& sphere, const glm::mat4& m, float scale) {
  if (error >= kVgNoParent) return 3.4e38f;
  if (p.misc.x > 0.5f) return error * scale * p.viewDir.w;
  const glm::vec3 centre = glm::vec3(m * glm::vec4(glm::vec3(sphere), 1.0f));
  const float d = std::max(glm::length(centre - glm::vec3(p.camera)) - sphere.w * scale, p.camera.w);
  return error * scale / d * p.viewDir.w;
}

// Occlusion against a pyramid that holds one depth everywhere: the box's nearest depth against it,
// with the same escapes as the GPU's test (a level past the last one is checked by the caller's data).
inline bool RefUnoccluded(const glm::vec3& c, float r, const glm::mat4& viewProj, float pyramidDepth) {
  glm::vec2 lo(1e30f), hi(-1e30f);
  float nearest = 1e30f;
  for (int i = 0; i < 8; ++i) {
    const glm::vec3 corner = c + r * glm::vec3(i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f);
    const glm::vec4 clip = viewProj * glm::vec4(corner, 1.0f);
    if (clip.w <= 1e-4f) return true;
    const glm::vec3 ndc = glm::vec3(clip) / clip.w;
    const glm::vec2 uv(ndc.x * 0.5f + 0.5f, 0.5f - ndc.y * 0.5f);
    lo = glm::min(lo, uv);
    hi = glm::max(hi, uv);
    nearest = std::min(nearest, ndc.z * 0.5f + 0.5f);
  }
  if (hi.x < 0.0f || hi.y < 0.0f || lo.x > 1.0f || lo.y > 1.0f || nearest <= 0.0f) return true;
  return nearest <= pyramidDepth;
}

// One run of the program (phase 0, 1 or 2) over every job; pyramids given by their one depth.
inline RefRun RefCull(const std::vector<VgCluster>& clusters, const std::vector<VgJob>& jobs,
                      const std::vector<glm::mat4>& objects, const VgParams& p, uint32_t phase, float lastDepth,
                      float currentDepth) {
  RefRun out;
  out.drawn.resize(jobs.size());
  for (size_t j = 0; j < jobs.size(); ++j) {
    const VgJob& job = jobs[j];
    const uint32_t set = job.b.w;
    if (phase == 2 && set != 0) continue;
    const glm::mat4& m = objects[job.a.z];
    const float scale = std::max({glm::length(glm::vec3(m[0])), glm::length(glm::vec3(m[1])), glm::length(glm::vec3(m[2]))});
    for (uint32_t k = 0; k < job.a.y; ++k) {
      const uint32_t index = job.a.x + k;
      const VgCluster& c = clusters[index];
      const float threshold = p.misc.y;
      if (!(RefLooks(p, Bits(c.info.w), c.parent, m, scale) > threshold)) continue;
      if (RefLooks(p, Bits(c.info.z), c.self, m, scale) > threshold) continue;
      const glm::vec3 centre = glm::vec3(m * glm::vec4(glm::vec3(c.bounds), 1.0f));
      const float radius = c.bounds.w * scale;
      bool inside = true;
      if (set <= 4)
        for (uint32_t i = 0; i < (set == 0 ? 6u : 4u); ++i) {
          const glm::vec4 plane = p.planes[set * 6 + i];
          if (glm::dot(glm::vec3(plane), centre) + plane.w < -radius) inside = false;
        }
      if (!inside) continue;
      if (set == 0 && (job.b.z & 1u) && c.coneApex.w >= 0.5f) {
        const glm::vec3 apex = glm::vec3(m * glm::vec4(glm::vec3(c.coneApex), 1.0f));
        const glm::vec3 axis = glm::normalize(glm::mat3(m) * glm::vec3(c.coneAxis));
        const glm::vec3 to = p.misc.x > 0.5f ? glm::vec3(p.viewDir) : apex - glm::vec3(p.camera);
        if (glm::dot(glm::normalize(to), axis) >= c.coneAxis.w) continue;
      }
      if (set == 0 && phase != 0) {
        const bool lastShows = p.pyramid.w < 0.5f || RefUnoccluded(centre, radius, p.lastViewProj, lastDepth);
        if (phase == 1 && !lastShows) continue;
        if (phase == 2) {
          if (lastShows) continue;
          if (!RefUnoccluded(centre, radius, p.viewProj, currentDepth)) {
            out.occluded += 1;
            continue;
          }
        }
      }
      if (set == 0) {
        out.clusters += 1;
        out.triangles += c.info.y / 3;
      }
      out.drawn[j].push_back(index);
    }
  }
  return out;
}

}  // namespace qs::vk::test

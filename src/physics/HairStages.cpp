// The hair stages on the CPU. One substep is small-step XPBD: each constraint pass starts its
// multipliers at zero. Every function is one thread's work, so a GPU stage of the same name can do
// the same per invocation.
#define GLM_ENABLE_EXPERIMENTAL
#include "physics/HairStages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace qs::hair {

namespace {

glm::vec3 P(const glm::vec4& v) { return glm::vec3(v); }
glm::quat Q(const glm::vec4& v) { return glm::quat(v.w, v.x, v.y, v.z); }

float Gradient(const glm::vec4& g, float fraction) {
  if (!(g.w > g.z)) return fraction < g.z ? g.x : g.y;
  return g.x + (g.y - g.x) * std::clamp((fraction - g.z) / (g.w - g.z), 0.0f, 1.0f);
}

const HairStageMaterial& MaterialOf(const HairBindings& b, uint32_t point) {
  return b.At<HairStageMaterial>(kMaterials)[static_cast<uint32_t>(b.At<glm::vec4>(kInfo)[point].z)];
}

bool Fixed(const HairBindings& b, uint32_t i) { return b.At<glm::vec4>(kPositions)[i].w == 0.0f; }

// The eight grid cells around a point and their trilinear weights.
template <typename Fn>
void ForCorners(const HairConstants& c, glm::vec3 p, Fn&& fn) {
  const glm::uvec3 size(c.gridSize);
  const glm::vec3 g = glm::clamp((p - P(c.gridMin)) / P(c.gridCell) - 0.5f, glm::vec3(0.0f), glm::vec3(size) - 1.001f);
  const glm::uvec3 cell = glm::uvec3(g);
  const glm::vec3 f = g - glm::vec3(cell);
  for (int k = 0; k < 8; ++k) {
    const glm::uvec3 q = glm::min(cell + glm::uvec3(k & 1, (k >> 1) & 1, (k >> 2) & 1), size - 1u);
    const float w = ((k & 1) ? f.x : 1.0f - f.x) * ((k & 2) ? f.y : 1.0f - f.y) * ((k & 4) ? f.z : 1.0f - f.z);
    fn(size_t(q.x) + size_t(size.x) * (size_t(q.y) + size_t(size.y) * q.z), w);
  }
}

void Teleport(const HairBindings& b, uint32_t i) {
  glm::vec4* x = b.At<glm::vec4>(kPositions);
  x[i] = glm::vec4(glm::vec3(b.constants->delta * glm::vec4(P(x[i]), 1.0f)), x[i].w);
  b.At<glm::vec4>(kPrevious)[i] = x[i];
  b.At<glm::vec4>(kVelocities)[i] = glm::vec4(0.0f);
}

void ApplyDeltaTransform(const HairBindings& b, uint32_t i) {
  if (Fixed(b, i)) return;
  // Influence 1 leaves the point where the world has it (it swings); 0 carries it with the frame.
  const float carried = 1.0f - Gradient(MaterialOf(b, i).influence, b.At<glm::vec4>(kRest)[i].w);
  if (carried <= 0.0f) return;
  const glm::mat4& delta = b.constants->delta;
  for (Slot slot : {kPositions, kPrevious}) {
    glm::vec4& p = b.At<glm::vec4>(slot)[i];
    const glm::vec3 moved = glm::vec3(delta * glm::vec4(P(p), 1.0f));
    p = glm::vec4(P(p) + carried * (moved - P(p)), p.w);
  }
}

void SkinVertices(const HairBindings& b, uint32_t i) {
  const glm::quat frame = Q(b.constants->rotation);
  const glm::quat turn = frame * Q(b.At<glm::vec4>(kRestTurnQ)[i]) * glm::conjugate(frame);
  b.At<glm::vec4>(kTurnWorld)[i] = glm::vec4(turn.x, turn.y, turn.z, turn.w);
  if (Fixed(b, i)) return;
  b.At<glm::vec4>(kSkinned)[i] = b.constants->frame * glm::vec4(P(b.At<glm::vec4>(kRest)[i]), 1.0f);
}

void SkinRoots(const HairBindings& b, uint32_t strand) {
  const uint32_t root = b.At<glm::uvec4>(kSimStrands)[strand].x;
  b.At<glm::vec4>(kSkinned)[root] = b.constants->frame * glm::vec4(P(b.At<glm::vec4>(kRest)[root]), 1.0f);
}

void UpdateRoots(const HairBindings& b, uint32_t strand) {
  const uint32_t root = b.At<glm::uvec4>(kSimStrands)[strand].x;
  glm::vec4& x = b.At<glm::vec4>(kPositions)[root];
  x = glm::vec4(P(b.At<glm::vec4>(kSkinned)[root]), x.w);
  b.At<glm::vec4>(kPrevious)[root] = x;
  b.At<glm::vec4>(kVelocities)[root] = glm::vec4(0.0f);
}

// Per strand: the points near the root that are pulled towards their rest pose.
void ApplyGlobalPose(const HairBindings& b, uint32_t strand) {
  const glm::uvec4 range = b.At<glm::uvec4>(kSimStrands)[strand];
  const HairStageMaterial& m = b.At<HairStageMaterial>(kMaterials)[range.z];
  glm::vec4* x = b.At<glm::vec4>(kPositions);
  const glm::vec4* skinned = b.At<glm::vec4>(kSkinned);
  const glm::vec4* rest = b.At<glm::vec4>(kRest);
  for (uint32_t i = range.x; i < range.y; ++i) {
    const float f = rest[i].w;
    if (f > std::max(m.globalPose.w, m.skinPose.w) && m.globalPose.y == 0.0f && m.skinPose.y == 0.0f) break;
    if (x[i].w == 0.0f) continue;
    const float k = std::clamp(Gradient(m.globalPose, f) + Gradient(m.skinPose, f), 0.0f, 1.0f);
    if (k > 0.0f) x[i] = glm::vec4(P(x[i]) + k * (P(skinned[i]) - P(x[i])), x[i].w);
  }
}

void CalculateCollisionPlanes(const HairBindings& b, uint32_t i) {
  const glm::vec4 n = b.At<glm::vec4>(kContacts)[2 * i], q = b.At<glm::vec4>(kContacts)[2 * i + 1];
  const bool use = n.w > 0.0f && MaterialOf(b, i).limits.y > 0.0f && !Fixed(b, i);
  b.At<glm::vec4>(kPlanes)[i] = use ? glm::vec4(P(n), -glm::dot(P(n), P(q))) : glm::vec4(0.0f, 0.0f, 0.0f, INFINITY);
}

void GridClear(const HairBindings& b, uint32_t cell) { b.At<glm::vec4>(kGrid)[cell] = glm::vec4(0.0f); }

void GridAccumulate(const HairBindings& b, uint32_t i) {
  if (Fixed(b, i)) return;
  const glm::vec3 v = P(b.At<glm::vec4>(kVelocities)[i]);
  glm::vec4* grid = b.At<glm::vec4>(kGrid);
  ForCorners(*b.constants, P(b.At<glm::vec4>(kPositions)[i]), [&](size_t cell, float w) { grid[cell] += glm::vec4(v * w, w); });
}

void GridNormalize(const HairBindings& b, uint32_t cell) {
  glm::vec4& c = b.At<glm::vec4>(kGrid)[cell];
  if (c.w > 0.0f) c = glm::vec4(P(c) / c.w, c.w);
}

void Integrate(const HairBindings& b, uint32_t i) {
  if (Fixed(b, i)) return;
  const float h = b.constants->gravity.w;
  glm::vec4& x = b.At<glm::vec4>(kPositions)[i];
  glm::vec4& v = b.At<glm::vec4>(kVelocities)[i];
  b.At<glm::vec4>(kPrevious)[i] = x;
  v += glm::vec4(P(b.constants->gravity) * Gradient(MaterialOf(b, i).gravity, b.At<glm::vec4>(kRest)[i].w) * h, 0.0f);
  x = glm::vec4(P(x) + P(v) * h, x.w);
}

// The first integration of an update also samples the velocity grid where the point starts.
void IntegrateFirst(const HairBindings& b, uint32_t i) {
  if (Fixed(b, i)) return;
  const glm::vec4* grid = b.At<glm::vec4>(kGrid);
  glm::vec4 sample(0.0f);
  ForCorners(*b.constants, P(b.At<glm::vec4>(kPositions)[i]), [&](size_t cell, float w) { sample += grid[cell] * w; });
  b.At<glm::vec4>(kGridVelocity)[i] = sample;
  Integrate(b, i);
}

// One strand's constraint passes, point by point: stretch, then bend (the segment after a point
// keeps the turn it had at rest from the segment before it, from the root's frame for the first
// segment; a vector XPBD constraint on the segment's two points), then long-range attachments and
// the collision plane with friction. Reciprocals stand in for divisions: each pass runs along the
// strand one point after the other, so a division's latency would be paid in full.
struct StrandPass {
  glm::vec4* x;
  const glm::vec4 *info, *rest, *previous, *planes, *turns, *restTurn;
  const HairStageMaterial* m;
  glm::quat frame;
  float invH2, stretch, friction;
  uint32_t first, end;

  StrandPass(const HairBindings& b, uint32_t strand) {
    const HairConstants& c = *b.constants;
    const glm::uvec4 range = b.At<glm::uvec4>(kSimStrands)[strand];
    first = range.x;
    end = range.y;
    x = b.At<glm::vec4>(kPositions);
    info = b.At<glm::vec4>(kInfo);
    rest = b.At<glm::vec4>(kRest);
    previous = b.At<glm::vec4>(kPrevious);
    planes = b.At<glm::vec4>(kPlanes);
    turns = b.At<glm::vec4>(kTurnWorld);
    restTurn = b.At<glm::vec4>(kRestTurn);
    m = &b.At<HairStageMaterial>(kMaterials)[range.z];
    frame = Q(c.rotation);
    invH2 = 1.0f / (c.gravity.w * c.gravity.w);
    stretch = m->compliance.x * invH2;
    friction = m->compliance.z;
  }
  uint32_t Points() const { return end - first; }

  // The stretch of the segment ending at point first + k (k from 1).
  void Stretch(uint32_t k) {
    const uint32_t i = first + k;
    const float wa = x[i - 1].w, wb = x[i].w;
    const glm::vec3 d = P(x[i]) - P(x[i - 1]);
    const float len = std::sqrt(glm::dot(d, d));
    if (wa + wb <= 0.0f || len < 1e-9f) return;
    const float scale = -(len - info[i].x) / ((wa + wb + stretch) * len);
    x[i - 1] -= glm::vec4(d * (scale * wa), 0.0f);
    x[i] += glm::vec4(d * (scale * wb), 0.0f);
  }
  // The bend of the segment starting at point first + k (k from 0).
  void Bend(uint32_t k) {
    const uint32_t i = first + k;
    glm::vec3 direction;
    if (k == 0) {
      direction = frame * P(restTurn[i + 1]);
    } else {
      const glm::vec3 before = P(x[i]) - P(x[i - 1]);
      const float length = std::sqrt(glm::dot(before, before));
      if (length < 1e-9f) return;
      direction = Q(turns[i]) * (before * (1.0f / length));
    }
    const float wa = x[i].w, wb = x[i + 1].w;
    const glm::vec3 error = P(x[i + 1]) - (P(x[i]) + direction * info[i + 1].x);
    const glm::vec3 step = error * (-1.0f / (wa + wb + info[i].w * invH2));
    x[i] -= glm::vec4(step * wa, 0.0f);
    x[i + 1] += glm::vec4(step * wb, 0.0f);
  }
  // Point first + k (k from 1) kept within reach of the root and outside its plane.
  void Limit(uint32_t k) {
    const uint32_t i = first + k;
    if (x[i].w == 0.0f) return;
    glm::vec3 p = P(x[i]);
    if (m->limits.z > 0.0f) {
      const glm::vec3 root = P(x[first]);
      const glm::vec3 out = p - root;
      const float d2 = glm::dot(out, out);
      if (d2 > info[i].y * info[i].y) p = root + out * (info[i].y / std::sqrt(d2));
    }
    const glm::vec4 plane = planes[i];
    if (std::isfinite(plane.w)) {
      const glm::vec3 n(plane);
      const float depth = Gradient(m->radius, rest[i].w) - (glm::dot(n, p) + plane.w);
      if (depth > 0.0f) {
        p += n * depth;
        // Friction takes part of the slide along the surface back.
        glm::vec3 slide = p - P(previous[i]);
        slide -= n * glm::dot(slide, n);
        p -= slide * std::min(1.0f, friction * depth / std::max(glm::length(slide), 1e-9f));
      }
    }
    x[i] = glm::vec4(p, x[i].w);
  }
};

// Strands share no points, so a few of them go through their passes side by side: each strand's
// own order is kept (the results are those of one strand after another), and the independent
// chains of arithmetic overlap.
void UpdateStrandsRange(const HairBindings& b, uint32_t begin, uint32_t end) {
  constexpr uint32_t kLanes = 4;
  for (uint32_t group = begin; group < end; group += kLanes) {
    const uint32_t lanes = std::min(kLanes, end - group);
    StrandPass pass[kLanes] = {{b, group}, {b, std::min(group + 1, end - 1)}, {b, std::min(group + 2, end - 1)},
                               {b, std::min(group + 3, end - 1)}};
    uint32_t longest = 0;
    for (uint32_t l = 0; l < lanes; ++l) longest = std::max(longest, pass[l].Points());
    for (uint32_t k = 1; k < longest; ++k)
      for (uint32_t l = 0; l < lanes; ++l)
        if (k < pass[l].Points()) pass[l].Stretch(k);
    for (uint32_t k = 0; k + 1 < longest; ++k)
      for (uint32_t l = 0; l < lanes; ++l)
        if (k + 1 < pass[l].Points()) pass[l].Bend(k);
    for (uint32_t k = 1; k < longest; ++k)
      for (uint32_t l = 0; l < lanes; ++l)
        if (k < pass[l].Points()) pass[l].Limit(k);
  }
}

void UpdateVelocity(const HairBindings& b, uint32_t i) {
  if (Fixed(b, i)) return;
  const HairConstants& c = *b.constants;
  const HairStageMaterial& m = MaterialOf(b, i);
  const float h = c.gravity.w;
  const glm::vec3 p = P(b.At<glm::vec4>(kPositions)[i]);
  glm::vec3 v = (p - P(b.At<glm::vec4>(kPrevious)[i])) * (1.0f / h);
  const float gridFactor = Gradient(m.gridFactor, b.At<glm::vec4>(kRest)[i].w);
  const glm::vec4 sample = b.At<glm::vec4>(kGridVelocity)[i];
  if (gridFactor > 0.0f && sample.w > 0.0f) v += gridFactor * (P(sample) - v);
  v *= 1.0f / (1.0f + m.compliance.w * h);  // implicit damping: stable at any rate
  const float speed = glm::length(v);
  if (speed > m.limits.x) v *= m.limits.x / speed;
  b.At<glm::vec4>(kVelocities)[i] = glm::vec4(v, 0.0f);
}

void UpdateVelocityIntegrate(const HairBindings& b, uint32_t i) {
  UpdateVelocity(b, i);
  Integrate(b, i);
}

void CalculateRenderPositions(const HairBindings& b, uint32_t strand) {
  const HairConstants& c = *b.constants;
  const glm::uvec4 range = b.At<glm::uvec4>(kRenderStrands)[strand];
  const glm::uvec4 sim = b.At<glm::uvec4>(kSimStrands)[range.z];
  const glm::vec4* x = b.At<glm::vec4>(kPositions);
  const glm::vec4* rest = b.At<glm::vec4>(kRest);
  const glm::vec4* renderRest = b.At<glm::vec4>(kRenderRest);
  float* out = b.At<float>(kRenderPositions);
  const uint32_t count = range.y - range.x, simCount = sim.y - sim.x;
  for (uint32_t j = 0; j < count; ++j) {
    // The simulated strand's point at the same fraction, and this point's rest offset from it.
    const float t = count > 1 ? float(j) / float(count - 1) * float(simCount - 1) : 0.0f;
    const uint32_t k = std::min(static_cast<uint32_t>(t), simCount - 1), k1 = std::min(k + 1, simCount - 1);
    const float f = t - float(k);
    const glm::vec3 world = glm::mix(P(x[sim.x + k]), P(x[sim.x + k1]), f);
    const glm::vec3 at = glm::mix(P(rest[sim.x + k]), P(rest[sim.x + k1]), f);
    const glm::vec3 p = glm::vec3(c.toHair * glm::vec4(world, 1.0f)) + (P(renderRest[range.x + j]) - at);
    std::memcpy(out + 3 * size_t(range.x + j), &p.x, 12);
  }
}

// One dispatch on the CPU: the thread's work inlined into the loop.
template <void (*Thread)(const HairBindings&, uint32_t)>
void Range(const HairBindings& b, uint32_t begin, uint32_t end) {
  for (uint32_t t = begin; t < end; ++t) Thread(b, t);
}

}  // namespace

const std::array<StageEntry, 15>& Stages() {
  static const std::array<StageEntry, 15> kStages = {{
      {"HairApplyDeltaTransform", Range<ApplyDeltaTransform>, "point"},
      {"HairApplyGlobalPose", Range<ApplyGlobalPose>, "strand"},
      {"HairCalculateCollisionPlanes", Range<CalculateCollisionPlanes>, "point"},
      {"HairCalculateRenderPositions", Range<CalculateRenderPositions>, "drawn strand"},
      {"HairGridAccumulate", Range<GridAccumulate>, "point"},
      {"HairGridClear", Range<GridClear>, "cell"},
      {"HairGridNormalize", Range<GridNormalize>, "cell"},
      {"HairIntegrate", Range<IntegrateFirst>, "point"},
      {"HairSkinRoots", Range<SkinRoots>, "strand"},
      {"HairSkinVertices", Range<SkinVertices>, "point"},
      {"HairTeleport", Range<Teleport>, "point"},
      {"HairUpdateRoots", Range<UpdateRoots>, "strand"},
      {"HairUpdateStrands", UpdateStrandsRange, "strand"},
      {"HairUpdateVelocity", Range<UpdateVelocity>, "point"},
      {"HairUpdateVelocityIntegrate", Range<UpdateVelocityIntegrate>, "point"},
  }};
  return kStages;
}

const StageEntry* FindStage(const std::string& name) {
  const auto& stages = Stages();
  const auto it = std::lower_bound(stages.begin(), stages.end(), name,
                                   [](const StageEntry& e, const std::string& n) { return n.compare(e.name) > 0; });
  return it != stages.end() && name == it->name ? &*it : nullptr;
}

}  // namespace qs::hair

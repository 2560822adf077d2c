// The hair solver on the CPU: world-space points stepped at the settings' iteration rate, one
// constraint pass per substep (small-step XPBD, so each substep starts its multipliers at zero).
#define GLM_ENABLE_EXPERIMENTAL
#include "physics/Hair.h"

#include <algorithm>
#include <cmath>

#include <BulletCollision/CollisionDispatch/btCollisionWorld.h>
#include <BulletCollision/CollisionShapes/btSphereShape.h>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtx/quaternion.hpp>

namespace qs {

namespace {

constexpr float kPlaneQueryRadius = 0.05f;  // how far from a point a surface still gives it a plane

glm::vec3 P(const glm::vec4& v) { return glm::vec3(v); }

// The nearest surface of a non-soft body within the query sphere around a point.
struct NearestSurface : btCollisionWorld::ContactResultCallback {
  float best = INFINITY;
  glm::vec4 plane{0.0f, 0.0f, 0.0f, INFINITY};

  // Every layer's bodies count: the probe is no body of any layer.
  NearestSurface() {
    m_collisionFilterGroup = -1;
    m_collisionFilterMask = -1;
  }

  bool needsCollision(btBroadphaseProxy* proxy) const override {
    const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
    return object && object->getInternalType() != btCollisionObject::CO_SOFT_BODY &&
           ContactResultCallback::needsCollision(proxy);
  }
  btScalar addSingleResult(btManifoldPoint& cp, const btCollisionObjectWrapper*, int, int,
                           const btCollisionObjectWrapper*, int, int) override {
    if (cp.getDistance() < best) {
      best = cp.getDistance();
      const btVector3& n = cp.m_normalWorldOnB;
      const btVector3& q = cp.getPositionWorldOnB();
      plane = glm::vec4(n.x(), n.y(), n.z(), -(n.x() * q.x() + n.y() * q.y() + n.z() * q.z()));
    }
    return 0;
  }
};

}  // namespace

Hair::Hair(std::shared_ptr<HairSettings> settings, glm::vec3 position, glm::quat rotation)
    : m_settings(std::move(settings)), m_position(position), m_rotation(rotation) {}

glm::mat4 Hair::Frame() const { return glm::translate(glm::mat4(1.0f), m_position) * glm::mat4_cast(m_rotation); }

void Hair::Initialize() {
  const HairSettings& s = *m_settings;
  const size_t n = s.mSimVertices.size();
  m_x.assign(n, glm::vec4(0.0f));
  m_previous.assign(n, glm::vec3(0.0f));
  m_v.assign(n, glm::vec3(0.0f));
  m_fraction.assign(n, 0.0f);
  m_restLength.assign(n, 0.0f);
  m_restTurn.assign(n, glm::vec3(0.0f, -1.0f, 0.0f));
  m_restTurnQ.assign(n, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
  m_rootLength.assign(n, 0.0f);
  m_material.assign(n, 0);
  m_planes.assign(n, glm::vec4(0.0f, 0.0f, 0.0f, INFINITY));
  m_collide = false;
  const glm::mat4 frame = Frame();
  for (const HairSettings::SStrand& strand : s.mSimStrands) {
    const uint32_t a = strand.mStartVtx, b = strand.mEndVtx;
    m_collide = m_collide || s.MaterialOf(strand).mEnableCollision;
    for (uint32_t i = a; i < b; ++i) {
      const glm::vec3 rest = s.mSimVertices[i].mPosition;
      m_x[i] = glm::vec4(glm::vec3(frame * glm::vec4(rest, 1.0f)), s.mSimVertices[i].mInvMass);
      m_previous[i] = P(m_x[i]);
      m_fraction[i] = b - a > 1 ? float(i - a) / float(b - a - 1) : 0.0f;
      m_material[i] = strand.mMaterialIndex < s.mMaterials.size() ? strand.mMaterialIndex : 0;
      if (i > a) {
        m_restLength[i] = glm::distance(rest, s.mSimVertices[i - 1].mPosition);
        m_rootLength[i] = m_rootLength[i - 1] + m_restLength[i];
      }
      if (i > a) {
        const glm::vec3 d = rest - s.mSimVertices[i - 1].mPosition;
        m_restTurn[i] = glm::length(d) > 1e-9f ? glm::normalize(d) : glm::vec3(0.0f, -1.0f, 0.0f);
      }
    }
  }
  // The turn at each inner point, from the segment before it to the one after it.
  for (const HairSettings::SStrand& strand : s.mSimStrands) {
    for (uint32_t i = strand.mStartVtx + 1; i + 1 < strand.mEndVtx; ++i) m_restTurnQ[i] = glm::rotation(m_restTurn[i], m_restTurn[i + 1]);
  }
  m_grid.assign(size_t(s.mGridSize.x) * s.mGridSize.y * s.mGridSize.z, glm::vec4(0.0f));
  m_lastFrame = frame;
  m_teleport = false;
  CalculateRenderPositions(frame);
}

void Hair::Update(float dt, glm::vec3 gravity, const btCollisionWorld* world) {
  const HairSettings& s = *m_settings;
  const glm::mat4 frame = Frame();
  const glm::mat4 delta = frame * glm::inverse(m_lastFrame);
  if (m_teleport) {
    Teleport(delta);
    m_teleport = false;
  } else {
    ApplyDeltaTransform(delta);
  }
  UpdateRoots(frame);
  m_lastFrame = frame;
  if (dt > 0.0f && !m_x.empty()) {
    dt = std::min(dt, s.mMaxDeltaTime);
    const int steps = std::max(1, static_cast<int>(std::lround(dt * float(std::max(1u, s.mNumIterationsPerSecond)))));
    const float h = dt / float(steps);
    m_gravity = gravity;
    for (glm::vec4& plane : m_planes) plane = glm::vec4(0.0f, 0.0f, 0.0f, INFINITY);
    if (world && m_collide) CalculateCollisionPlanes(*world);
    GridClear();
    GridAccumulate();
    GridNormalize();
    Integrate(h, gravity);
    for (int k = 0; k < steps; ++k) {
      ApplyGlobalPose(frame);
      UpdateStrands(h);
      if (k + 1 < steps) UpdateVelocityIntegrate(h);
      else UpdateVelocity(h);
    }
  }
  CalculateRenderPositions(frame);
}

void Hair::Teleport(const glm::mat4& delta) {
  for (size_t i = 0; i < m_x.size(); ++i) {
    m_x[i] = glm::vec4(glm::vec3(delta * glm::vec4(P(m_x[i]), 1.0f)), m_x[i].w);
    m_previous[i] = P(m_x[i]);
    m_v[i] = glm::vec3(0.0f);
  }
}

void Hair::ApplyDeltaTransform(const glm::mat4& delta) {
  const HairSettings& s = *m_settings;
  for (size_t i = 0; i < m_x.size(); ++i) {
    // Influence 1 leaves the point where the world has it (it swings); 0 carries it with the frame.
    const float carried = 1.0f - s.mMaterials[m_material[i]].mWorldTransformInfluence.At(m_fraction[i]);
    if (carried <= 0.0f) continue;
    const glm::vec3 p = P(m_x[i]);
    const glm::vec3 moved = glm::vec3(delta * glm::vec4(p, 1.0f));
    m_x[i] = glm::vec4(p + carried * (moved - p), m_x[i].w);
    m_previous[i] += carried * (glm::vec3(delta * glm::vec4(m_previous[i], 1.0f)) - m_previous[i]);
  }
}

void Hair::UpdateRoots(const glm::mat4& frame) {
  const HairSettings& s = *m_settings;
  for (size_t i = 0; i < m_x.size(); ++i) {
    if (m_x[i].w != 0.0f) continue;
    m_x[i] = glm::vec4(glm::vec3(frame * glm::vec4(s.mSimVertices[i].mPosition, 1.0f)), 0.0f);
    m_previous[i] = P(m_x[i]);
    m_v[i] = glm::vec3(0.0f);
  }
}

void Hair::CalculateCollisionPlanes(const btCollisionWorld& world) {
  btSphereShape sphere(kPlaneQueryRadius);
  btCollisionObject probe;
  probe.setCollisionShape(&sphere);
  for (size_t i = 0; i < m_x.size(); ++i) {
    if (m_x[i].w == 0.0f || !m_settings->mMaterials[m_material[i]].mEnableCollision) continue;
    btTransform at;
    at.setIdentity();
    at.setOrigin(btVector3(m_x[i].x, m_x[i].y, m_x[i].z));
    probe.setWorldTransform(at);
    NearestSurface nearest;
    const_cast<btCollisionWorld&>(world).contactTest(&probe, nearest);
    m_planes[i] = nearest.plane;
  }
}

void Hair::GridClear() { std::fill(m_grid.begin(), m_grid.end(), glm::vec4(0.0f)); }

namespace {

// The eight cells around a point and their trilinear weights.
template <typename Fn>
void ForCorners(glm::vec3 p, glm::vec3 lo, glm::vec3 cell, glm::uvec3 size, Fn&& fn) {
  const glm::vec3 g = glm::clamp((p - lo) / cell - 0.5f, glm::vec3(0.0f), glm::vec3(size) - 1.001f);
  const glm::uvec3 c = glm::uvec3(g);
  const glm::vec3 f = g - glm::vec3(c);
  for (int k = 0; k < 8; ++k) {
    const glm::uvec3 o((k & 1) ? 1u : 0u, (k & 2) ? 1u : 0u, (k & 4) ? 1u : 0u);
    const glm::uvec3 q = glm::min(c + o, size - 1u);
    const float w = ((k & 1) ? f.x : 1.0f - f.x) * ((k & 2) ? f.y : 1.0f - f.y) * ((k & 4) ? f.z : 1.0f - f.z);
    fn(size_t(q.x) + size_t(size.x) * (size_t(q.y) + size_t(size.y) * q.z), w);
  }
}

}  // namespace

void Hair::GridAccumulate() {
  const HairSettings& s = *m_settings;
  glm::vec3 lo(INFINITY), hi(-INFINITY);
  for (const glm::vec4& x : m_x) {
    lo = glm::min(lo, P(x));
    hi = glm::max(hi, P(x));
  }
  lo -= s.mSimulationBoundsPadding;
  hi += s.mSimulationBoundsPadding;
  m_gridMin = lo;
  m_gridCell = glm::max((hi - lo) / glm::vec3(s.mGridSize), glm::vec3(1e-6f));
  for (size_t i = 0; i < m_x.size(); ++i) {
    if (m_x[i].w == 0.0f) continue;
    ForCorners(P(m_x[i]), m_gridMin, m_gridCell, s.mGridSize,
               [&](size_t cell, float w) { m_grid[cell] += glm::vec4(m_v[i] * w, w); });
  }
}

void Hair::GridNormalize() {
  for (glm::vec4& cell : m_grid) {
    if (cell.w > 0.0f) cell = glm::vec4(glm::vec3(cell) / cell.w, cell.w);
  }
}

void Hair::Integrate(float h, glm::vec3 gravity) {
  const HairSettings& s = *m_settings;
  for (size_t i = 0; i < m_x.size(); ++i) {
    if (m_x[i].w == 0.0f) continue;
    const HairSettings::Material& m = s.mMaterials[m_material[i]];
    m_previous[i] = P(m_x[i]);
    m_v[i] += gravity * m.mGravityFactor.At(m_fraction[i]) * h;
    m_x[i] = glm::vec4(P(m_x[i]) + m_v[i] * h, m_x[i].w);
  }
}

void Hair::ApplyGlobalPose(const glm::mat4& frame) {
  const HairSettings& s = *m_settings;
  for (size_t i = 0; i < m_x.size(); ++i) {
    if (m_x[i].w == 0.0f) continue;
    const HairSettings::Material& m = s.mMaterials[m_material[i]];
    const float k = std::clamp(m.mGlobalPose.At(m_fraction[i]) + m.mSkinGlobalPose.At(m_fraction[i]), 0.0f, 1.0f);
    if (k <= 0.0f) continue;
    const glm::vec3 target = glm::vec3(frame * glm::vec4(s.mSimVertices[i].mPosition, 1.0f));
    m_x[i] = glm::vec4(P(m_x[i]) + k * (target - P(m_x[i])), m_x[i].w);
  }
}

void Hair::UpdateStrands(float h) {
  const HairSettings& s = *m_settings;
  const float h2 = h * h;
  // One XPBD distance projection between points a and b towards length rest.
  auto project = [&](size_t a, size_t b, float rest, float compliance) {
    const float wa = m_x[a].w, wb = m_x[b].w;
    const float w = wa + wb;
    if (w <= 0.0f) return;
    const glm::vec3 d = P(m_x[b]) - P(m_x[a]);
    const float len = glm::length(d);
    if (len < 1e-9f) return;
    const float lambda = -(len - rest) / (w + compliance / h2);
    const glm::vec3 n = d / len;
    m_x[a] -= glm::vec4(n * (lambda * wa), 0.0f);
    m_x[b] += glm::vec4(n * (lambda * wb), 0.0f);
  };
  // Bend: the segment after a point keeps the turn it had at rest from the segment before it (from
  // the root's frame for the first segment), a vector XPBD constraint on the two points of the
  // segment.
  const glm::quat frameRotation = m_rotation;
  auto bend = [&](size_t i, glm::vec3 direction, float compliance) {
    const float wa = m_x[i].w, wb = m_x[i + 1].w;
    const glm::vec3 target = P(m_x[i]) + direction * m_restLength[i + 1];
    const glm::vec3 c = P(m_x[i + 1]) - target;
    const glm::vec3 step = -c / (wa + wb + compliance / h2);
    m_x[i] -= glm::vec4(step * wa, 0.0f);
    m_x[i + 1] += glm::vec4(step * wb, 0.0f);
  };
  for (const HairSettings::SStrand& strand : s.mSimStrands) {
    const HairSettings::Material& m = s.MaterialOf(strand);
    const uint32_t a = strand.mStartVtx, b = strand.mEndVtx;
    for (uint32_t i = a + 1; i < b; ++i) project(i - 1, i, m_restLength[i], m.mStretchCompliance);
    for (uint32_t i = a; i + 1 < b; ++i) {
      const float compliance = m.mBendCompliance * m.BendMultiplierAt(m_fraction[i]);
      if (i == a) {
        bend(i, frameRotation * m_restTurn[i + 1], compliance);
        continue;
      }
      const glm::vec3 before = P(m_x[i]) - P(m_x[i - 1]);
      const float length = glm::length(before);
      if (length < 1e-9f) continue;
      bend(i, frameRotation * (m_restTurnQ[i] * (glm::inverse(frameRotation) * (before / length))), compliance);
    }
    for (uint32_t i = a + 1; i < b; ++i) {
      if (m_x[i].w == 0.0f) continue;
      glm::vec3 p = P(m_x[i]);
      if (m.mEnableLRA) {
        const glm::vec3 root = P(m_x[a]);
        const float d = glm::distance(p, root);
        if (d > m_rootLength[i]) p = root + (p - root) * (m_rootLength[i] / d);
      }
      const glm::vec4 plane = m_planes[i];
      if (std::isfinite(plane.w)) {
        const float radius = m.mHairRadius.At(m_fraction[i]);
        const float depth = radius - (glm::dot(glm::vec3(plane), p) + plane.w);
        if (depth > 0.0f) {
          const glm::vec3 n(plane);
          p += n * depth;
          // Friction takes part of the slide along the surface back.
          glm::vec3 slide = p - m_previous[i];
          slide -= n * glm::dot(slide, n);
          p -= slide * std::min(1.0f, m.mFriction * depth / std::max(glm::length(slide), 1e-9f));
        }
      }
      m_x[i] = glm::vec4(p, m_x[i].w);
    }
  }
}

void Hair::UpdateVelocity(float h) {
  const HairSettings& s = *m_settings;
  for (size_t i = 0; i < m_x.size(); ++i) {
    if (m_x[i].w == 0.0f) continue;
    const HairSettings::Material& m = s.mMaterials[m_material[i]];
    glm::vec3 v = (P(m_x[i]) - m_previous[i]) / h;
    const float gridFactor = m.mGridVelocityFactor.At(m_fraction[i]);
    if (gridFactor > 0.0f) {
      glm::vec4 sample(0.0f);
      ForCorners(P(m_x[i]), m_gridMin, m_gridCell, s.mGridSize,
                 [&](size_t cell, float w) { sample += m_grid[cell] * w; });
      if (sample.w > 0.0f) v += gridFactor * (glm::vec3(sample) - v);
    }
    v *= std::exp(-m.mLinearDamping * h);
    const float speed = glm::length(v);
    if (speed > m.mMaxLinearVelocity) v *= m.mMaxLinearVelocity / speed;
    m_v[i] = v;
  }
}

void Hair::UpdateVelocityIntegrate(float h) {
  UpdateVelocity(h);
  Integrate(h, m_gravity);
}

void Hair::CalculateRenderPositions(const glm::mat4& frame) {
  const HairSettings& s = *m_settings;
  const glm::mat4 toHair = glm::inverse(frame);
  m_render.resize(s.mRenderVertices.size());
  for (size_t r = 0; r < s.mRenderStrands.size(); ++r) {
    const HairSettings::SStrand& strand = s.mRenderStrands[r];
    if (s.mSimStrands.empty() || r >= s.mSimStrandOf.size()) {
      for (uint32_t j = strand.mStartVtx; j < strand.mEndVtx; ++j) m_render[j] = s.mRenderVertices[j].mPosition;
      continue;
    }
    const HairSettings::SStrand& sim = s.mSimStrands[s.mSimStrandOf[r]];
    const uint32_t count = strand.mEndVtx - strand.mStartVtx, simCount = sim.mEndVtx - sim.mStartVtx;
    for (uint32_t j = 0; j < count; ++j) {
      // The simulated strand's point at the same fraction, and the follower's rest offset from it.
      const float t = count > 1 ? float(j) / float(count - 1) * float(simCount - 1) : 0.0f;
      const uint32_t k = std::min(static_cast<uint32_t>(t), simCount - 1), k1 = std::min(k + 1, simCount - 1);
      const float f = t - float(k);
      const glm::vec3 x = glm::mix(P(m_x[sim.mStartVtx + k]), P(m_x[sim.mStartVtx + k1]), f);
      const glm::vec3 rest = glm::mix(s.mSimVertices[sim.mStartVtx + k].mPosition, s.mSimVertices[sim.mStartVtx + k1].mPosition, f);
      m_render[strand.mStartVtx + j] = glm::vec3(toHair * glm::vec4(x, 1.0f)) + (s.mRenderVertices[strand.mStartVtx + j].mPosition - rest);
    }
  }
}

}  // namespace qs

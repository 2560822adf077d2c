// A hair's buffers and the order of its stages in one update; the stages themselves are in
// HairStages.cpp. What the stages can't do (asking the physics world for nearby surfaces, the
// velocity grid's bounds) is done here from the last read-back.
#include "physics/Hair.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <BulletCollision/CollisionDispatch/btCollisionWorld.h>
#include <BulletCollision/CollisionShapes/btSphereShape.h>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#define GLM_ENABLE_EXPERIMENTAL
#include <glm/gtx/quaternion.hpp>

namespace qs {

namespace {

using hair::HairStageMaterial;

constexpr float kPlaneQueryRadius = 0.05f;  // how far from a point a surface still gives it a plane

// The nearest surface of a non-soft body within the query sphere around a point.
struct NearestSurface : btCollisionWorld::ContactResultCallback {
  // Only contacts nearer than this replace the kept one. Distances run from the probe sphere's
  // skin, so a surface 0.02 m from the point scores about -0.03 and beats one 0.04 m away at about
  // -0.01.
  float best = INFINITY;
  glm::vec4 normal{0.0f}, point{0.0f};

  // Every layer's bodies count: the probe is no body of any layer.
  NearestSurface() {
    m_collisionFilterGroup = -1;
    m_collisionFilterMask = -1;
  }
  // The internal-type test drops soft bodies before the base class applies its group and mask
  // test, which the constructor opens to all bits.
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
      // The 1 in the fourth component marks a hit; both vectors start at zero, so a probe that
      // touches nothing leaves 0 there.
      normal = glm::vec4(n.x(), n.y(), n.z(), 1.0f);
      point = glm::vec4(q.x(), q.y(), q.z(), 1.0f);
    }
    return 0;
  }
};

glm::vec4 G(const HairSettings::Gradient& g) { return glm::vec4(g.mMin, g.mMax, g.mMinFraction, g.mMaxFraction); }

// Packs a material into the vec4 layout the stages read, turning its switches into 1 or 0 floats.
// Initialize uses it to fill the material buffer, so later changes to the settings' material don't
// reach that buffer by themselves.
HairStageMaterial StageMaterial(const HairSettings::Material& m) {
  HairStageMaterial s{};
  s.gravity = G(m.mGravityFactor);
  s.radius = G(m.mHairRadius);
  s.influence = G(m.mWorldTransformInfluence);
  s.gridFactor = G(m.mGridVelocityFactor);
  s.globalPose = G(m.mGlobalPose);
  s.skinPose = G(m.mSkinGlobalPose);
  s.bendMultiplier = m.mBendComplianceMultiplier;
  s.compliance = glm::vec4(m.mStretchCompliance, m.mBendCompliance, m.mFriction, m.mLinearDamping);
  s.limits = glm::vec4(m.mMaxLinearVelocity, m.mEnableCollision ? 1.0f : 0.0f, m.mEnableLRA ? 1.0f : 0.0f, 0.0f);
  return s;
}

}  // namespace

// Only stores its arguments. Initialize must succeed before Update, which binds and maps the
// buffers made there, and settings must not be null.
Hair::Hair(std::shared_ptr<HairSettings> settings, glm::vec3 position, glm::quat rotation)
    : m_settings(std::move(settings)), m_position(position), m_rotation(rotation) {}

// Turns first, then moves. It carries no scale, so the points in the settings must already be
// scaled.
glm::mat4 Hair::Frame() const { return glm::translate(glm::mat4(1.0f), m_position) * glm::mat4_cast(m_rotation); }

// Flattens the settings into per-point and per-strand arrays, uploads one buffer per slot, then
// seeds the CPU copies. Simulated points go up in world space, while the drawn points stay in the
// hair's own space.
bool Hair::Initialize(HairComputeSet& set, std::string& error) {
  using namespace hair;
  const HairSettings& s = *m_settings;
  const size_t n = s.mSimVertices.size();
  std::vector<glm::vec4> x(n), rest(n), info(n), turn(n, glm::vec4(0, -1, 0, 0)), turnQ(n, glm::vec4(0, 0, 0, 1));
  std::vector<glm::uvec4> simStrands, renderStrands;
  const glm::mat4 frame = Frame();
  // Becomes true when at least one strand's material collides; Update then probes the world for
  // the points of the whole hair.
  m_collide = false;
  for (const HairSettings::SStrand& strand : s.mSimStrands) {
    const uint32_t a = strand.mStartVtx, b = strand.mEndVtx;
    // An index past the end of the material list falls back to material 0.
    const uint32_t material = strand.mMaterialIndex < s.mMaterials.size() ? strand.mMaterialIndex : 0;
    m_collide = m_collide || s.MaterialOf(strand).mEnableCollision;
    simStrands.emplace_back(a, b, material, 0);
    float fromRoot = 0.0f;
    for (uint32_t i = a; i < b; ++i) {
      const glm::vec3 p = s.mSimVertices[i].mPosition;
      x[i] = glm::vec4(glm::vec3(frame * glm::vec4(p, 1.0f)), s.mSimVertices[i].mInvMass);
      float length = 0.0f;
      // The root has no segment before it, so its length stays 0 and its direction keeps the
      // downward default.
      if (i > a) {
        const glm::vec3 d = p - s.mSimVertices[i - 1].mPosition;
        length = glm::length(d);
        fromRoot += length;
        // Two coincident points would divide by zero, so such a segment points straight down. The
        // unit length also matters for the turns computed below.
        turn[i] = glm::vec4(length > 1e-9f ? d / length : glm::vec3(0, -1, 0), 0.0f);
      }
      // The fourth component is the point's fraction along its strand: in a strand of five points,
      // the third gets 2 / 4 = 0.5. A lone point gets 0.
      rest[i] = glm::vec4(p, b - a > 1 ? float(i - a) / float(b - a - 1) : 0.0f);
      const HairSettings::Material& m = s.MaterialOf(strand);
      // Holds the length of the segment before the point, the rest length from the root, the
      // material index as a float, and the bend compliance at the point's fraction.
      info[i] = glm::vec4(length, fromRoot, float(material), m.mBendCompliance * m.BendMultiplierAt(rest[i].w));
    }
    // Only inner points have a segment on both sides. A strand over points 0 to 3 fills 1 and 2,
    // and its two ends keep the identity turn.
    for (uint32_t i = a + 1; i + 1 < b; ++i) {
      const glm::quat q = glm::rotation(glm::vec3(turn[i]), glm::vec3(turn[i + 1]));
      // Stored x, y, z, w, matching the identity (0, 0, 0, 1) the array starts with; glm's own
      // constructor takes w first.
      turnQ[i] = glm::vec4(q.x, q.y, q.z, q.w);
    }
  }
  // Each drawn strand carries the index of its simulated strand, or 0 where the settings' mapping
  // is too short.
  for (size_t r = 0; r < s.mRenderStrands.size(); ++r) {
    renderStrands.emplace_back(s.mRenderStrands[r].mStartVtx, s.mRenderStrands[r].mEndVtx,
                               r < s.mSimStrandOf.size() ? s.mSimStrandOf[r] : 0, 0);
  }
  std::vector<glm::vec4> renderRest;
  for (const HairSettings::SVertex& v : s.mRenderVertices) renderRest.emplace_back(v.mPosition, 0.0f);
  std::vector<HairStageMaterial> materials;
  for (const HairSettings::Material& m : s.mMaterials) materials.push_back(StageMaterial(m));
  // Strands fall back to material 0, so the buffer needs at least one entry.
  if (materials.empty()) materials.push_back(StageMaterial(HairSettings::Material{}));
  std::vector<glm::vec4> planes(n, glm::vec4(0.0f, 0.0f, 0.0f, INFINITY));
  const size_t cells = size_t(s.mGridSize.x) * s.mGridSize.y * s.mGridSize.z;
  std::vector<float> drawn(3 * renderRest.size());
  // Copies 12 of each vec4's 16 bytes to pack three floats per point: point 2 lands in floats 6 to
  // 8.
  for (size_t i = 0; i < renderRest.size(); ++i) std::memcpy(&drawn[3 * i], &renderRest[i].x, 12);

  struct Make {
    Slot slot;
    size_t count, stride;
    const void* data;
  };
  // The current, previous and skinned positions all start from the same array, so no point begins
  // with a displacement between them. Contacts take two entries per point, as GatherContacts
  // writes them.
  const Make makes[] = {
      {kPositions, n, 16, x.data()},         {kPrevious, n, 16, x.data()},
      {kVelocities, n, 16, nullptr},         {kRest, n, 16, rest.data()},
      {kInfo, n, 16, info.data()},           {kRestTurn, n, 16, turn.data()},
      {kRestTurnQ, n, 16, turnQ.data()},     {kPlanes, n, 16, planes.data()},
      {kGrid, cells, 16, nullptr},           {kSimStrands, simStrands.size(), 16, simStrands.data()},
      {kMaterials, materials.size(), sizeof(HairStageMaterial), materials.data()},
      {kRenderStrands, renderStrands.size(), 16, renderStrands.data()},
      {kRenderRest, renderRest.size(), 16, renderRest.data()},
      {kRenderPositions, renderRest.size(), 12, drawn.data()},
      {kSkinned, n, 16, x.data()},           {kContacts, 2 * n, 16, nullptr},
      {kGridVelocity, n, 16, nullptr},       {kTurnWorld, n, 16, turnQ.data()},
  };
  for (const Make& m : makes) {
    // Stops at the first buffer that can't be made, leaving the earlier ones in place and the
    // reason in error.
    m_buffers[m.slot] = set.system->CreateBuffer(compute::BufferKind::ReadWrite, m.count, m.stride, m.data, error);
    if (!m_buffers[m.slot]) return false;
  }
  m_positionsBack = m_buffers[kPositions]->ReadBackTwin();
  m_renderBack = m_buffers[kRenderPositions]->ReadBackTwin();
  if (!m_positionsBack || !m_renderBack) {
    error = "no read-back buffer";
    return false;
  }
  // Seeds both CPU copies, so SimPositions and the drawn points give the starting pose before any
  // read-back has run. The first update's grid bounds depend on this.
  std::memcpy(m_positionsBack->Map(), x.data(), n * 16);
  m_positionsBack->Unmap();
  std::memcpy(m_renderBack->Map(), drawn.data(), drawn.size() * 4);
  m_renderBack->Unmap();
  m_lastFrame = frame;
  m_teleport = false;
  return true;
}

// Before Initialize this gives one zero vector per simulated point. Afterwards it gives the last
// completed read-back, which can lag behind the positions on the queue.
std::vector<glm::vec4> Hair::SimPositions() const {
  std::vector<glm::vec4> out(m_settings->mSimVertices.size());
  if (!m_positionsBack || out.empty()) return out;
  std::memcpy(out.data(), m_positionsBack->Map(), out.size() * 16);
  m_positionsBack->Unmap();
  return out;
}

// Writes two entries per point, the surface normal and then the contact point, so point 3 owns
// entries 6 and 7. The points come from the last read-back, so the contacts trail the simulation
// by that much.
void Hair::GatherContacts(const btCollisionWorld& world, const std::vector<glm::vec4>& points) {
  auto* contacts = static_cast<glm::vec4*>(m_buffers[hair::kContacts]->Map());
  if (!contacts) return;
  btSphereShape sphere(kPlaneQueryRadius);
  btCollisionObject probe;
  probe.setCollisionShape(&sphere);
  for (size_t i = 0; i < points.size(); ++i) {
    // Cleared first, so that a point skipped below can't keep a contact from an earlier update.
    contacts[2 * i] = contacts[2 * i + 1] = glm::vec4(0.0f);
    // The fourth component is the inverse mass; 0 means a fixed point, such as a root, which no
    // contact could push.
    if (points[i].w == 0.0f) continue;
    btTransform at;
    at.setIdentity();
    at.setOrigin(btVector3(points[i].x, points[i].y, points[i].z));
    probe.setWorldTransform(at);
    // A fresh callback for each point, since the best distance would otherwise carry over from the
    // previous one.
    NearestSurface nearest;
    const_cast<btCollisionWorld&>(world).contactTest(&probe, nearest);
    contacts[2 * i] = nearest.normal;
    contacts[2 * i + 1] = nearest.point;
  }
  m_buffers[hair::kContacts]->Unmap();
}

// Fills the constants, works out substeps and grid bounds on the CPU, then records the stages in
// order. Nothing is executed here: the caller runs the queue and asks for the read-back.
void Hair::Update(float dt, glm::vec3 gravity, const btCollisionWorld* world, HairComputeSet& set) {
  using namespace hair;
  const HairSettings& s = *m_settings;
  compute::Queue& q = *set.queue;
  const uint32_t points = static_cast<uint32_t>(s.mSimVertices.size());
  const uint32_t strands = static_cast<uint32_t>(s.mSimStrands.size());
  const uint32_t drawnStrands = static_cast<uint32_t>(s.mRenderStrands.size());
  const uint32_t cells = s.mGridSize.x * s.mGridSize.y * s.mGridSize.z;

  const glm::mat4 frame = Frame();
  HairConstants c{};
  c.frame = frame;
  // Takes a world point from where the last frame held it to where this one does. If the hair only
  // slid from x = 1 to x = 3, this is a shift of 2 along x.
  c.delta = frame * glm::inverse(m_lastFrame);
  c.toHair = glm::inverse(frame);
  c.rotation = glm::vec4(m_rotation.x, m_rotation.y, m_rotation.z, m_rotation.w);
  c.gridSize = glm::uvec4(s.mGridSize, points);
  c.counts = glm::uvec4(strands, s.mRenderVertices.size(), drawnStrands, 0);
  // Replaced only after the delta is taken, and also when dt is 0, so the next delta starts from
  // this frame.
  m_lastFrame = frame;

  int steps = 0;
  const std::vector<glm::vec4> last = SimPositions();
  if (dt > 0.0f && points > 0) {
    dt = std::min(dt, s.mMaxDeltaTime);
    // At 240 iterations per second, a dt of 0.02 gives 4.8, rounded to 5 substeps of 0.004 s.
    // Dividing dt by the rounded count makes the substeps add up to the clamped dt, and at least
    // one always runs.
    steps = std::max(1, static_cast<int>(std::lround(dt * float(std::max(1u, s.mNumIterationsPerSecond)))));
    c.gravity = glm::vec4(gravity, dt / float(steps));
    // The grid spans the points of the last read-back, padded.
    glm::vec3 lo(INFINITY), hi(-INFINITY);
    for (const glm::vec4& p : last) {
      lo = glm::min(lo, glm::vec3(p));
      hi = glm::max(hi, glm::vec3(p));
    }
    lo -= s.mSimulationBoundsPadding;
    hi += s.mSimulationBoundsPadding;
    c.gridMin = glm::vec4(lo, 0.0f);
    // The floor keeps a cell from having zero size when the points share a coordinate and there is
    // no padding. A span of 0.8 over 8 cells gives 0.1.
    c.gridCell = glm::vec4(glm::max((hi - lo) / glm::vec3(s.mGridSize), glm::vec3(1e-6f)), 0.0f);
    if (world && m_collide) GatherContacts(*world, last);
  }

  for (uint32_t slot = 0; slot < kSlotCount; ++slot) q.SetBuffer(slot, m_buffers[slot]);
  q.SetConstants(&c, sizeof c);
  // The teleport flag picks the stage for this update alone and is cleared right after, so the
  // next update goes back to the delta transform.
  q.Dispatch(set.Stage(m_teleport ? "HairTeleport" : "HairApplyDeltaTransform"), points);
  m_teleport = false;
  q.Dispatch(set.Stage("HairSkinRoots"), strands);
  q.Dispatch(set.Stage("HairSkinVertices"), points);
  q.Dispatch(set.Stage("HairUpdateRoots"), strands);
  // With no substeps the roots, skinned points and drawn points are still placed, but nothing is
  // simulated. Otherwise the grid is cleared, filled and normalised once, before the first
  // integration, and all substeps share it.
  if (steps > 0) {
    q.Dispatch(set.Stage("HairCalculateCollisionPlanes"), points);
    q.Dispatch(set.Stage("HairGridClear"), cells);
    q.Dispatch(set.Stage("HairGridAccumulate"), points);
    q.Dispatch(set.Stage("HairGridNormalize"), cells);
    q.Dispatch(set.Stage("HairIntegrate"), points);
    for (int k = 0; k < steps; ++k) {
      q.Dispatch(set.Stage("HairApplyGlobalPose"), strands);
      q.Dispatch(set.Stage("HairUpdateStrands"), strands);
      // Each substep but the last also integrates for the one after it, and the single integrate
      // before the loop serves the first. Three substeps therefore integrate three times, with no
      // stray integration after the final solve.
      q.Dispatch(set.Stage(k + 1 < steps ? "HairUpdateVelocityIntegrate" : "HairUpdateVelocity"), points);
    }
  }
  // Comes last because the drawn points follow the simulated strands' final positions.
  q.Dispatch(set.Stage("HairCalculateRenderPositions"), drawnStrands);
}

// Only records the copies; the CPU side sees them once the queue has executed and finished.
void Hair::ReadBackGpuState(compute::Queue& queue) {
  queue.ScheduleReadback(m_positionsBack, m_buffers[hair::kPositions]);
  queue.ScheduleReadback(m_renderBack, m_buffers[hair::kRenderPositions]);
}

// Null before Initialize has made the read-back buffer. The pointer is good only until
// UnlockReadBackPositions.
const float* Hair::LockReadBackPositions() { return m_renderBack ? static_cast<const float*>(m_renderBack->Map()) : nullptr; }

void Hair::UnlockReadBackPositions() {
  if (m_renderBack) m_renderBack->Unmap();
}

}  // namespace qs

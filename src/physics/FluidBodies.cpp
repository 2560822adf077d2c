// The physics world's side of the fluid coupling: the fluid's pushes and contact records on the
// bodies, and the world queries the coupling makes (moving colliders, the static geometry's stamp
// and triangles) on Bullet's broad phase and the bodies' own shapes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <BulletCollision/CollisionShapes/btShapeHull.h>
#include <BulletCollision/CollisionShapes/btTriangleCallback.h>
#include <LinearMath/btConvexHullComputer.h>
#include <glm/geometric.hpp>

#include "physics/FluidCoupling.h"
#include "physics/PhysicsWorldImpl.h"
#include "render/RenderComponents.h"

namespace qs {

namespace {

// Two calls share the fluid contact records: CoupleFluidTilt writes or blends a body's record, and
// ApplyFluidForces reads its age to choose which parts of a push to apply, so for one report the
// record has to be written first. The queries start from a broad-phase box test and filter the
// bodies by their slots; the two that return geometry also walk compounds down to leaves and test
// those again. StaticGeometryStamp and FluidTriangles must keep the same filter, since the stamp
// stands for the triangles. Ages count physics steps, not frames: 20 is still fresh, 21 is stale.
constexpr uint64_t kFluidRecordLife = 20;  // steps a fluid contact record counts as fresh

// Collects candidates only, as a proxy's box can be larger than the shape in it. Returning true
// keeps the walk going, so no hit is lost.
struct BoxQuery : btBroadphaseAabbCallback {
  std::vector<const btCollisionObject*> found;
  bool process(const btBroadphaseProxy* proxy) override {
    found.push_back(static_cast<const btCollisionObject*>(proxy->m_clientObject));
    return true;
  }
};

std::vector<const btCollisionObject*> BodiesInBox(const PhysicsWorld::Impl& w, glm::vec3 lo, glm::vec3 hi) {
  BoxQuery query;
  if (w.system) w.system->getBroadphase()->aabbTest(ToBt(lo), ToBt(hi), query);
  return query.found;
}

// Touching counts as overlap, so a flat triangle lying exactly on a face of the box is kept.
bool Overlaps(const btVector3& a0, const btVector3& a1, glm::vec3 lo, glm::vec3 hi) {
  return a0.x() <= hi.x && a1.x() >= lo.x && a0.y() <= hi.y && a1.y() >= lo.y && a0.z() <= hi.z && a1.z() >= lo.z;
}

// Calls fn(leaf shape, its world transform) for the shape and, through compounds, its leaves.
template <typename Fn>
void EachLeaf(const btCollisionShape* shape, const btTransform& t, Fn&& fn, int depth = 0) {
  // The depth limit bounds the recursion: a compound nested eight levels down is handed to fn as
  // if it were a leaf. A child's transform goes on the right, as it maps the child's frame into
  // its parent's.
  if (shape->isCompound() && depth < 8) {
    const auto* compound = static_cast<const btCompoundShape*>(shape);
    for (int i = 0; i < compound->getNumChildShapes(); ++i) {
      EachLeaf(compound->getChildShape(i), t * compound->getChildTransform(i), fn, depth + 1);
    }
    return;
  }
  fn(shape, t);
}

// Each step can be undone, so two different inputs never give the same output; zero maps to zero,
// which is why the callers add a constant first.
uint64_t SplitMix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The result depends on the order of the calls, so values that swap places, such as x and y of a
// position, change the hash.
uint64_t Fold(uint64_t h, uint64_t value) {
  h ^= value + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return SplitMix(h);
}

uint64_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

struct WorldTriangles : btTriangleCallback {
  btTransform transform;
  std::vector<glm::vec3>* out = nullptr;
  // The vertices come in the shape's frame and keep their order, so a mesh's own winding decides
  // which side the field takes as outside.
  void processTriangle(btVector3* v, int, int) override {
    for (int i = 0; i < 3; ++i) out->push_back(ToGlm(transform * v[i]));
  }
};

// Appends a convex triangle fan, each triangle turned to face away from the shape's centre.
void AppendOutward(const btVector3& a, const btVector3& b, const btVector3& c, const btTransform& t,
                   glm::vec3 lo, glm::vec3 hi, std::vector<glm::vec3>& out) {
  const btVector3 wa = t * a, wb = t * b, wc = t * c;
  btVector3 mn = wa, mx = wa;
  mn.setMin(wb), mn.setMin(wc), mx.setMax(wb), mx.setMax(wc);
  if (!Overlaps(mn, mx, lo, hi)) return;
  // The facing test uses the untransformed points: in world space the dot product would measure
  // from the world's origin instead of the shape's. The order matters because BakeFluidField takes
  // the sign of a distance from the triangle's winding.
  const bool inward = (b - a).cross(c - a).dot(a + b + c) < 0.0f;  // the shape's own frame is centred on it
  out.push_back(ToGlm(wa));
  out.push_back(ToGlm(inward ? wc : wb));
  out.push_back(ToGlm(inward ? wb : wc));
}

void ConvexTriangles(const btCollisionShape* shape, const btTransform& t, glm::vec3 lo, glm::vec3 hi,
                     std::vector<glm::vec3>& out) {
  if (shape->getShapeType() == BOX_SHAPE_PROXYTYPE) {
    const btVector3 h = static_cast<const btBoxShape*>(shape)->getHalfExtentsWithMargin();
    // Bits 0, 1 and 2 of a corner's index choose the positive side on x, y and z, so corner 5 is
    // (+x, -y, +z). Each face lists its corners around the rim, which lets it be split along the
    // diagonal from its first to its third: 0, 2, 6, 4 gives 0, 2, 6 and 0, 6, 4.
    auto corner = [&](int i) { return btVector3((i & 1) ? h.x() : -h.x(), (i & 2) ? h.y() : -h.y(), (i & 4) ? h.z() : -h.z()); };
    static const int kFaces[6][4] = {{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}};
    for (const auto& f : kFaces) {
      AppendOutward(corner(f[0]), corner(f[1]), corner(f[2]), t, lo, hi, out);
      AppendOutward(corner(f[0]), corner(f[2]), corner(f[3]), t, lo, hi, out);
    }
    return;
  }
  if (shape->getShapeType() == CONVEX_HULL_SHAPE_PROXYTYPE) {
    const auto* hull = static_cast<const btConvexHullShape*>(shape);
    std::vector<btVector3> points;
    for (int i = 0; i < hull->getNumPoints(); ++i) points.push_back(hull->getScaledPoint(i));
    btConvexHullComputer computer;
    if (points.size() >= 4 && computer.compute(&points[0].x(), sizeof(btVector3), int(points.size()), 0.0f, 0.0f) > 0) {
      for (int f = 0; f < computer.faces.size(); ++f) {
        const btConvexHullComputer::Edge* first = &computer.edges[computer.faces[f]];
        const btConvexHullComputer::Edge* e = first->getNextEdgeOfFace();
        const btVector3 a = computer.vertices[first->getSourceVertex()];
        for (; e->getNextEdgeOfFace() != first; e = e->getNextEdgeOfFace()) {
          AppendOutward(a, computer.vertices[e->getSourceVertex()], computer.vertices[e->getTargetVertex()], t, lo, hi, out);
        }
      }
      return;
    }
  }
  if (shape->isConvex()) {
    // A rounded shape becomes a coarse hull over a fixed set of directions. A shape that isn't
    // convex, such as a static plane, adds nothing here.
    btShapeHull hull(static_cast<const btConvexShape*>(shape));
    if (!hull.buildHull(0.0f)) return;
    const unsigned int* index = hull.getIndexPointer();
    const btVector3* v = hull.getVertexPointer();
    for (int i = 0; i + 2 < hull.numIndices(); i += 3) AppendOutward(v[index[i]], v[index[i + 1]], v[index[i + 2]], t, lo, hi, out);
  }
}

}  // namespace

void PhysicsWorld::ApplyFluidForces(Entity entity, glm::vec3 impulse, glm::vec3 angularImpulse, glm::vec3 flow) {
  Impl& w = *m_impl;
  if (entity == w.player || !Finite(impulse) || !Finite(angularImpulse) || !Finite(flow)) return;
  const BodyRecord* record = w.RecordOf(entity);
  if (!record || record->kind != static_cast<uint32_t>(BodyKind::Dynamic) || !record->inSimulation) return;
  btRigidBody* body = w.ids.Body(record->body);
  if (!body) return;

  auto contact = w.fluidContacts.find(entity);
  const bool floating = contact != w.fluidContacts.end() && w.stepCount - contact->second.stamp <= kFluidRecordLife;
  // A body with a fresh record is lifted by buoyancy in the fixed step, so the upward part of the
  // push is dropped or the lift would count twice. Sideways and downward parts stay.
  if (floating) impulse.y = std::min(0.0f, impulse.y);

  const float g = glm::length(impulse);
  if (g > 0.0f) {
    const glm::vec3 v = ToGlm(body->getLinearVelocity());
    // Limits the speed one push can add to the speed at which the body meets the flow, but no more
    // than its own speed, plus 1. A body of mass 2 falling at 3 into still fluid with an upward
    // impulse of 20 would change by 10; the limit is 4, so the impulse becomes 8 and the body ends
    // up rising at 1. A body at rest gains at most 1 per call.
    const float closing = -glm::dot(impulse / g, v - flow);
    const float limit = std::min(std::max(closing, 0.0f), glm::length(v)) + 1.0f;
    const float change = g * body->getInvMass();
    if (change > limit) impulse *= limit / change;
  }
  body->applyCentralImpulse(ToBt(impulse));
  if (!floating) body->applyTorqueImpulse(ToBt(angularImpulse));
  // Bullet's impulses don't wake a sleeping body, so it is woken here.
  body->activate(true);
}

void PhysicsWorld::CoupleFluidTilt(Entity entity, float height, glm::vec3 flow, float density, glm::vec3 normal) {
  Impl& w = *m_impl;
  // Replaced before the finite test, so with tilt off a bad normal doesn't cost the body its
  // record.
  if (!FluidTiltOn()) normal = glm::vec3(0.0f, 1.0f, 0.0f);
  if (!std::isfinite(height) || !std::isfinite(density) || !Finite(flow) || !Finite(normal)) return;
  const BodyRecord* record = w.RecordOf(entity);
  if (!record || record->kind != static_cast<uint32_t>(BodyKind::Dynamic) || !record->inSimulation) return;
  const BodyIdTable::Slot* slot = w.ids.Find(record->body);
  if (!slot || !slot->body || !slot->shape) return;
  const float volume = slot->shape->volume;
  const float inverseMass = slot->body->getInvMass();
  // Keeps both divisions below defined: a body with no inverse mass can't be moved, and one with
  // no volume has no density.
  if (volume <= 0.000001f || inverseMass <= 0.0f) return;
  // The fluid's density over the body's: mass 50 in a volume of 0.1 is 500, so in a fluid of 1000
  // the ratio is 2. Above 1 the body is the lighter of the two.
  const float buoyancy = density / ((1.0f / inverseMass) / volume);

  auto it = w.fluidContacts.find(entity);
  // A fresh record moves three tenths of the way to the new values, which smooths jitter between
  // reports: a height of 1.0 with reports of 2.0 goes to 1.3, then 1.51. A stale one is replaced
  // outright, so the surface of an earlier dip doesn't leak into this one.
  if (it != w.fluidContacts.end() && w.stepCount - it->second.stamp <= kFluidRecordLife) {
    FluidContact& c = it->second;
    c.surfaceHeight = 0.7f * c.surfaceHeight + 0.3f * height;
    c.flow = 0.7f * c.flow + 0.3f * flow;
    const glm::vec3 n = 0.7f * c.normal + 0.3f * normal;
    // The incoming normal need not have unit length, so the blend can nearly cancel out; the old
    // normal then stays.
    if (glm::length(n) > 1e-6f) c.normal = glm::normalize(n);
    c.buoyancy = buoyancy;
    c.stamp = w.stepCount;
  } else {
    FluidContact c;
    c.surfaceHeight = height;
    c.flow = flow;
    c.buoyancy = buoyancy;
    c.stamp = w.stepCount;
    c.normal = glm::length(normal) > 1e-6f ? glm::normalize(normal) : glm::vec3(0.0f, 1.0f, 0.0f);
    w.fluidContacts[entity] = c;
  }
}

void PhysicsWorld::FluidColliders(glm::vec3 lo, glm::vec3 hi, std::vector<FluidCollider>& out) const {
  const Impl& w = *m_impl;
  // The list may already hold entries from the caller; only those added from here on are sorted at
  // the end.
  const size_t first = out.size();
  for (const btCollisionObject* object : BodiesInBox(w, lo, hi)) {
    const BodyId id = static_cast<BodyId>(object->getUserIndex());
    const BodyIdTable::Slot* slot = w.ids.Find(id);
    // The slot must own this very object, which rejects objects whose user index isn't a body id.
    // Kinematic bodies pass, as only static ones belong to the field.
    if (!slot || slot->body.get() != object || slot->sensor || object->isStaticObject()) continue;
    const Entity entity = w.EntityOf(id);
    if (entity == NullEntity) continue;
    const BodyRecord* record = w.RecordOf(entity);
    if (record && !record->inSimulation) continue;
    // A compound adds one collider per leaf, all with the same entity, so a limit on the list
    // counts leaves rather than bodies.
    EachLeaf(object->getCollisionShape(), object->getWorldTransform(), [&](const btCollisionShape* shape, const btTransform& t) {
      btVector3 a0, a1;
      shape->getAabb(t, a0, a1);
      if (!Overlaps(a0, a1, lo, hi)) return;
      FluidCollider c;
      c.entity = entity;
      c.centre = ToGlm(t.getOrigin());
      c.rotation = ToGlm(t.getRotation());
      // The meaning of size follows kind: for 0 the radius in all three, for 1 the half extents,
      // for 2 the radius in x and half the straight part, without the caps, in y.
      switch (shape->getShapeType()) {
        case SPHERE_SHAPE_PROXYTYPE:
          c.kind = 0;
          c.size = glm::vec3(static_cast<const btSphereShape*>(shape)->getRadius());
          break;
        case BOX_SHAPE_PROXYTYPE:
          c.kind = 1;
          c.size = ToGlm(static_cast<const btBoxShape*>(shape)->getHalfExtentsWithMargin());
          break;
        case CAPSULE_SHAPE_PROXYTYPE: {
          const auto* capsule = static_cast<const btCapsuleShape*>(shape);
          c.kind = 2;
          c.size = glm::vec3(capsule->getRadius(), capsule->getHalfHeight(), 0.0f);
          break;
        }
        default: {
          // Other shapes are stood in for by their box in their own frame, so it still turns with
          // the body. That box need not be centred on the origin: from (0, 0, 0) to (2, 4, 2)
          // gives half extents (1, 2, 1) and a centre at (1, 2, 1), which is then moved into the
          // world.
          btTransform identity;
          identity.setIdentity();
          btVector3 l0, l1;
          shape->getAabb(identity, l0, l1);
          c.kind = 1;
          c.size = glm::abs(ToGlm(l1 - l0) * 0.5f);
          c.centre = ToGlm(t * ((l0 + l1) * 0.5f));
          break;
        }
      }
      out.push_back(c);
    });
  }

  // The character is added from its own position and shape, apart from the rigid bodies found
  // above.
  if (w.character && w.player != NullEntity) {
    btTransform t;
    t.setIdentity();
    t.setOrigin(ToBt(w.character->Position() + glm::vec3(0.0f, w.character->CentreHeight(), 0.0f)));
    btVector3 a0, a1;
    w.character->Shape()->getAabb(t, a0, a1);
    if (a0.x() < hi.x && a1.x() > lo.x && a0.y() < hi.y && a1.y() > lo.y && a0.z() < hi.z && a1.z() > lo.z) {
      const glm::vec3 half = ToGlm(a1 - a0) * 0.5f;
      FluidCollider c;
      c.entity = w.player;
      c.kind = 2;
      c.centre = ToGlm((a0 + a1) * 0.5f);
      // An upright capsule that fills the box: half extents of (0.3, 0.9, 0.3) give a radius of
      // 0.3 and a half height of 0.6. A box wider than it is tall would give a negative height, so
      // it ends as a sphere.
      const float radius = std::max(half.x, half.z);
      c.size = glm::vec3(radius, std::max(0.0f, half.y - radius), 0.0f);
      out.push_back(c);
    }
  }

  const glm::vec3 middle = (lo + hi) * 0.5f;
  // Nearest to the middle of the box first, because the caller cuts the list from its end.
  std::sort(out.begin() + first, out.end(), [middle](const FluidCollider& a, const FluidCollider& b) {
    return glm::length(a.centre - middle) < glm::length(b.centre - middle);
  });
}

uint64_t PhysicsWorld::StaticGeometryStamp(glm::vec3 lo, glm::vec3 hi) const {
  const Impl& w = *m_impl;
  uint64_t sum = 0, count = 0;
  for (const btCollisionObject* object : BodiesInBox(w, lo, hi)) {
    const BodyId id = static_cast<BodyId>(object->getUserIndex());
    const BodyIdTable::Slot* slot = w.ids.Find(id);
    if (!object->isStaticObject() || (slot && slot->sensor) || object->hasContactResponse() == false) continue;
    const btTransform& t = object->getWorldTransform();
    const btQuaternion q = t.getRotation();
    uint64_t h = 0;
    h = Fold(h, id);
    // The shape counts by its address, so a stamp has meaning only within one run, and a shape
    // altered in place keeps its stamp.
    h = Fold(h, reinterpret_cast<uintptr_t>(object->getCollisionShape()));
    for (int i = 0; i < 3; ++i) h = Fold(h, Bits(t.getOrigin()[i]));
    for (int i = 0; i < 4; ++i) h = Fold(h, Bits(q[i]));
    // Added up rather than folded, since the broad phase gives no fixed order and the same bodies
    // must give the same stamp.
    sum += h;
    ++count;
  }
  return SplitMix(sum ^ (sum / 4 + count + (sum << 6) + 0x9e3779b97f4a7c15ull));
}

void PhysicsWorld::FluidTriangles(glm::vec3 lo, glm::vec3 hi, std::vector<glm::vec3>& out) const {
  const Impl& w = *m_impl;
  for (const btCollisionObject* object : BodiesInBox(w, lo, hi)) {
    const BodyId id = static_cast<BodyId>(object->getUserIndex());
    const BodyIdTable::Slot* slot = w.ids.Find(id);
    if (!object->isStaticObject() || (slot && slot->sensor) || !object->hasContactResponse()) continue;
    EachLeaf(object->getCollisionShape(), object->getWorldTransform(), [&](const btCollisionShape* shape, const btTransform& t) {
      btVector3 a0, a1;
      shape->getAabb(t, a0, a1);
      if (!Overlaps(a0, a1, lo, hi)) return;
      if (shape->getShapeType() == TRIANGLE_MESH_SHAPE_PROXYTYPE || shape->getShapeType() == SCALED_TRIANGLE_MESH_SHAPE_PROXYTYPE) {
        // The world box in the shape's frame, as the bounds of its turned corners.
        const btTransform inverse = t.inverse();
        btVector3 l0(1e30f, 1e30f, 1e30f), l1(-1e30f, -1e30f, -1e30f);
        for (int i = 0; i < 8; ++i) {
          const btVector3 c = inverse * btVector3((i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z);
          l0.setMin(c);
          l1.setMax(c);
        }
        WorldTriangles callback;
        callback.transform = t;
        callback.out = &out;
        // The box in the shape's frame is looser than the world box when the shape is turned, and
        // triangles come whole, so some lie partly or wholly outside lo and hi. The bake limits
        // itself to its grid.
        static_cast<const btConcaveShape*>(shape)->processAllTriangles(&callback, l0, l1);
      } else {
        ConvexTriangles(shape, t, lo, hi, out);
      }
    });
  }
}

}  // namespace qs

// The wheel tester's cylinder sweep. It finds what btCollisionWorld::convexSweepTest finds, but
// cheaper: a broadphase box query that drops the vehicle's own body first, and on triangle meshes
// a per-triangle test that settles most triangles without GJK. A triangle apart from the swept
// box on a separating axis can't be hit; a cylinder whose lowest point lands inside the triangle
// touches its face first, at a time the plane gives exactly. Every other triangle, and every
// other shape, goes through Bullet's own cast.
#include "physics/VehicleConstraint.h"

#include <algorithm>
#include <cmath>

#include <btBulletDynamicsCommon.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>

namespace qs {

namespace {

// The sweep in a mesh's own frame: the cylinder's axes, half extents and centre at both ends.
struct LocalSweep {
  btVector3 axis[3];
  btVector3 half;       // the box around the cylinder, margin included
  btVector3 implicit;   // the cylinder without its margin
  float margin = 0.0f;
  btVector3 from, delta;  // centre at the start, and its whole move
};

struct Best {
  const btCollisionObject* object = nullptr;
  btVector3 point{0, 0, 0};
  btVector3 normal{0, 1, 0};
  float fraction = 1.0f;
  void Offer(const btCollisionObject* o, const btVector3& p, const btVector3& n, float f) {
    if (f > fraction) return;
    object = o;
    point = p;
    normal = n;
    fraction = f;
  }
};

// Bullet's per-triangle cast, for the triangles the quick tests leave open.
struct FallbackCast : btTriangleConvexcastCallback {
  Best& best;
  const btCollisionObject* object;
  FallbackCast(const btConvexShape* shape, const btTransform& from, const btTransform& to,
               const btTransform& meshToWorld, float margin, Best& b, const btCollisionObject* o)
      : btTriangleConvexcastCallback(shape, from, to, meshToWorld, margin), best(b), object(o) {}
  btScalar reportHit(const btVector3& normal, const btVector3& point, btScalar fraction, int, int) override {
    if (fraction <= best.fraction) {
      best.Offer(object, point, normal, fraction);
      m_hitFraction = fraction;
    }
    return fraction;
  }
};

// Whether the box swept along the sweep and the triangle (grown by `pad`) are apart on `a`.
bool ApartOn(const btVector3& a, const LocalSweep& s, const btVector3* v, float pad) {
  const float length2 = a.length2();
  if (length2 < 1e-12f) return false;
  const float r = std::abs(a.dot(s.axis[0])) * s.half.x() + std::abs(a.dot(s.axis[1])) * s.half.y() +
                  std::abs(a.dot(s.axis[2])) * s.half.z();
  const float c0 = a.dot(s.from), c1 = c0 + a.dot(s.delta);
  const float boxMin = std::min(c0, c1) - r, boxMax = std::max(c0, c1) + r;
  const float p0 = a.dot(v[0]), p1 = a.dot(v[1]), p2 = a.dot(v[2]);
  const float grow = pad * std::sqrt(length2);
  return std::min({p0, p1, p2}) > boxMax + grow || std::max({p0, p1, p2}) < boxMin - grow;
}

bool Apart(const LocalSweep& s, const btVector3* v, const btVector3& normal, float pad) {
  if (ApartOn(normal, s, v, pad)) return true;
  for (const btVector3& a : s.axis) {
    if (ApartOn(a, s, v, pad)) return true;
  }
  const btVector3 edges[3] = {v[1] - v[0], v[2] - v[1], v[0] - v[2]};
  for (const btVector3& a : s.axis) {
    for (const btVector3& e : edges) {
      if (ApartOn(a.cross(e), s, v, pad)) return true;
    }
  }
  return false;
}

// The cylinder's farthest point along unit `u` (mesh frame), margin included. A wheel standing
// square on a face touches it along a line; its middle stands for the line.
btVector3 Support(const LocalSweep& s, const btVector3& u) {
  const float ux = u.dot(s.axis[0]), uy = u.dot(s.axis[1]), uz = u.dot(s.axis[2]);
  const float axial = std::abs(ux) < 1e-4f ? 0.0f : std::copysign(s.implicit.x(), ux);
  const float radial = std::sqrt(uy * uy + uz * uz);
  const float ry = radial > 1e-9f ? s.implicit.y() * uy / radial : s.implicit.y();
  const float rz = radial > 1e-9f ? s.implicit.z() * uz / radial : 0.0f;
  return s.from + s.axis[0] * axial + s.axis[1] * ry + s.axis[2] * rz + u * s.margin;
}

enum class FaceTest { Miss, Hit, Open };

// The first touch of the cylinder on the triangle's face, when that is how they meet.
// `fraction` is the touch's time on a hit, and on an open answer the earliest the triangle could be
// touched (the time its plane is reached).
FaceTest FaceHit(const LocalSweep& s, const btVector3* v, btVector3 n, float triangleMargin, float& fraction,
                 btVector3& point, btVector3& normal) {
  fraction = 0.0f;
  const float n2 = n.length2();
  if (n2 < 1e-12f) return FaceTest::Open;
  n /= std::sqrt(n2);
  float approach = n.dot(s.delta);
  if (std::abs(approach) < 1e-6f) return FaceTest::Open;
  if (approach > 0.0f) {
    n = -n;
    approach = -approach;
  }
  const btVector3 lowest = Support(s, -n);
  const float height = (lowest - v[0]).dot(n) - triangleMargin;
  if (height < 0.0f) return FaceTest::Open;  // touching or through it already
  const float t = height / -approach;
  if (t > 1.0f) return FaceTest::Miss;  // never reaches the triangle's plane
  fraction = t;
  const btVector3 q = lowest + s.delta * t;
  // Inside each edge, by a hair: on an edge the edge or a corner may touch first.
  for (int i = 0; i < 3; ++i) {
    const btVector3& a = v[i];
    const btVector3& b = v[(i + 1) % 3];
    const btVector3 inward = n.cross(b - a);
    const float len = inward.length();
    if (len < 1e-9f || (q - a).dot(inward) / len < 1e-4f) return FaceTest::Open;
  }
  point = q;
  normal = n;
  return FaceTest::Hit;
}

// A triangle left for Bullet's cast, with the earliest time it could be touched.
struct Deferred {
  btVector3 v[3];
  int part, index;
  float earliest;
};

struct MeshTriangles : btTriangleCallback {
  const LocalSweep& sweep;
  const btTransform& meshToWorld;
  Best& best;
  const btCollisionObject* object;
  float margin;
  btAlignedObjectArray<Deferred>& deferred;
  MeshTriangles(const LocalSweep& s, const btTransform& m, Best& b, const btCollisionObject* o, float triangleMargin,
                btAlignedObjectArray<Deferred>& d)
      : sweep(s), meshToWorld(m), best(b), object(o), margin(triangleMargin), deferred(d) {}
  void processTriangle(btVector3* v, int part, int index) override {
    const btVector3 n = (v[1] - v[0]).cross(v[2] - v[0]);
    if (Apart(sweep, v, n, margin + 1e-3f)) return;
    float t;
    btVector3 p, normal;
    switch (FaceHit(sweep, v, n, margin, t, p, normal)) {
      case FaceTest::Miss:
        return;
      case FaceTest::Hit:
        if (t < best.fraction) best.Offer(object, meshToWorld * p, meshToWorld.getBasis() * normal, t);
        return;
      case FaceTest::Open:
        deferred.push_back(Deferred{{v[0], v[1], v[2]}, part, index, t});
        return;
    }
  }
};

bool QuickMesh(const btCollisionShape* shape) {
  const int type = shape->getShapeType();
  return type == TRIANGLE_MESH_SHAPE_PROXYTYPE || type == SCALED_TRIANGLE_MESH_SHAPE_PROXYTYPE ||
         type == TERRAIN_SHAPE_PROXYTYPE;
}

void SweepMesh(const btCylinderShapeX& cylinder, const btTransform& from, const btTransform& to,
               const btCollisionObject* object, Best& best) {
  const auto* mesh = static_cast<const btConcaveShape*>(object->getCollisionShape());
  const btTransform& meshToWorld = object->getWorldTransform();
  const btTransform toMesh = meshToWorld.inverse();
  const btTransform localFrom = toMesh * from, localTo = toMesh * to;
  LocalSweep s;
  const btMatrix3x3& basis = localFrom.getBasis();
  for (int i = 0; i < 3; ++i) s.axis[i] = basis.getColumn(i);
  s.half = cylinder.getHalfExtentsWithMargin();
  s.implicit = cylinder.getHalfExtentsWithoutMargin();
  s.margin = cylinder.getMargin();
  s.from = localFrom.getOrigin();
  s.delta = localTo.getOrigin() - s.from;
  btVector3 min0, max0, min1, max1;
  cylinder.getAabb(localFrom, min0, max0);
  cylinder.getAabb(localTo, min1, max1);
  min0.setMin(min1);
  max0.setMax(max1);
  const float margin = mesh->getMargin();
  thread_local btAlignedObjectArray<Deferred> deferred;
  deferred.resize(0);
  MeshTriangles triangles(s, meshToWorld, best, object, margin, deferred);
  mesh->processAllTriangles(&triangles, min0, max0);
  // Faces first: a triangle whose plane is reached no sooner than the best touch can't beat it.
  FallbackCast fallback(&cylinder, from, to, meshToWorld, margin, best, object);
  fallback.m_allowedPenetration = 0.0f;
  for (int i = 0; i < deferred.size(); ++i) {
    Deferred& d = deferred[i];
    if (best.object && d.earliest >= best.fraction) continue;
    fallback.m_hitFraction = best.fraction;
    fallback.processTriangle(d.v, d.part, d.index);
  }
}

// What the broadphase finds in the sweep's box, the vehicle itself and triggers left out.
struct Candidates : btBroadphaseAabbCallback {
  const btCollisionObject* self;
  int group, mask;
  btAlignedObjectArray<const btCollisionObject*>& found;
  Candidates(const btCollisionObject* s, int g, int m, btAlignedObjectArray<const btCollisionObject*>& f)
      : self(s), group(g), mask(m), found(f) {}
  bool process(const btBroadphaseProxy* proxy) override {
    const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
    if (object == self || (object->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE)) return true;
    if (!(proxy->m_collisionFilterGroup & mask) || !(group & proxy->m_collisionFilterMask)) return true;
    found.push_back(object);
    return true;
  }
};

}  // namespace

bool VehicleCollisionTester::Collide(btCollisionWorld& world, const btRigidBody& self, const btQuaternion& rotation,
                                     const btVector3& origin, const btVector3& direction, float length, float radius,
                                     float width, Hit& hit) const {
  const float halfWidth = 0.5f * width;
  btCylinderShapeX cylinder(btVector3(halfWidth, radius, radius));
  cylinder.setMargin(std::max(0.001f, std::min(halfWidth, radius) * m_radiusFraction));
  const btTransform from(rotation, origin);
  const btTransform to(rotation, origin + direction * length);

  btVector3 min0, max0, min1, max1;
  cylinder.getAabb(from, min0, max0);
  cylinder.getAabb(to, min1, max1);
  min0.setMin(min1);
  max0.setMax(max1);
  // Kept from call to call on each thread: a wheel finds only a few objects.
  thread_local btAlignedObjectArray<const btCollisionObject*> found;
  found.resize(0);
  Candidates candidates(&self, m_group, m_mask, found);
  world.getBroadphase()->aabbTest(min0, max0, candidates);

  Best best;
  for (int i = 0; i < found.size(); ++i) {
    const btCollisionObject* object = found[i];
    if (QuickMesh(object->getCollisionShape())) {
      SweepMesh(cylinder, from, to, object, best);
      continue;
    }
    btCollisionWorld::ClosestConvexResultCallback one(from.getOrigin(), to.getOrigin());
    one.m_closestHitFraction = best.fraction;
    btCollisionWorld::objectQuerySingle(&cylinder, from, to, const_cast<btCollisionObject*>(object),
                                        object->getCollisionShape(), object->getWorldTransform(), one, 0.0f);
    if (one.hasHit() && one.m_closestHitFraction < best.fraction) {
      best.Offer(object, one.m_hitPointWorld, one.m_hitNormalWorld, one.m_closestHitFraction);
    }
  }
  if (!best.object) return false;
  hit.object = best.object;
  hit.point = best.point;
  hit.normal = best.normal.safeNormalize();
  hit.fraction = best.fraction;
  return true;
}

}  // namespace qs

// Exact buoyancy for polyhedra: clip the body's closed surface at the water plane and sum the
// tetrahedra between each clipped triangle and a point on the plane (the cap on the plane adds
// nothing). Spheres are measured exactly; hulls and meshes float as their bounding boxes.
#include "physics/Buoyancy.h"

#include <algorithm>

#include <glm/glm.hpp>
#include <cmath>
#include <vector>

#include <btBulletDynamicsCommon.h>

#include "physics/ColliderShapes.h"

namespace qs {

namespace {

constexpr float kPi = 3.14159265358979f;

glm::vec3 ToGlm(const btVector3& v) { return glm::vec3(v.x(), v.y(), v.z()); }
btVector3 ToBt(glm::vec3 v) { return btVector3(v.x, v.y, v.z); }

struct Accumulator {
  glm::vec3 apex;
  float volume = 0.0f;
  glm::vec3 moment{0.0f};
  void Add(glm::vec3 a, glm::vec3 b, glm::vec3 c) {
    const float v = glm::dot(a - apex, glm::cross(b - apex, c - apex)) / 6.0f;
    volume += v;
    moment += v * (apex + a + b + c) / 4.0f;
  }
};

// Adds the part of triangle (a, b, c) below the plane; d are the corners' heights above it.
void ClipTriangle(Accumulator& acc, const glm::vec3 p[3], const float d[3]) {
  glm::vec3 poly[4];
  int n = 0;
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3;
    if (d[i] <= 0.0f) poly[n++] = p[i];
    if ((d[i] <= 0.0f) != (d[j] <= 0.0f)) poly[n++] = p[i] + (p[j] - p[i]) * (d[i] / (d[i] - d[j]));
  }
  for (int k = 1; k + 1 < n; ++k) acc.Add(poly[0], poly[k], poly[k + 1]);
}

}  // namespace

SubmergedVolume MeasureSubmerged(const BodyShape& shape, glm::vec3 com, glm::quat rot,
                                 glm::vec3 surfacePoint, glm::vec3 normal) {
  SubmergedVolume out;
  out.total = shape.volume;
  normal = glm::normalize(normal);
  if (shape.volumeTriangles.empty()) {
    const float r = shape.sphereRadius;
    const glm::vec3 center = com + rot * shape.sphereCenter;
    const float above = glm::dot(center - surfacePoint, normal);
    if (above >= r) return out;
    if (above <= -r) {
      out.submerged = out.total;
      out.center = center;
      return out;
    }
    const float h = r - above;  // depth of the cap under water
    out.submerged = kPi * h * h * (3.0f * r - h) / 3.0f;
    out.center = center - normal * (3.0f * (2.0f * r - h) * (2.0f * r - h) / (4.0f * (3.0f * r - h)));
    return out;
  }
  Accumulator acc{surfacePoint};
  const auto& tris = shape.volumeTriangles;
  for (size_t i = 0; i + 2 < tris.size(); i += 3) {
    glm::vec3 p[3];
    float d[3];
    for (int k = 0; k < 3; ++k) {
      p[k] = com + rot * tris[i + k];
      d[k] = glm::dot(p[k] - surfacePoint, normal);
    }
    if (d[0] > 0.0f && d[1] > 0.0f && d[2] > 0.0f) continue;
    ClipTriangle(acc, p, d);
  }
  if (acc.volume <= 1e-9f) return out;
  out.submerged = std::min(acc.volume, out.total);
  out.center = acc.moment / acc.volume;
  return out;
}

bool ApplyBuoyancyImpulse(btRigidBody& body, const BodyShape& shape, glm::vec3 surfacePoint,
                          glm::vec3 normal, float buoyancy, float linearDrag, float angularDrag,
                          glm::vec3 fluidVelocity, glm::vec3 gravity, float dt) {
  const float inverseMass = body.getInvMass();
  if (inverseMass <= 0.0f || shape.volume <= 0.0f) return false;
  const btTransform& t = body.getWorldTransform();
  const btQuaternion q = t.getRotation();
  const glm::quat rot(q.w(), q.x(), q.y(), q.z());
  const glm::vec3 com = ToGlm(t.getOrigin());
  const SubmergedVolume sv = MeasureSubmerged(shape, com, rot, surfacePoint, normal);
  if (sv.submerged <= 0.0f) return false;

  // Buoyancy 1 is neutral: the fluid is as dense as the body.
  const float fluidDensity = buoyancy / (sv.total * inverseMass);
  const glm::vec3 buoyancyImpulse = -fluidDensity * sv.submerged * gravity * dt;

  const glm::vec3 linear = ToGlm(body.getLinearVelocity());
  const glm::vec3 angular = ToGlm(body.getAngularVelocity());
  const glm::vec3 arm = sv.center - com;
  const glm::vec3 relative = fluidVelocity - (linear + glm::cross(angular, arm));

  // Quadratic drag over the area of the local box that faces the flow.
  const glm::vec3 size = (shape.boundsMax - shape.boundsMin);
  float area = 0.0f;
  const float relLenSq = glm::dot(relative, relative);
  if (relLenSq > 1e-12f) {
    const glm::vec3 local = glm::abs(glm::conjugate(rot) * relative);
    area = glm::dot(local, glm::vec3(size.y * size.z, size.x * size.z, size.x * size.y)) / std::sqrt(relLenSq);
  }
  glm::vec3 drag = (0.5f * fluidDensity * linearDrag * area * dt) * relative * std::sqrt(relLenSq);
  const float linLenSq = glm::dot(linear, linear);
  const float dragDvSq = glm::dot(drag * inverseMass, drag * inverseMass);
  if (dragDvSq > linLenSq && dragDvSq > 0.0f) drag *= std::sqrt(linLenSq / dragDvSq);

  // Angular drag in proportion to the submerged share, never reversing the spin.
  const btVector3 inertiaInv = body.getInvInertiaDiagLocal();
  const glm::vec3 localSpin = glm::conjugate(rot) * angular;
  glm::vec3 localImpulse(0.0f);
  const float share = sv.submerged / sv.total;
  for (int k = 0; k < 3; ++k) {
    if (inertiaInv[k] > 0.0f) localImpulse[k] = angularDrag * share * dt * localSpin[k] / inertiaInv[k];
  }
  glm::vec3 angularImpulse = -(rot * localImpulse);
  const btVector3 dw = body.getInvInertiaTensorWorld() * ToBt(angularImpulse);
  const float dwSq = dw.length2(), wSq = glm::dot(angular, angular);
  if (dwSq > wSq && dwSq > 0.0f) angularImpulse *= std::sqrt(wSq / dwSq);

  body.applyImpulse(ToBt(buoyancyImpulse + drag), ToBt(arm));
  body.applyTorqueImpulse(ToBt(angularImpulse));
  body.activate(true);
  return true;
}

}  // namespace qs

// Colliders on the physics library's shapes. Scale is baked into the points, so no scaled-shape
// wrapper is needed, and a mirroring scale flips the triangles back to outward winding.
#include "physics/ColliderShapes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <mutex>

#include <glm/glm.hpp>
#include <cmath>

#include <btBulletCollisionCommon.h>
#include <BulletCollision/CollisionDispatch/btInternalEdgeUtility.h>
#include <LinearMath/btConvexHullComputer.h>

#include "physics/ColliderGeometry.h"
#include "scene/SceneComponents.h"

namespace qs {

namespace {

constexpr float kPi = 3.14159265358979f;

glm::vec3 Min3(glm::vec3 a, glm::vec3 b) { return glm::min(a, b); }

float SignedVolume(const std::vector<glm::vec3>& tris, glm::vec3* centroid) {
  float v = 0.0f;
  glm::vec3 c(0.0f);
  for (size_t i = 0; i + 2 < tris.size(); i += 3) {
    // Each triangle forms a tetrahedron with the origin, whose signed volume is a sixth of the
    // triple product. On a closed surface the parts outside cancel, so the origin need not lie
    // inside.
    const float t = glm::dot(tris[i], glm::cross(tris[i + 1], tris[i + 2])) / 6.0f;
    v += t;
    // A tetrahedron's centroid is the mean of its four corners, the fourth being the origin.
    // Reversed winding negates both sums, so the centroid comes out the same.
    c += t * (tris[i] + tris[i + 1] + tris[i + 2]) / 4.0f;
  }
  if (centroid) *centroid = std::abs(v) > 1e-12f ? c / v : glm::vec3(0.0f);
  return v;
}

// Makes the surface wind outward (positive enclosed volume).
void OrientOutward(std::vector<glm::vec3>& tris) {
  if (SignedVolume(tris, nullptr) >= 0.0f) return;
  // Swapping two corners reverses each triangle. This turns the surface as a whole, so the
  // triangles must already agree with one another.
  for (size_t i = 0; i + 2 < tris.size(); i += 3) std::swap(tris[i + 1], tris[i + 2]);
}

std::vector<glm::vec3> BoxTriangles(glm::vec3 c, glm::vec3 h) {
  // Bits 0, 1 and 2 of the index choose the sign of x, y and z: corner 5 is (+x, -y, +z).
  auto corner = [&](int i) {
    return c + glm::vec3((i & 1) ? h.x : -h.x, (i & 2) ? h.y : -h.y, (i & 4) ? h.z : -h.z);
  };
  static const int kFaces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                   {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  std::vector<glm::vec3> tris;
  for (const auto& f : kFaces) {
    for (int k : {f[0], f[1], f[2], f[0], f[2], f[3]}) tris.push_back(corner(k));
  }
  OrientOutward(tris);
  return tris;
}

std::vector<glm::vec3> CapsuleTriangles(float r, float halfHeight) {
  constexpr int kSegments = 16, kRingsPerCap = 4;
  std::vector<std::vector<glm::vec3>> rows;
  rows.push_back({glm::vec3(0.0f, halfHeight + r, 0.0f)});
  for (int ring = 1; ring <= 2 * kRingsPerCap; ++ring) {
    const bool upper = ring <= kRingsPerCap;
    // Rings 1 to 4 go from 67.5 degrees down to the equator, rings 5 to 8 from the equator to
    // -67.5. The equator thus appears twice, at +halfHeight and -halfHeight, and the band between
    // the two is the cylinder.
    const float lat = upper ? kPi / 2 - ring * (kPi / 2) / kRingsPerCap
                            : -(ring - kRingsPerCap - 1) * (kPi / 2) / kRingsPerCap;
    const float y = r * std::sin(lat) + (upper ? halfHeight : -halfHeight);
    std::vector<glm::vec3> row;
    for (int s = 0; s < kSegments; ++s) {
      const float lon = s * 2 * kPi / kSegments;
      row.emplace_back(r * std::cos(lat) * std::cos(lon), y, r * std::cos(lat) * std::sin(lon));
    }
    rows.push_back(row);
  }
  rows.push_back({glm::vec3(0.0f, -halfHeight - r, 0.0f)});
  std::vector<glm::vec3> tris;
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    const auto& a = rows[i];
    const auto& b = rows[i + 1];
    for (int s = 0; s < kSegments; ++s) {
      const int n = (s + 1) % kSegments;
      // The pole rows hold a single point, which stands in for every segment. The tests below then
      // drop the triangle of each pair that would have two equal corners.
      const glm::vec3 a0 = a[a.size() == 1 ? 0 : s], a1 = a[a.size() == 1 ? 0 : n];
      const glm::vec3 b0 = b[b.size() == 1 ? 0 : s], b1 = b[b.size() == 1 ? 0 : n];
      if (a.size() > 1) tris.insert(tris.end(), {a0, b0, a1});
      if (b.size() > 1) tris.insert(tris.end(), {a1, b0, b1});
    }
  }
  OrientOutward(tris);
  return tris;
}

void SetBoxVolume(BodyShape& s, glm::vec3 center, glm::vec3 h) {
  s.volumeTriangles = BoxTriangles(center, h);
  // h holds half extents, so the full box is 2 * 2 * 2 = 8 times their product.
  s.volume = 8.0f * h.x * h.y * h.z;
}

// A primitive built around the origin; its centre of mass is the primitive's centre c.
std::unique_ptr<BodyShape> Primitive(btCollisionShape* collision, ColliderShape kind, glm::vec3 c) {
  auto s = std::make_unique<BodyShape>();
  // Takes ownership of the raw pointer passed in. An offset of 0.0001 or less is treated as no
  // offset.
  s->owned.emplace_back(collision);
  s->collision = collision;
  s->kind = kind;
  s->centerOfMass = glm::length(c) > 0.0001f ? c : glm::vec3(0.0f);
  return s;
}

ShapeResult MakeMesh(const std::vector<glm::vec3>& points, const std::vector<uint32_t>& indices,
                     glm::vec3 scale, glm::vec3 lo, glm::vec3 hi) {
  if (indices.size() < 3 || indices.size() % 3 != 0) return {nullptr, "mesh has no triangles"};
  // Bullet reads the arrays without checking, so a bad index has to be refused here.
  for (uint32_t i : indices) {
    if (i >= points.size()) return {nullptr, "triangle index out of range"};
  }
  auto s = std::make_unique<BodyShape>();
  s->kind = ColliderShape::Mesh;
  // Bullet keeps pointers into these arrays instead of copying them, so they live in the BodyShape
  // and must not be resized once meshArrays is made.
  s->meshPoints = points;
  s->meshIndices.assign(indices.begin(), indices.end());
  // A negative product means an odd number of mirrored axes. Scale (-1,1,1) turns the triangles
  // inside out; (-1,-1,1) is only a half turn and needs no swap.
  if (scale.x * scale.y * scale.z < 0.0f) {
    for (size_t i = 0; i + 2 < s->meshIndices.size(); i += 3) {
      std::swap(s->meshIndices[i + 1], s->meshIndices[i + 2]);
    }
  }
  s->meshArrays = std::make_unique<btTriangleIndexVertexArray>(
      static_cast<int>(s->meshIndices.size() / 3), s->meshIndices.data(), 3 * static_cast<int>(sizeof(int)),
      static_cast<int>(s->meshPoints.size()), reinterpret_cast<btScalar*>(s->meshPoints.data()),
      static_cast<int>(sizeof(glm::vec3)));
  auto* mesh = new btBvhTriangleMeshShape(s->meshArrays.get(), true);
  s->owned.emplace_back(mesh);
  // The map tells Bullet which edges lie between neighbouring triangles, so that contacts there
  // can be corrected. The mesh shape keeps a plain pointer to it, so it has to live as long as the
  // shape.
  s->meshEdges = std::make_unique<btTriangleInfoMap>();
  btGenerateInternalEdgeInfo(mesh, s->meshEdges.get());
  s->collision = mesh;
  // An open mesh encloses no definite volume, so its bounding box stands in, with each half extent
  // at least 0.01.
  SetBoxVolume(*s, (lo + hi) * 0.5f, glm::max(glm::vec3(0.01f), (hi - lo) * 0.5f));
  return {std::move(s), ""};
}

// The hull's volume and centroid from its faces; 0 for a flat or degenerate point set.
float HullVolume(const btConvexHullComputer& hull, glm::vec3* centroid) {
  std::vector<glm::vec3> tris;
  for (int f = 0; f < hull.faces.size(); ++f) {
    const btConvexHullComputer::Edge* first = &hull.edges[hull.faces[f]];
    // Cuts the face into a fan around the first edge's source. A face 0-1-2-3 gives (0,1,2) and
    // (0,2,3), and the walk ends at the edge that leads back to 0.
    const btConvexHullComputer::Edge* e = first->getNextEdgeOfFace();
    const btVector3& a = hull.vertices[first->getSourceVertex()];
    while (e->getNextEdgeOfFace() != first) {
      const btVector3& b = hull.vertices[e->getSourceVertex()];
      const btVector3& c = hull.vertices[e->getTargetVertex()];
      tris.insert(tris.end(), {glm::vec3(a.x(), a.y(), a.z()), glm::vec3(b.x(), b.y(), b.z()),
                               glm::vec3(c.x(), c.y(), c.z())});
      e = e->getNextEdgeOfFace();
    }
  }
  return std::abs(SignedVolume(tris, centroid));
}

std::unique_ptr<BodyShape> MakeHull(const std::vector<glm::vec3>& points, glm::vec3 h, glm::vec3 c,
                                    glm::vec3 lo, glm::vec3 hi) {
  if (points.size() < 4) return nullptr;
  btConvexHullComputer hull;
  hull.compute(&points[0].x, static_cast<int>(sizeof(glm::vec3)), static_cast<int>(points.size()), 0.0f, 0.0f);
  glm::vec3 centroid(0.0f);
  const float volume = HullVolume(hull, &centroid);
  // Flat or collinear points enclose next to nothing. The null result makes MakeShape fall back to
  // a box.
  if (hull.vertices.size() < 4 || volume < 1e-9f) return nullptr;

  // The library keeps its margin outside the points: shrink the hull by the convex radius first,
  // so that the rounded surface lies on the hull.
  std::vector<glm::vec3> local(points.size());
  // Bullet takes a body's origin as its centre of mass, so the points are moved to put the
  // centroid there.
  for (size_t i = 0; i < points.size(); ++i) local[i] = points[i] - centroid;
  // At most 0.05 and at most half the smallest half extent: a plate with a half thickness of 0.04
  // gets 0.02.
  const float radius = std::min(0.5f * std::min({h.x, h.y, h.z}), 0.05f);
  btConvexHullComputer shrunk;
  // Returns how far the faces really moved in, which the 0.25 clamp can make less than asked for
  // on a thin hull. A negative result means the shrunken hull came out empty.
  float used = shrunk.compute(&local[0].x, static_cast<int>(sizeof(glm::vec3)), static_cast<int>(local.size()),
                              radius, 0.25f);
  if (used < 0.0f || shrunk.vertices.size() < 4) {
    // The unshrunk hull is used instead, with no convex radius to give back.
    used = 0.0f;
    shrunk.compute(&local[0].x, static_cast<int>(sizeof(glm::vec3)), static_cast<int>(local.size()), 0.0f, 0.0f);
  }
  auto* shape = new btConvexHullShape();
  // Passing false puts off the bounds update, which is then done once after the last point.
  for (int i = 0; i < shrunk.vertices.size(); ++i) shape->addPoint(shrunk.vertices[i], false);
  shape->recalcLocalAabb();
  // The margin gives back what the shrinking took, apart from a small floor that applies when
  // little or nothing was taken.
  shape->setMargin(std::max(used, 0.001f));
  shape->initializePolyhedralFeatures();

  auto s = std::make_unique<BodyShape>();
  s->owned.emplace_back(shape);
  s->collision = shape;
  s->kind = ColliderShape::Convex;
  s->centerOfMass = centroid;
  s->convexRadius = used;
  // Like the collision points, the box is given relative to the centre of mass.
  SetBoxVolume(*s, c - centroid, h);  // hulls float as their boxes
  return s;
}

}  // namespace

BodyShape::BodyShape() = default;
// Defined where the Bullet types are complete, as smart pointers need in order to delete what they
// own.
BodyShape::~BodyShape() = default;

namespace {

// Boxes of one size share their Bullet shape: a level of many equal crates then keeps one shape
// hot in the cache instead of a thousand, and builds its face data once.
std::shared_ptr<btCollisionShape> SharedBox(glm::vec3 h, float margin) {
  static std::mutex mutex;
  // Weak pointers let a shape die with the last body that uses it. Sharing also means that a
  // change to one box's margin would reach every body holding it.
  static std::map<std::array<uint32_t, 4>, std::weak_ptr<btCollisionShape>> boxes;
  // The key is the exact bits, so sizes that differ only by rounding get separate shapes.
  const std::array<uint32_t, 4> key{std::bit_cast<uint32_t>(h.x), std::bit_cast<uint32_t>(h.y),
                                    std::bit_cast<uint32_t>(h.z), std::bit_cast<uint32_t>(margin)};
  std::lock_guard<std::mutex> lock(mutex);
  if (std::shared_ptr<btCollisionShape> box = boxes[key].lock()) return box;
  if (boxes.size() > 256) std::erase_if(boxes, [](const auto& entry) { return entry.second.expired(); });
  auto box = std::make_shared<btBoxShape>(btVector3(h.x, h.y, h.z));
  box->setMargin(margin);
  // Face clipping gives a box landing flat on a mesh all its corners at once, not one a step.
  box->initializePolyhedralFeatures();
  // The key is looked up afresh because the sweep above may have erased the empty entry that the
  // first lookup created.
  boxes[key] = box;
  return box;
}

}  // namespace

ShapeResult MakeBoxShape(glm::vec3 h, glm::vec3 c, float convexRadius) {
  auto s = std::make_unique<BodyShape>();
  // The BodyShape holds a share of the box, and collision is a plain pointer into it.
  s->shared = SharedBox(h, convexRadius);
  s->collision = s->shared.get();
  s->kind = ColliderShape::Box;
  s->centerOfMass = glm::length(c) > 0.0001f ? c : glm::vec3(0.0f);
  s->convexRadius = convexRadius;
  s->boundsMin = c - h;
  s->boundsMax = c + h;
  SetBoxVolume(*s, c - s->centerOfMass, h);
  return {std::move(s), ""};
}

ShapeResult MakeShape(const ColliderGeometry* geometry, const Sprite* sprite, glm::vec3 scale,
                      ColliderShape kind) {
  std::vector<glm::vec3> points;
  const std::vector<uint32_t>* indices = nullptr;
  if (geometry && !geometry->points.empty()) {
    points.reserve(geometry->points.size());
    for (const glm::vec3& p : geometry->points) points.push_back(p * scale);
    indices = &geometry->indices;
  } else if (sprite) {
    const glm::vec3 right = sprite->axis_u, up = sprite->axis_v;
    const glm::vec3 n = glm::normalize(glm::cross(right, up));
    for (int i = 0; i < 8; ++i) {
      // A sprite becomes a slab one unit thick before scaling, centred on its plane, with the
      // corner bits choosing the sides along right, up and the normal.
      const glm::vec3 corner = sprite->center + ((i & 1) ? 0.5f : -0.5f) * sprite->size.x * right +
                               ((i & 2) ? 0.5f : -0.5f) * sprite->size.y * up + ((i & 4) ? 0.5f : -0.5f) * n;
      points.push_back(corner * scale);
    }
    // A sprite brings no triangle indices, so a mesh collider cannot be built from it.
    if (kind == ColliderShape::Mesh) kind = ColliderShape::Box;
  }

  glm::vec3 lo(-0.5f), hi(0.5f);
  // Without points the bounds stay a unit cube around the origin, and the kinds that need real
  // points turn into a box.
  if (!points.empty()) {
    lo = hi = points[0];
    for (const glm::vec3& p : points) {
      lo = Min3(lo, p);
      hi = glm::max(hi, p);
    }
  } else if (kind == ColliderShape::Mesh || kind == ColliderShape::Convex) {
    kind = ColliderShape::Box;
  }
  // Flat geometry gets a half extent of at least 0.01, so no shape has zero thickness.
  const glm::vec3 h = glm::max(glm::vec3(0.01f), (hi - lo) * 0.5f);
  const glm::vec3 c = (lo + hi) * 0.5f;
  const float boxRadius = std::min(0.5f * std::min({h.x, h.y, h.z}), 0.05f);

  ShapeResult result;
  switch (kind) {
    case ColliderShape::Mesh:
      result = MakeMesh(points, indices ? *indices : std::vector<uint32_t>{}, scale, lo, hi);
      break;
    case ColliderShape::Convex:
      result.shape = MakeHull(points, h, c, lo, hi);
      // MakeHull returns null for too few points or an empty volume; the box that replaces it has
      // a convex radius of 0.
      if (!result.shape) result = MakeBoxShape(h, c, 0.0f);  // a failed hull is a box, silently
      break;
    case ColliderShape::Sphere: {
      const float r = std::max({h.x, h.y, h.z});
      result.shape = Primitive(new btSphereShape(r), ColliderShape::Sphere, c);
      result.shape->sphereCenter = c - result.shape->centerOfMass;
      result.shape->sphereRadius = r;
      result.shape->volume = 4.0f / 3.0f * kPi * r * r * r;
      break;
    }
    case ColliderShape::Capsule: {
      const float r = std::max(h.x, h.z);
      // The capsule stands along y and its height counts only the part between the cap centres.
      // Half extents (0.3, 0.9, 0.3) give r = 0.3, halfHeight = 0.6 and a height of 1.2.
      const float halfHeight = std::max(0.01f, h.y - r);
      result.shape = Primitive(new btCapsuleShape(r, 2.0f * halfHeight), ColliderShape::Capsule, c);
      std::vector<glm::vec3> tris = CapsuleTriangles(r, halfHeight);
      const glm::vec3 offset = c - result.shape->centerOfMass;
      for (glm::vec3& p : tris) p += offset;
      // Measured on the faceted surface, so the volume agrees with volumeTriangles and not with
      // the smooth capsule. Shifting a closed surface does not change its volume, so the offset
      // can be left out.
      result.shape->volume = SignedVolume(CapsuleTriangles(r, halfHeight), nullptr);
      result.shape->volumeTriangles = std::move(tris);
      break;
    }
    case ColliderShape::Box:
    default:
      result = MakeBoxShape(h, c, boxRadius);
      break;
  }
  if (result.shape) {
    // Bounds are in the entity's space, not relative to the centre of mass, and take the real
    // extent of the points without the 0.01 minimum.
    result.shape->boundsMin = lo;
    result.shape->boundsMax = hi;
    if (points.empty()) {
      result.shape->boundsMin = c - h;
      result.shape->boundsMax = c + h;
    }
  }
  return result;
}

void MoveCenterOfMass(BodyShape& shape, glm::vec3 com) {
  // Moving the centre from (0,1,0) to (0,0.25,0) gives a shift of (0,0.75,0): the old shape sits
  // 0.75 above the new origin and so stays in place on the entity.
  const glm::vec3 shift = shape.centerOfMass - com;  // where the old frame's origin lies in the new
  if (glm::length(shift) <= 0.0f) return;
  auto* compound = new btCompoundShape(false, 1);
  btTransform child;
  child.setIdentity();
  child.setOrigin(btVector3(shift.x, shift.y, shift.z));
  // The compound only refers to its child, so the old shape must stay alive through owned or
  // shared. Wrapping it also leaves a shared box untouched for other bodies.
  compound->addChildShape(child, shape.collision);
  shape.owned.emplace_back(compound);
  shape.collision = compound;
  shape.centerOfMass = com;
  // These are relative to the centre of mass and must move with it; the bounds are in entity space
  // and stay.
  for (glm::vec3& p : shape.volumeTriangles) p += shift;
  shape.sphereCenter += shift;
}

}  // namespace qs

// A built cloth in motion: before each Bullet step its skinned and pinned vertices are steered to
// where the entity or skeleton carries them and wind pushes the free ones; after the step the
// constraints Bullet lacks are projected; once a frame the nodes are written back into the
// cloth's private meshes in the entity's own space.
#include <algorithm>
#include <cmath>

#include <BulletSoftBody/btSoftBody.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <glm/glm.hpp>

#include "physics/SoftBodiesImpl.h"
#include "physics/SoftBodyComponents.h"
#include "scene/Scene.h"

namespace qs {

namespace {

constexpr float kMaxWindChange = 2.0f;     // m/s a vertex gains from the wind in one step
constexpr float kMaxNodeSpeed = 500.0f;    // m/s

glm::vec3 ToVec(const btVector3& v) { return glm::vec3(v.x(), v.y(), v.z()); }
btVector3 ToBtVec(glm::vec3 v) { return btVector3(v.x, v.y, v.z); }

// Keeps a node within reach of a point: its place projected onto the sphere, its outward speed
// taken away.
void HoldWithin(btSoftBody::Node& node, glm::vec3 centre, float reach) {
  // Centre and node are both in world space. A node sitting exactly on the centre has no outward
  // direction, so the test on zero length returns before the division below.
  const glm::vec3 d = ToVec(node.m_x) - centre;
  const float length = glm::length(d);
  if (length <= reach || length <= 0.0f) return;
  const glm::vec3 out = d / length;
  node.m_x = ToBtVec(centre + out * reach);
  const glm::vec3 v = ToVec(node.m_v);
  const float away = glm::dot(v, out);
  // Only the outward part goes, so the node can still slide along the sphere or fall back in: with
  // out (1,0,0), a velocity of (3,4,0) becomes (0,4,0).
  if (away > 0.0f) node.m_v = ToBtVec(v - out * away);
}

}  // namespace

void ComputeVertexNormals(const ClothPoints& positions, const std::vector<std::array<uint32_t, 3>>& triangles,
                          ClothPoints& normals) {
  normals.assign(positions.size(), glm::vec3(0.0f));
  const size_t n = positions.size();
  for (const auto& [a, b, c] : triangles) {
    if (a >= n || b >= n || c >= n) continue;
    // The cross product is left unnormalised: its length is twice the triangle's area, so large
    // triangles weigh more in the shared vertex normals and degenerate ones add nothing.
    const glm::vec3 m = glm::cross(positions[b] - positions[a], positions[c] - positions[a]);
    normals[a] += m;
    normals[b] += m;
    normals[c] += m;
  }
  for (glm::vec3& normal : normals) {
    const float length = glm::length(normal);
    // A vertex that no triangle uses, or whose triangles cancel out, gets straight up, so callers
    // can rely on unit length.
    normal = length > 1e-12f ? normal / length : glm::vec3(0.0f, 1.0f, 0.0f);
  }
}

void SoftBodies::Impl::StepCloth(Scene& scene, ClothInstance& cloth, float dt) {
  Registry& reg = scene.registry;
  if (!reg.Valid(cloth.entity)) return;
  // Copied before the body is looked at, so a change to the component takes effect at the next
  // step without a rebuild.
  if (const Cloth* c = reg.TryGet<Cloth>(cloth.entity)) {
    cloth.wind = c->wind;
    cloth.gusts = c->gusts;
  }
  if (!cloth.body) return;
  btSoftBody& body = *cloth.body;
  if (cloth.lod == 2) {
    // Bullet clears a body's rigid contacts only when it simulates it.
    if (body.m_rcontacts.size() > 0) body.m_rcontacts.clear();
    return;
  }
  if (cloth.gravityFactor != 1.0f) {
    // Bullet gives every soft body the world's whole gravity.
    const btVector3 extra = system->getWorldInfo().m_gravity * ((cloth.gravityFactor - 1.0f) * dt);
    for (int i = 0; i < body.m_nodes.size(); ++i) {
      if (body.m_nodes[i].m_im > 0.0f) body.m_nodes[i].m_v += extra;
    }
  }
  const bool windy = cloth.wind != glm::vec3(0.0f);
  // This exit has to stay below the gravity correction, which a cloth with nothing to steer it
  // still needs.
  if (!cloth.skinned && cloth.pinned.empty() && !windy) return;
  if (cloth.skinned) {
    // The order matters from here on: skinning reads the joint matrices, pins overwrite the
    // velocity skinning gave a vertex that is in both lists, and wind adds to whatever velocity is
    // there.
    ComputeJointMatrices(scene, cloth);
    SkinVertices(cloth, false, dt);
  }
  if (!cloth.pinned.empty()) FollowPins(scene, cloth, dt);
  if (windy) ApplyWind(cloth, dt);
}

void SoftBodies::Impl::AfterStepCloth(ClothInstance& cloth, float) {
  if (!cloth.body || cloth.lod == 2) return;
  btSoftBody& body = *cloth.body;
  const int n = body.m_nodes.size();
  // The sizes differ until SkinVertices has filled the places, so limits are not applied against
  // targets that were never computed.
  if (cloth.skinnedPlaces.size() == cloth.skin.size()) {
    for (size_t k = 0; k < cloth.skin.size(); ++k) {
      const ClothSkinConstraint& s = cloth.skin[k];
      // Vertices with a distance of exactly 0 were already steered by velocity before the step;
      // those with a positive one move freely inside a sphere around their skinned place.
      if (s.maxDistance > 0.0f && static_cast<int>(s.vertex) < n) {
        HoldWithin(body.m_nodes[static_cast<int>(s.vertex)], cloth.skinnedPlaces[k], s.maxDistance);
      }
    }
  }
  // Tethers come after the skin limits and so have the last word on a vertex under both. Only the
  // tethered vertex moves; the anchor is read where it now stands, which may be where an earlier
  // pass of this loop put it.
  for (const ClothTether& t : cloth.tethers) {
    if (static_cast<int>(t.vertex) >= n || static_cast<int>(t.anchor) >= n) continue;
    HoldWithin(body.m_nodes[static_cast<int>(t.vertex)], ToVec(body.m_nodes[static_cast<int>(t.anchor)].m_x),
               t.maxLength);
  }
  for (int i = 0; i < n; ++i) {
    btVector3& v = body.m_nodes[i].m_v;
    const btScalar speed2 = v.length2();
    // Comparing squares spares a root for nodes under the limit. The direction is kept: 1000 m/s
    // is scaled by 500 / 1000 = 0.5.
    if (speed2 > kMaxNodeSpeed * kMaxNodeSpeed) v *= kMaxNodeSpeed / std::sqrt(speed2);
  }
}

void SoftBodies::Impl::ComputeJointMatrices(Scene& scene, ClothInstance& cloth) {
  // Nodes live in world space (B is the identity), so a joint matrix is the joint's world matrix.
  if (cloth.joints.empty()) {
    cloth.jointMatrices.assign(1, scene.WorldMatrix(cloth.entity));
    return;
  }
  // Resizing fills only new slots with the identity. A joint that is gone by now keeps its last
  // matrix, so its vertices stay where it left them instead of jumping.
  cloth.jointMatrices.resize(cloth.joints.size(), glm::mat4(1.0f));
  for (size_t i = 0; i < cloth.joints.size(); ++i) {
    const Entity joint = cloth.joints[i];
    if (joint != NullEntity && scene.registry.Valid(joint)) cloth.jointMatrices[i] = scene.WorldMatrix(joint);
  }
}

void SoftBodies::Impl::SkinVertices(ClothInstance& cloth, bool hardSkinAll, float dt) {
  if (!cloth.body) return;
  btSoftBody& body = *cloth.body;
  const int n = body.m_nodes.size();
  cloth.skinnedPlaces.resize(cloth.skin.size());
  for (size_t k = 0; k < cloth.skin.size(); ++k) {
    const ClothSkinConstraint& s = cloth.skin[k];
    glm::vec3 place(0.0f);
    for (uint32_t j = 0; j < s.count; ++j) {
      const uint32_t joint = s.joints[j];
      if (joint >= cloth.jointMatrices.size() || joint >= cloth.inverseBinds.size()) continue;
      // The inverse bind takes the rest position into the joint's own space, and the joint matrix
      // carries it from there to the world.
      place += s.weights[j] * glm::vec3(cloth.jointMatrices[joint] * (cloth.inverseBinds[joint] * glm::vec4(s.rest, 1.0f)));
    }
    // Stored even when the vertex is out of range, because AfterStepCloth matches places to
    // constraints by index.
    cloth.skinnedPlaces[k] = place;
    if (static_cast<int>(s.vertex) >= n) continue;
    btSoftBody::Node& node = body.m_nodes[static_cast<int>(s.vertex)];
    if (hardSkinAll) {
      // A teleport: Bullet's previous position m_q moves along with m_x and the velocity is
      // cleared, so the jump is not taken for motion. This branch does not use dt.
      node.m_x = node.m_q = ToBtVec(place);
      node.m_v.setZero();
    } else if (s.maxDistance == 0.0f) {
      // The velocity that covers the gap in one step: 0.02 m at dt = 0.02 s gives 1 m/s. Bullet
      // then moves the node itself; dt must not be 0.
      node.m_v = ToBtVec((place - ToVec(node.m_x)) / dt);
    }
  }
}

void SoftBodies::Impl::FollowPins(Scene& scene, ClothInstance& cloth, float dt) {
  btSoftBody& body = *cloth.body;
  const glm::mat4 world = scene.WorldMatrix(cloth.entity);
  const size_t n = static_cast<size_t>(body.m_nodes.size());
  for (size_t k = 0; k < cloth.pinned.size() && k < cloth.pinTargets.size(); ++k) {
    const uint32_t v = cloth.pinned[k];
    if (v >= n) continue;
    // Pin targets are stored in the entity's space, so a pinned vertex follows the entity as it
    // moves, turns or scales.
    const glm::vec3 target = glm::vec3(world * glm::vec4(cloth.pinTargets[k], 1.0f));
    btSoftBody::Node& node = body.m_nodes[static_cast<int>(v)];
    node.m_v = ToBtVec((target - ToVec(node.m_x)) / dt);
  }
}

void SoftBodies::Impl::ApplyWind(ClothInstance& cloth, float dt) {
  btSoftBody& body = *cloth.body;
  const int n = body.m_nodes.size();
  cloth.positions.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) cloth.positions[static_cast<size_t>(i)] = ToVec(body.m_nodes[i].m_x);
  ComputeVertexNormals(cloth.positions, cloth.triangles, cloth.normals);

  const float speed = glm::length(cloth.wind);
  // Needs a wind other than zero, which StepCloth checks before it calls.
  const glm::vec3 along = cloth.wind / speed;
  const float flat = along.x * along.x + along.z * along.z;
  // A horizontal direction across the wind; a vertical wind has none, so the x axis stands in. A
  // wind along +x gives side (0,0,1) and lift (0,1,0).
  const glm::vec3 side = flat > 0.000001f ? glm::vec3(-along.z, 0.0f, along.x) / std::sqrt(flat) : glm::vec3(1.0f, 0.0f, 0.0f);
  const glm::vec3 lift = glm::cross(side, along);
  const float k = (0.6f / cloth.density) * dt;
  const float T = time;
  const float flutter = 0.35f * cloth.gusts * speed;
  for (int i = 0; i < n; ++i) {
    btSoftBody::Node& node = body.m_nodes[i];
    if (node.m_im <= 0.0f) continue;
    const glm::vec3 P = cloth.positions[static_cast<size_t>(i)];
    const float e = 0.21f * P.x + 0.13f * P.y + 0.17f * P.z + T;
    // The three sine weights add up to 1, so with gusts at 1 the factor stays between 0 and 2.
    // Stronger gusts could take it below 0 and turn the wind round, hence the clamp.
    const float gust = std::max(
        0.0f, 1.0f + cloth.gusts * (0.3f * std::sin(2.9f * e + 1.7f) + 0.5f * std::sin(1.3f * e) +
                                    0.2f * std::sin(6.1f * e + 0.4f)));
    const float phase = glm::dot(P, along);
    // Waves that travel downwind, the first at 0.6 of the wind's speed and the second at about
    // 0.46 (0.78 * 4.2 / 7.14), so the ripples do not repeat in lockstep. Flutter scales with
    // gusts: at 0 the air is steady.
    const float f1 = std::sin(4.2f * phase - 0.6f * speed * 4.2f * T);
    const float f2 = 0.5f * std::sin(7.14f * phase - 0.78f * speed * 4.2f * T + 2.1f);
    const glm::vec3 air = gust * cloth.wind + flutter * (f1 * side + f2 * lift);
    const glm::vec3 relative = air - ToVec(node.m_v);
    const glm::vec3 normal = cloth.normals[static_cast<size_t>(i)];
    const float u = glm::dot(relative, normal);
    const glm::vec3 q = relative - u * normal;
    // Multiplying u by its own size squares it but keeps its sign, so flipping the normal gives
    // the same push and triangle winding does not matter here. Motion along the surface drags at
    // 0.15 of the strength.
    glm::vec3 dv = k * (u * std::abs(u) * normal + 0.15f * glm::length(q) * q);
    const float change = glm::length(dv);
    // The push grows with the square of the relative speed; without a cap a light cloth could be
    // thrown past the air's own speed in one step.
    if (change > kMaxWindChange) dv *= kMaxWindChange / change;
    node.m_v += ToBtVec(dv);
  }
}

void SoftBodies::Impl::WriteCloth(Scene& scene, ClothInstance& cloth) {
  if (!cloth.body) return;
  const btSoftBody& body = *cloth.body;
  const size_t n = static_cast<size_t>(body.m_nodes.size());
  cloth.positions.resize(n);
  for (size_t i = 0; i < n; ++i) cloth.positions[i] = ToVec(body.m_nodes[static_cast<int>(i)].m_x);
  ComputeVertexNormals(cloth.positions, cloth.triangles, cloth.normals);

  const glm::mat4 world = scene.WorldMatrix(cloth.entity);
  const glm::mat4 unworld = glm::inverse(world);
  // Normals transform by the inverse transpose of the matrix used for points. Points go through
  // the inverse of world, so that reduces to the transpose of world, which stays right under
  // uneven scale.
  const glm::mat3 normalToEntity = glm::transpose(glm::mat3(world));
  if (n > 0) {
    glm::vec3 lo = cloth.positions[0], hi = cloth.positions[0];
    for (const glm::vec3& p : cloth.positions) {
      lo = glm::min(lo, p);
      hi = glm::max(hi, p);
    }
    const glm::vec3 middle = 0.5f * (lo + hi);
    cloth.centre = glm::vec3(unworld * glm::vec4(middle, 1.0f));
    // Half the diagonal of the world-space box, so the sphere holds every node. The centre is
    // stored in entity space, while this is a world length.
    cloth.radius = std::max(0.01f, glm::distance(middle, hi));
  }
  size_t base = 0;
  for (const std::shared_ptr<Mesh>& mesh : cloth.meshes) {
    // Starting from the mesh's own vertices keeps the attributes not written here, and leaves
    // vertices without a node as they were.
    cloth.vertices.assign(mesh->vertices.begin(), mesh->vertices.end());
    for (size_t i = 0; i < cloth.vertices.size(); ++i) {
      const size_t at = base + i;
      // The map runs through all meshes in order, so with 100 vertices in the first mesh, vertex 5
      // of the second reads entry 105. A missing entry becomes UINT32_MAX, which fails the range
      // test below.
      const uint32_t v = at < cloth.vertexMap.size() ? cloth.vertexMap[at] : UINT32_MAX;
      if (v >= n) continue;
      cloth.vertices[i].position = glm::vec3(unworld * glm::vec4(cloth.positions[v], 1.0f));
      const glm::vec3 normal = normalToEntity * cloth.normals[v];
      const float length = glm::length(normal);
      if (length > 0.0f) cloth.vertices[i].normal = normal / length;
    }
    // Tangents depend on the positions and normals just written, so they are rebuilt before the
    // upload.
    ComputeTangents(cloth.vertices, mesh->indices);
    mesh->UpdateVertices(cloth.vertices);
    base += mesh->vertices.size();
  }
}

}  // namespace qs

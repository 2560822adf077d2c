// Building one cloth: the render meshes welded into one simulation mesh, area masses, pins,
// links of two stiffnesses, the skin's constraints and the tethers to the pins, then a Bullet
// soft body in world space and private mesh copies for the write-back. A cloth that can't be
// built says why and stays a plain mesh.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <BulletSoftBody/btSoftBody.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <glm/glm.hpp>

#include "app/core/Log.h"
#include "physics/PhysicsLayers.h"
#include "physics/SoftBodiesImpl.h"
#include "physics/SoftBodyComponents.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace qs {

namespace {

constexpr size_t kMaxClothVertices = 20000;
constexpr float kPinnedWeight = 0.999f;
constexpr float kTetherSlack = 1.1f;

uint64_t HashTriple(uint32_t a, uint32_t b, uint32_t c) {
  return (uint64_t(a) * 73856093ull) ^ (uint64_t(b) * 19349663ull) ^ (uint64_t(c) * 83492791ull);
}

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

struct WeldKey {
  uint32_t x, y, z;
  bool operator==(const WeldKey& o) const { return x == o.x && y == o.y && z == o.z; }
};
struct WeldKeyHash {
  size_t operator()(const WeldKey& k) const { return static_cast<size_t>(HashTriple(k.x, k.y, k.z)); }
};

uint64_t CellKey(glm::vec3 p, float h) {
  return HashTriple(static_cast<uint32_t>(static_cast<int32_t>(std::floor(p.x / h))),
                    static_cast<uint32_t>(static_cast<int32_t>(std::floor(p.y / h))),
                    static_cast<uint32_t>(static_cast<int32_t>(std::floor(p.z / h))));
}

// One simulation mesh from the primitives: positions in mesh space, the first render vertex of
// each, the render-to-simulation map and the faces.
struct WeldedMesh {
  std::vector<glm::vec3> positions;
  std::vector<const Vertex*> sources;
  std::vector<uint32_t> vertexMap;
  std::vector<std::array<uint32_t, 3>> triangles;
  glm::vec3 lo{0.0f}, hi{0.0f};
  bool finite = true;
};

WeldedMesh Weld(const std::vector<MeshPrimitive>& primitives) {
  WeldedMesh m;
  std::unordered_map<WeldKey, uint32_t, WeldKeyHash> index;
  for (const MeshPrimitive& primitive : primitives) {
    if (!primitive.first) continue;
    for (const Vertex& v : primitive.first->vertices) {
      const glm::vec3 p = v.position + glm::vec3(0.0f);  // -0 + 0 is +0: the two weld
      m.finite = m.finite && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
      const auto [it, added] = index.emplace(WeldKey{Bits(p.x), Bits(p.y), Bits(p.z)},
                                             static_cast<uint32_t>(m.positions.size()));
      if (added) {
        m.lo = m.positions.empty() ? p : glm::min(m.lo, p);
        m.hi = m.positions.empty() ? p : glm::max(m.hi, p);
        m.positions.push_back(p);
        m.sources.push_back(&v);
      }
      m.vertexMap.push_back(it->second);
    }
  }
  std::set<std::array<uint32_t, 3>> seen;
  size_t base = 0;
  for (const MeshPrimitive& primitive : primitives) {
    if (!primitive.first) continue;
    const Mesh& mesh = *primitive.first;
    const std::vector<uint32_t>& idx = mesh.indices;
    for (size_t i = 0; i + 2 < idx.size(); i += 3) {
      if (idx[i] >= mesh.vertices.size() || idx[i + 1] >= mesh.vertices.size() || idx[i + 2] >= mesh.vertices.size()) continue;
      const std::array<uint32_t, 3> face{m.vertexMap[base + idx[i]], m.vertexMap[base + idx[i + 1]],
                                         m.vertexMap[base + idx[i + 2]]};
      if (face[0] == face[1] || face[1] == face[2] || face[0] == face[2]) continue;
      std::array<uint32_t, 3> sorted = face;
      std::sort(sorted.begin(), sorted.end());
      if (seen.insert(sorted).second) m.triangles.push_back(face);
    }
    base += mesh.vertices.size();
  }
  return m;
}

bool PinsFinite(const std::vector<ClothPin>& pins) {
  for (const ClothPin& pin : pins) {
    if (!std::isfinite(pin.point.x) || !std::isfinite(pin.point.y) || !std::isfinite(pin.point.z) ||
        !std::isfinite(pin.value)) {
      return false;
    }
  }
  return true;
}

// Links between the nodes two edges apart that no edge joins: Bullet's bending links of
// distance 2, found from the edge lists (its own search keeps an n x n table).
void AppendBendLinks(btSoftBody& body, const std::vector<std::vector<uint32_t>>& neighbours,
                     btSoftBody::Material* material) {
  std::unordered_set<uint64_t> linked;
  auto key = [](uint32_t a, uint32_t b) { return (uint64_t(std::min(a, b)) << 32) | std::max(a, b); };
  for (uint32_t a = 0; a < neighbours.size(); ++a) {
    for (uint32_t b : neighbours[a]) linked.insert(key(a, b));
  }
  for (uint32_t a = 0; a < neighbours.size(); ++a) {
    for (uint32_t b : neighbours[a]) {
      for (uint32_t c : neighbours[b]) {
        if (c <= a || !linked.insert(key(a, c)).second) continue;
        body.appendLink(static_cast<int>(a), static_cast<int>(c), material);
        body.m_links[body.m_links.size() - 1].m_bbending = 1;
      }
    }
  }
}

// Each free node to its nearest fully pinned node, at the slack of the rest distance.
std::vector<ClothTether> MakeTethers(const std::vector<glm::vec3>& world, const std::vector<float>& inverseMass,
                                     const std::vector<uint32_t>& pinned) {
  std::vector<ClothTether> tethers;
  if (pinned.empty()) return tethers;
  for (uint32_t v = 0; v < world.size(); ++v) {
    if (inverseMass[v] <= 0.0f) continue;
    uint32_t best = pinned.front();
    float bestDistance = 3.4e38f;
    for (uint32_t p : pinned) {
      const float d = glm::distance(world[v], world[p]);
      if (d < bestDistance) {
        bestDistance = d;
        best = p;
      }
    }
    tethers.push_back({v, best, kTetherSlack * bestDistance});
  }
  return tethers;
}

// Places the welded mesh in the world: a skinned mesh by its first joint's bind pose (the entity
// itself when that joint is gone), any other by its entity.
glm::mat4 BuildTransform(const Scene& scene, Entity entity, const Skin& skin) {
  const Registry& reg = scene.registry;
  if (!skin.joints.empty() && skin.joints[0] != NullEntity && reg.Valid(skin.joints[0]) &&
      reg.AllOf<WorldTransform>(skin.joints[0])) {
    return scene.WorldMatrix(skin.joints[0]) *
           (skin.inverse_bind_matrices.empty() ? glm::mat4(1.0f) : skin.inverse_bind_matrices[0]);
  }
  return scene.WorldMatrix(entity);
}

// A third of each face's area to each of its corners.
std::vector<float> VertexAreas(const std::vector<glm::vec3>& world, const std::vector<std::array<uint32_t, 3>>& triangles) {
  std::vector<float> area(world.size(), 0.0f);
  for (const auto& [a, b, c] : triangles) {
    const float third = glm::length(glm::cross(world[c] - world[a], world[b] - world[a])) / 6.0f;
    area[a] += third;
    area[b] += third;
    area[c] += third;
  }
  return area;
}

// The skinned constraint of vertex j: its reach from its pin weight, its joints from the source
// vertex of a skinned mesh (slots of weight > 0 and a joint in range), else joint 0 alone.
ClothSkinConstraint SkinConstraintOf(uint32_t j, float weight, float reach, glm::vec3 rest, const Vertex* source,
                                     uint32_t jointCount) {
  ClothSkinConstraint s;
  s.vertex = j;
  s.maxDistance = weight >= kPinnedWeight ? 0.0f : (1.0f - weight) * reach;
  s.rest = rest;
  s.count = 0;
  if (source) {
    for (int slot = 0; slot < 4; ++slot) {
      const int joint = static_cast<int>(source->joints[slot]);
      if (source->weights[slot] > 0.0f && joint >= 0 && static_cast<uint32_t>(joint) < jointCount) {
        s.joints[s.count] = static_cast<uint32_t>(joint);
        s.weights[s.count] = source->weights[slot];
        ++s.count;
      }
    }
  }
  if (s.count == 0) {
    s.joints[0] = 0;
    s.weights[0] = 1.0f;
    s.count = 1;
  }
  float sum = 0.0f;
  for (uint32_t k = 0; k < s.count; ++k) sum += s.weights[k];
  if (sum > 0.0f) {
    for (uint32_t k = 0; k < s.count; ++k) s.weights[k] /= sum;
  }
  return s;
}

// The soft body in world space: nodes with their masses (0 for kinematic ones), the faces, one
// link per face edge and, unless bend is 0, the bending links; its solver settings from the cloth.
std::unique_ptr<btSoftBody> MakeSoftBody(btSoftBodyWorldInfo& info, const std::vector<glm::vec3>& world,
                                         const std::vector<float>& inverseMass,
                                         const std::vector<std::array<uint32_t, 3>>& triangles, const Cloth& c) {
  const size_t n = world.size();
  std::vector<btVector3> nodes(n);
  std::vector<btScalar> masses(n);
  for (size_t i = 0; i < n; ++i) {
    nodes[i] = btVector3(world[i].x, world[i].y, world[i].z);
    masses[i] = inverseMass[i] > 0.0f ? 1.0f / inverseMass[i] : 0.0f;
  }
  auto body = std::make_unique<btSoftBody>(&info, static_cast<int>(n), nodes.data(), masses.data());
  btSoftBody::Material* edges = body->m_materials[0];
  edges->m_kLST = ClothEdgeStiffness(c.stiffness);
  for (const auto& [a, b, cc] : triangles) body->appendFace(static_cast<int>(a), static_cast<int>(b), static_cast<int>(cc));
  std::vector<std::vector<uint32_t>> neighbours(n);
  std::unordered_set<uint64_t> edgeSet;
  for (const auto& face : triangles) {
    for (int k = 0; k < 3; ++k) {
      const uint32_t a = face[k], b = face[(k + 1) % 3];
      if (!edgeSet.insert((uint64_t(std::min(a, b)) << 32) | std::max(a, b)).second) continue;
      body->appendLink(static_cast<int>(a), static_cast<int>(b), edges);
      neighbours[a].push_back(b);
      neighbours[b].push_back(a);
    }
  }
  if (c.bend > 0.0f) {
    btSoftBody::Material* bends = body->appendMaterial();
    bends->m_kLST = ClothBendStiffness(c.bend);
    bends->m_kAST = 1.0f;
    bends->m_kVST = 1.0f;
    AppendBendLinks(*body, neighbours, bends);
  }
  body->m_cfg.piterations = std::max(1, c.iterations);
  body->m_cfg.kDP = std::clamp(c.damping / 60.0f, 0.0f, 1.0f);  // per second to per fixed step
  body->m_cfg.kDF = std::clamp(c.friction, 0.0f, 1.0f);
  body->m_cfg.kLF = 0.0f;
  body->m_cfg.kDG = 0.0f;
  body->getCollisionShape()->setMargin(c.thickness);
  body->setUserIndex(-1);  // names no rigid body of the identifier table
  body->setActivationState(DISABLE_DEACTIVATION);
  return body;
}

// The renderer draws private copies of the loaded primitives (which keep previous positions for
// motion vectors) and always its full mesh.
void UsePrivateMeshes(MeshRenderer& r, const std::vector<MeshPrimitive>& sources, std::vector<std::shared_ptr<Mesh>>& meshes) {
  r.primitives = sources;
  for (MeshPrimitive& primitive : r.primitives) {
    if (!primitive.first) continue;
    auto copy = std::make_shared<Mesh>(primitive.first->vertices, primitive.first->indices);
    copy->keep_previous_positions = true;
    primitive.first = copy;
    meshes.push_back(std::move(copy));
  }
  r.lods.clear();
}

}  // namespace

float ClothEdgeStiffness(float stiffness) {
  const float slack = 1.0f - stiffness;
  return 2.0f / (2.0f + 9.0f * slack * slack);
}

float ClothBendStiffness(float bend) { return 2.0f / (2.0f + std::pow(10.0f, 3.0f - 5.0f * bend)); }

PinGrid::PinGrid(const std::vector<ClothPin>& pins, float h) : m_pins(pins), m_h(h) {
  for (uint32_t k = 0; k < pins.size(); ++k) m_cells[CellKey(pins[k].point, h)].push_back(k);
}

float PinGrid::WeightAt(glm::vec3 p) const {
  float best = m_h * m_h;
  float weight = 0.0f;
  const glm::vec3 cell(std::floor(p.x / m_h), std::floor(p.y / m_h), std::floor(p.z / m_h));
  for (int dz = -1; dz <= 1; ++dz) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const uint64_t key = HashTriple(static_cast<uint32_t>(static_cast<int32_t>(cell.x) + dx),
                                        static_cast<uint32_t>(static_cast<int32_t>(cell.y) + dy),
                                        static_cast<uint32_t>(static_cast<int32_t>(cell.z) + dz));
        const auto it = m_cells.find(key);
        if (it == m_cells.end()) continue;
        for (uint32_t k : it->second) {
          const glm::vec3 d = m_pins[k].point - p;
          const float d2 = glm::dot(d, d);
          if (d2 <= best) {
            best = d2;
            weight = m_pins[k].value;
          }
        }
      }
    }
  }
  return std::clamp(weight, 0.0f, 1.0f);
}

void SoftBodies::Impl::BuildCloth(Scene& scene, Entity entity) {
  Registry& reg = scene.registry;
  Cloth& c = reg.Get<Cloth>(entity);
  MeshRenderer& r = reg.Get<MeshRenderer>(entity);
  c.built = true;
  const NameComponent* nameComponent = reg.TryGet<NameComponent>(entity);
  const char* name = nameComponent ? nameComponent->name.c_str() : "";

  if (c.sourceMeshes.empty()) c.sourceMeshes = r.primitives;
  const Skin skin = reg.AllOf<Skin>(entity) ? reg.Get<Skin>(entity) : c.skin;
  const bool skinnedMesh = !skin.joints.empty();
  auto undo = [&]() {
    r.primitives = c.sourceMeshes;
    if (skinnedMesh) reg.EmplaceOrReplace<Skin>(entity, skin);
    reg.Remove<Deforming>(entity);
  };

  WeldedMesh welded = Weld(c.sourceMeshes);
  if (!welded.finite || !PinsFinite(c.pins)) {
    Log("warn ", "Cloth %s: its mesh or pins hold values that are not numbers", name);
    undo();
    return;
  }
  if (welded.positions.size() < 3 || welded.triangles.empty()) {
    Log("warn ", "Cloth %s: its mesh has no faces", name);
    undo();
    return;
  }
  if (welded.positions.size() > kMaxClothVertices) {
    Log("warn ", "Cloth %s: %zu vertices is too many to simulate (at most %zu: decimate it)", name,
        welded.positions.size(), kMaxClothVertices);
    undo();
    return;
  }
  const size_t n = welded.positions.size();

  std::vector<float> weight(n, 0.0f);
  if (!c.pins.empty()) {
    const PinGrid grid(c.pins, std::max(0.00001f, 0.0001f * glm::distance(welded.lo, welded.hi)));
    for (size_t i = 0; i < n; ++i) weight[i] = grid.WeightAt(welded.positions[i]);
  }

  const glm::mat4 build = BuildTransform(scene, entity, skin);
  std::vector<glm::vec3> world(n);
  for (size_t i = 0; i < n; ++i) world[i] = glm::vec3(build * glm::vec4(welded.positions[i], 1.0f));
  const std::vector<float> area = VertexAreas(world, welded.triangles);

  ClothInstance cloth;
  cloth.entity = entity;
  cloth.vertexMap = std::move(welded.vertexMap);
  cloth.triangles = welded.triangles;
  std::vector<float> inverseMass(n, 0.0f);
  size_t pinnedCount = 0;
  for (size_t i = 0; i < n; ++i) {
    if (weight[i] >= kPinnedWeight) ++pinnedCount;
    if (weight[i] >= kPinnedWeight && !skinnedMesh) {
      cloth.pinned.push_back(static_cast<uint32_t>(i));
      cloth.pinTargets.push_back(welded.positions[i]);
    } else {
      inverseMass[i] = 1.0f / std::max(0.00001f, area[i] * c.density);
    }
  }

  // Skinned constraints: every vertex of a skinned mesh, and the vertices pinned only in part.
  const uint32_t jointCount = skinnedMesh ? static_cast<uint32_t>(skin.joints.size()) : 1u;
  for (size_t j = 0; j < n; ++j) {
    if (!skinnedMesh && !(weight[j] > 0.0f && weight[j] < kPinnedWeight)) continue;
    const ClothSkinConstraint s = SkinConstraintOf(static_cast<uint32_t>(j), weight[j], c.pin_reach, world[j],
                                                   skinnedMesh ? welded.sources[j] : nullptr, jointCount);
    // Bullet has no skinned constraint: a vertex of reach 0 is kinematic and steered onto its
    // skinned place each step; the others are held within reach after each step.
    if (s.maxDistance == 0.0f) inverseMass[j] = 0.0f;
    cloth.skin.push_back(s);
  }
  if (!cloth.skin.empty()) {
    cloth.skinned = true;
    const glm::mat4 unbuild = glm::inverse(build);
    for (uint32_t j = 0; j < jointCount; ++j) {
      const glm::mat4 bind = skinnedMesh && j < skin.inverse_bind_matrices.size() ? skin.inverse_bind_matrices[j]
                                                                                  : glm::mat4(1.0f);
      cloth.inverseBinds.push_back(bind * unbuild);
    }
  }
  const bool anyPinned = !cloth.pinned.empty();

  if (freeBodySlots && freeBodySlots() <= cloths.size()) {
    Log("warn ", "Cloth %s: no room for its soft body", name);
    undo();
    return;
  }

  cloth.body = MakeSoftBody(system->getWorldInfo(), world, inverseMass, cloth.triangles, c);
  if (anyPinned) cloth.tethers = MakeTethers(world, inverseMass, cloth.pinned);
  system->addSoftBody(cloth.body.get(), CollisionGroupOf(objectLayer), CollisionMaskOf(objectLayer));
  const int iterations = cloth.body->m_cfg.piterations;
  cloth.iterations = static_cast<uint32_t>(iterations);
  cloth.gravityFactor = c.gravity_factor;

  if (skinnedMesh) {
    c.skin = skin;
    reg.Remove<Skin>(entity);
    cloth.joints = skin.joints;
    ComputeJointMatrices(scene, cloth);
    SkinVertices(cloth, true, 1.0f / 60.0f);
  }
  cloth.wind = c.wind;
  cloth.gusts = c.gusts;
  cloth.density = c.density;

  UsePrivateMeshes(r, c.sourceMeshes, cloth.meshes);
  reg.EmplaceOrReplace<Deforming>(entity);

  Log("info ", "Cloth %s: %zu vertices, %zu faces, %zu pinned%s", name, n, cloth.triangles.size(), pinnedCount,
      skinnedMesh ? ", skinned" : "");
  cloths.push_back(std::move(cloth));
}

}  // namespace qs

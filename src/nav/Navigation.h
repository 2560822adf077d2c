// Navigation: the level's navigation mesh, built in tiles through DetourTileCache from the level's
// static geometry at every level start, rebuilt tile by tile when streaming cells come and go, with
// moving obstacles (doors, platforms: bodies that scripts, clips or kinematic motion can move) whose
// footprint is switched between open and closed; and the query and crowd that agents use.
//
// Use: Build after the physics world at level start; RebuildArea for each box streaming reports as
// changed; Update every frame. Main thread only. The library's types stay in the .cpp files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "nav/Aabb.h"
#include "scene/Registry.h"

namespace qs {

class Scene;
class PhysicsWorld;

// One edge of one navigation polygon, for the navigation-mesh overlay.
struct NavEdge {
  glm::vec3 from{0.0f};  // both raised 0.05 m above the mesh
  glm::vec3 to{0.0f};
  uint64_t poly = 0;  // the owning polygon's reference (32-bit references in this build)
};

class Navigation {
 public:
  // Whether a tile with this box may be built now (world streaming passes its loaded cells).
  using TileFilter = std::function<bool(glm::vec3 tileMin, glm::vec3 tileMax)>;

  Navigation();
  ~Navigation();
  Navigation(const Navigation&) = delete;
  Navigation& operator=(const Navigation&) = delete;

  // Seeds the generator of random points on the mesh.
  void SeedRandom(uint32_t seed);

  // Builds the level's mesh (a grid covering `streamingBounds` too when given, tiles only where the
  // filter allows) and hands its agents to the crowd. True when a mesh, a query and a crowd exist;
  // false (and no mesh) for a level without walkable static geometry (logs "Navmesh is empty (no
  // walkable static geometry)" when it had triangles) or too large ("Level too large for the navmesh
  // (%d x %d tiles); navigation disabled").
  bool Build(Scene& scene, const std::optional<Aabb>& streamingBounds, const TileFilter& tileFilter);

  // Rebuilds the tiles under the box; the number of tile-cache layers added (0 without a mesh).
  int32_t RebuildArea(Scene& scene, glm::vec3 boxMin, glm::vec3 boxMax, const TileFilter& tileFilter);

  // The per-frame step: moving obstacles open and close; physics may be null.
  void Update(Scene& scene, PhysicsWorld* physics, float dt);

  // Frees crowd, query, tile cache and mesh, and forgets obstacles and edges.
  void Clear();

  // Puts an agent into the crowd; false while agents can't join (the crowd comes with the agents).
  bool AddAgent(Scene& scene, Entity entity);

  // True when a mesh and its query exist.
  bool IsReady() const;
  // True when the mesh exists and the polygon carries the closed flag.
  bool IsPolyClosed(uint64_t poly) const;
  // The moving obstacles, and how many of them are closed.
  size_t ObstacleCount() const;
  uint32_t ClosedObstacleCount() const;

  std::vector<NavEdge> edges;  // the mesh's polygon edges, for the overlay
  uint32_t polygonCount = 0;   // ground polygons at the last edge refresh

  struct Impl;
  // The library state, for the navigation's own files and tests.
  Impl& State() { return *impl; }

 private:
  int32_t BuildTiles(int x0, int z0, int x1, int z1, const std::vector<float>& vertices,
                     const std::vector<int>& triangles, const TileFilter& tileFilter);

  std::unique_ptr<Impl> impl;
};

// Whether an entity can move: it or an ancestor (up to 64 links) has a script or is the target of
// an animation channel. The animated set is taken when the rule is made.
std::function<bool(Entity)> MovesRule(Scene& scene);

// Appends the world-space triangles of the static, walkable bodies with meshes (not templates,
// agents, nav-ignored bodies or ones that move); with a box, only bodies whose X and Z ranges touch
// it (boxMin and boxMax are x, z pairs).
void CollectStaticGeometry(Scene& scene, const std::function<bool(Entity)>& moves, std::vector<float>& vertices,
                           std::vector<int>& triangles, const std::optional<glm::vec2>& boxMin = std::nullopt,
                           const std::optional<glm::vec2>& boxMax = std::nullopt);

}  // namespace qs

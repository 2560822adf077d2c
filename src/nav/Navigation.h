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

#include "scene/Aabb.h"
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

  // Reseeds the process-wide generator of random points (seeded 12345 at start).
  void SeedRandom(uint32_t seed);

  // Builds the level's mesh (a grid covering `streamingBounds` too when given, tiles only where the
  // filter allows) and hands its agents to the crowd. True when a mesh, a query and a crowd exist;
  // false (and no mesh) for a level without walkable static geometry (logs "Navmesh is empty (no
  // walkable static geometry)" when it had triangles) or too large ("Level too large for the navmesh
  // (%d x %d tiles); navigation disabled").
  bool Build(Scene& scene, const std::optional<Aabb>& streamingBounds, const TileFilter& tileFilter);

  // Rebuilds the tiles under the box; the number of tile-cache layers added (0 without a mesh).
  int32_t RebuildArea(Scene& scene, glm::vec3 boxMin, glm::vec3 boxMax, const TileFilter& tileFilter);

  // The per-frame step: moving obstacles open and close, resting bodies carve (with physics; it may
  // be null), the tile cache and the crowd advance, and agents are placed and turned. Nothing
  // without a crowd or when dt is not above 0.
  void Update(Scene& scene, PhysicsWorld* physics, float dt);

  // Frees crowd, query, tile cache and mesh, and forgets obstacles and edges.
  void Clear();

  // Agent operations. Each does nothing (false, zero) for an entity without a NavAgent or while no
  // crowd exists, except that SetAgentSpeed always stores the speed in the component.
  // Puts the agent into the crowd at its feet, snapped to the mesh; false when it is already in,
  // or the crowd is full.
  bool AddAgent(Scene& scene, Entity entity);
  // Takes the agent out of the crowd.
  void RemoveAgent(Scene& scene, Entity entity);
  // Re-places an agent of the crowd at its entity's position, without a target.
  void ResetAgent(Scene& scene, Entity entity);
  // Sends the agent to the point snapped to the mesh (joining the crowd first when it is outside);
  // false when it can't join or the point is off the mesh (any previous target stays).
  bool MoveTo(Scene& scene, Entity entity, glm::vec3 point);
  // Drops the agent's move target.
  void Stop(Scene& scene, Entity entity);
  // Sets the agent's maximum speed, in the component and in the crowd.
  void SetAgentSpeed(Scene& scene, Entity entity, float speed);
  // The crowd agent's velocity; zero outside the crowd.
  glm::vec3 AgentVelocity(Scene& scene, Entity entity) const;
  // True when the agent is within max(0.3, 1.5 x radius) of its target horizontally, and also
  // without a crowd, a component, a place in the crowd or a target.
  bool Arrived(Scene& scene, Entity entity) const;
  // The resting bodies carved into the mesh.
  size_t BodyObstacleCount() const;

  // Path queries (engine coordinates; points are snapped within (2, 4, 2) of the mesh).
  // The straight path from the snapped start toward the end (at most 256 points over 512
  // polygons; a partial corridor ends at its closest point to the end); empty when either point
  // is off the mesh or there is no mesh.
  std::vector<glm::vec3> FindPath(glm::vec3 start, glm::vec3 end) const;
  // The nearest point of the mesh; none when nothing lies within the box or there is no mesh.
  std::optional<glm::vec3> NearestPoint(glm::vec3 position) const;
  // A random point of the mesh, or one reachable within the radius of the centre's snapped point;
  // none without a mesh, when the centre is off the mesh or no point is found.
  std::optional<glm::vec3> RandomPoint(const std::optional<glm::vec3>& centre, float radius) const;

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

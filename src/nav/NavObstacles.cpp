// Moving obstacles on the mesh: polygon flags as tiles are built, the edge list and polygon counts,
// and each obstacle opened or closed by where its body stands now.
#include "nav/NavigationImpl.h"

#include "scene/Scene.h"

#include <algorithm>

namespace qs {

// Keeps the walkable and closed flags of mesh polygons in step with the moving obstacles. The area
// number stored in a polygon links it to its obstacle, and closedByArea remembers the state for
// each area. UpdateObstacleStates decides the state and rewrites polygons that already exist,
// while process reads the same table to flag the polygons of a tile being built. RefreshDebugLines
// then recounts polygons and edges from the finished mesh.
void Navigation::Impl::process(dtNavMeshCreateParams* params, unsigned char* polyAreas, unsigned short* polyFlags) {
  for (int i = 0; i < params->polyCount; ++i) {
    const unsigned char area = polyAreas[i];
    if (area == 0) continue;
    // The range test comes first, so an area of 64 or more never indexes the table.
    polyFlags[i] = (area < 64 && closedByArea[area]) ? (kPolyWalkable | kPolyClosed) : kPolyWalkable;
  }
  changed = true;
}

void Navigation::Impl::RefreshDebugLines(Navigation& owner) {
  owner.edges.clear();
  owner.polygonCount = 0;
  // Counts are zeroed before the mesh test, so without a mesh they read 0 and not old values.
  for (NavObstacle& obstacle : obstacles) obstacle.polygons = 0;
  if (!navMesh) return;
  const dtNavMesh& mesh = *navMesh;
  for (int t = 0; t < mesh.getMaxTiles(); ++t) {
    const dtMeshTile* tile = mesh.getTile(t);
    // Tile slots without a header hold no tile.
    if (!tile || !tile->header) continue;
    const dtPolyRef base = mesh.getPolyRefBase(tile);
    for (int p = 0; p < tile->header->polyCount; ++p) {
      const dtPoly& poly = tile->polys[p];
      if (poly.getType() != DT_POLYTYPE_GROUND) continue;
      ++owner.polygonCount;
      const unsigned char area = poly.getArea();
      if (area != kWalkableArea)
        for (NavObstacle& obstacle : obstacles)
          if (obstacle.area == area) ++obstacle.polygons;
      for (int k = 0; k < poly.vertCount; ++k) {
        const float* a = &tile->verts[poly.verts[k] * 3];
        // The modulo closes the outline: with 4 vertices, k = 3 joins vertex 3 to vertex 0. An
        // edge between two polygons is stored once for each.
        const float* b = &tile->verts[poly.verts[(k + 1) % poly.vertCount] * 3];
        owner.edges.push_back({glm::vec3(a[0], a[1] + 0.05f, a[2]), glm::vec3(b[0], b[1] + 0.05f, b[2]),
                               static_cast<uint64_t>(base | static_cast<dtPolyRef>(p))});
      }
    }
  }
}

void Navigation::Impl::SetAreaFlags(uint8_t area, unsigned short flags) {
  if (!navMesh) return;
  dtNavMesh& mesh = *navMesh;
  for (int t = 0; t < mesh.getMaxTiles(); ++t) {
    // The const cast selects Detour's public getTile; the non-const overload is private.
    const dtMeshTile* tile = static_cast<const dtNavMesh&>(mesh).getTile(t);
    if (!tile || !tile->header) continue;
    const dtPolyRef base = mesh.getPolyRefBase(tile);
    for (int p = 0; p < tile->header->polyCount; ++p)
      if (tile->polys[p].getArea() == area) mesh.setPolyFlags(base | static_cast<dtPolyRef>(p), flags);
  }
}

// An obstacle whose entity or transform is gone counts as open. With force, flags are written even
// when the state did not change.
void Navigation::Impl::UpdateObstacleStates(Scene& scene, bool force) {
  for (NavObstacle& obstacle : obstacles) {
    bool closed = false;
    const WorldTransform* transform =
        scene.registry.Valid(obstacle.entity) ? scene.registry.TryGet<WorldTransform>(obstacle.entity) : nullptr;
    if (transform) {
      const Aabb now = WorldBoxOf(obstacle.localBox, transform->world);
      const Aabb& built = obstacle.buildBox;
      const float overlapX = std::max(0.0f, std::min(now.max.x, built.max.x) - std::max(now.min.x, built.min.x));
      const float overlapZ = std::max(0.0f, std::min(now.max.z, built.max.z) - std::max(now.min.z, built.min.z));
      // The floor avoids dividing by zero for a box with no width or depth.
      const float footprint = std::max(0.0001f, (built.max.x - built.min.x) * (built.max.z - built.min.z));
      // Closed while it still covers most of its footprint across the band a walker would hit.
      closed = now.max.y > built.min.y + 0.5f && now.min.y < built.min.y + 1.8f &&
               overlapX * overlapZ / footprint > 0.4f;
    }
    if (closed == obstacle.closed && !force) continue;
    obstacle.closed = closed;
    // Tiles built later take their flags from this entry.
    closedByArea[obstacle.area] = closed ? 1 : 0;
    SetAreaFlags(obstacle.area, closed ? (kPolyWalkable | kPolyClosed) : kPolyWalkable);
  }
}

}  // namespace qs

// Building the mesh: the configuration and tile grid, the tile cache and mesh, each tile through
// Recast's heightfield pipeline into tile-cache layers, and the rebuild of the tiles under a box.
#include "nav/NavigationImpl.h"

#include "app/core/Log.h"
#include "nav/NavComponents.h"
#include "scene/Scene.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace qs {
namespace {

// Turns the scene's static triangles into a navigation mesh made of square tiles. Build measures
// the level, sizes the tile cache and the mesh, fills them through BuildTiles, and then sets up
// the query, the crowd and the agents on top. RebuildArea later empties and refills the tiles
// under a box, using the origin and grid that Build fixed, so it does nothing before a successful
// Build. Compressed layers go into the tile cache first and the mesh tiles are made from them,
// which lets obstacles be carved later without the triangles. Build undoes a failed attempt with
// Clear.
constexpr float kCellSize = 0.2f;
constexpr float kCellHeight = 0.1f;
constexpr float kAgentHeight = 1.8f;
constexpr float kAgentRadius = 0.35f;
constexpr float kAgentClimb = 0.45f;
constexpr int kTileCells = 48;
constexpr float kTileWidth = kTileCells * kCellSize;  // 9.6 m
constexpr float kBorderMetres = 1.0f;                 // borderSize x cell size
// Bounds the layers kept for one tile. Build sizes the tile slots by it and RebuildArea removes by
// it, so the three must agree.
constexpr int kMaxLayers = 8;
// At most 16384 tile slots when streaming, which leaves 8 of the 22 shared bits, or 256 polygons,
// for each tile.
constexpr int kStreamingTileBits = 14;

rcConfig MakeConfig() {
  rcConfig c{};
  c.cs = kCellSize;
  c.ch = kCellHeight;
  c.walkableSlopeAngle = 45.0f;
  // Lengths become whole cells, rounded toward caution: height 1.8 / 0.1 gives 18, climb 0.45 /
  // 0.1 is cut to 4, and radius 0.35 / 0.2 is raised to 2.
  c.walkableHeight = static_cast<int>(std::ceil(kAgentHeight / c.ch));
  c.walkableClimb = static_cast<int>(std::floor(kAgentClimb / c.ch));
  c.walkableRadius = static_cast<int>(std::ceil(kAgentRadius / c.cs));
  // 2 + 3 = 5 cells of 0.2, which is the 1.0 in kBorderMetres. If the cell size or the radius
  // changes, that constant must follow.
  c.borderSize = c.walkableRadius + 3;
  c.tileSize = kTileCells;
  // 48 + 2 x 5 = 58 cells, the tile with its border on both sides.
  c.width = c.tileSize + c.borderSize * 2;
  c.height = c.tileSize + c.borderSize * 2;
  c.maxEdgeLen = 60;
  c.maxSimplificationError = 1.3f;
  c.minRegionArea = 64;
  c.mergeRegionArea = 400;
  c.maxVertsPerPoly = 6;
  c.detailSampleDist = 0.0f;
  c.detailSampleMaxError = 0.0f;
  return c;
}

// Rounds down also below zero: -0.5 falls in tile -1, where a plain cast would give 0. The callers
// then clamp to the grid.
int FloorToTile(float metres) { return static_cast<int>(std::floor(metres / kTileWidth)); }

// Frees Recast's per-tile objects on every way out.
struct TileScratch {
  rcHeightfield* solid = nullptr;
  rcCompactHeightfield* compact = nullptr;
  rcHeightfieldLayerSet* layers = nullptr;
  // A stage that was never reached leaves its pointer null, which Recast's free functions accept.
  ~TileScratch() {
    rcFreeHeightField(solid);
    rcFreeCompactHeightfield(compact);
    rcFreeHeightfieldLayerSet(layers);
  }
};

}  // namespace

// Fills the tiles x0 to x1 and z0 to z1, both ends included, and returns the number of layers
// added, which isn't the number of tiles. It only adds, so tiles that exist must be removed first.
// A tile that fails at any stage is skipped and the rest go on.
int32_t Navigation::BuildTiles(int x0, int z0, int x1, int z1, const std::vector<float>& vertices,
                               const std::vector<int>& triangles, const TileFilter& tileFilter) {
  Impl& s = *impl;
  if (x1 < x0 || z1 < z0) return 0;
  // Counted in 64 bits, since the product of two int ranges can overflow before the limit below is
  // tested.
  const int64_t columns = int64_t(x1) - x0 + 1, rows = int64_t(z1) - z0 + 1;
  if (columns * rows > std::numeric_limits<int32_t>::max()) return 0;
  const rcConfig& cfg = s.config;

  // Bin each triangle into the tiles its box (with the border) touches.
  std::vector<std::vector<int>> bins(static_cast<size_t>(columns * rows));
  const int triangleCount = static_cast<int>(triangles.size() / 3);
  for (int t = 0; t < triangleCount; ++t) {
    float minX = std::numeric_limits<float>::max(), maxX = -minX, minZ = minX, maxZ = -minX;
    for (int k = 0; k < 3; ++k) {
      const float* v = &vertices[static_cast<size_t>(triangles[t * 3 + k]) * 3];
      minX = std::min(minX, v[0]), maxX = std::max(maxX, v[0]);
      minZ = std::min(minZ, v[2]), maxZ = std::max(maxZ, v[2]);
    }
    // A triangle from 9.2 to 9.4 past the origin reaches 8.2 to 10.4 with the border and goes into
    // tiles 0 and 1. Clamping to the requested range leaves an empty loop for triangles outside
    // it.
    const int tx0 = std::max(x0, FloorToTile(minX - kBorderMetres - cfg.bmin[0]));
    const int tx1 = std::min(x1, FloorToTile(maxX + kBorderMetres - cfg.bmin[0]));
    const int tz0 = std::max(z0, FloorToTile(minZ - kBorderMetres - cfg.bmin[2]));
    const int tz1 = std::min(z1, FloorToTile(maxZ + kBorderMetres - cfg.bmin[2]));
    for (int z = tz0; z <= tz1; ++z)
      for (int x = tx0; x <= tx1; ++x) bins[static_cast<size_t>((z - z0) * columns + (x - x0))].push_back(t);
  }

  rcContext context(false);
  context.enableLog(false);
  context.enableTimer(false);
  const int vertexCount = static_cast<int>(vertices.size() / 3);
  int32_t added = 0;
  std::vector<int> tileTriangles;
  std::vector<unsigned char> areas;
  for (int z = z0; z <= z1; ++z) {
    for (int x = x0; x <= x1; ++x) {
      const std::vector<int>& bin = bins[static_cast<size_t>((z - z0) * columns + (x - x0))];
      // A tile without triangles gets no layer.
      if (bin.empty()) continue;
      const glm::vec3 tileMin(x * kTileWidth + cfg.bmin[0], cfg.bmin[1], z * kTileWidth + cfg.bmin[2]);
      const glm::vec3 tileMax((x + 1) * kTileWidth + cfg.bmin[0], cfg.bmax[1], (z + 1) * kTileWidth + cfg.bmin[2]);
      // The filter sees the tile's own bounds, without the border.
      if (tileFilter && !tileFilter(tileMin, tileMax)) continue;

      rcConfig tcfg = cfg;
      // The grid reaches into the neighbouring tiles, so the filters and the erosion at the tile's
      // edge see the geometry beyond it. The width agrees with the config: 9.6 + 2 x 1.0 = 11.6,
      // or 58 cells of 0.2.
      tcfg.bmin[0] = tileMin.x - kBorderMetres;
      tcfg.bmin[2] = tileMin.z - kBorderMetres;
      tcfg.bmax[0] = tileMax.x + kBorderMetres;
      tcfg.bmax[2] = tileMax.z + kBorderMetres;

      TileScratch scratch;
      scratch.solid = rcAllocHeightfield();
      if (!scratch.solid ||
          !rcCreateHeightfield(&context, *scratch.solid, tcfg.width, tcfg.height, tcfg.bmin, tcfg.bmax, tcfg.cs, tcfg.ch))
        continue;
      tileTriangles.clear();
      // Recast wants one unbroken index array, so the bin's triangles are copied out. The vertices
      // stay shared and are passed whole.
      for (int t : bin) tileTriangles.insert(tileTriangles.end(), {triangles[t * 3], triangles[t * 3 + 1], triangles[t * 3 + 2]});
      const int count = static_cast<int>(bin.size());
      // 0 is Recast's unwalkable area. The next call marks only triangles below the slope limit,
      // so steep ones are still rasterized, as obstacles.
      areas.assign(static_cast<size_t>(count), 0);
      rcMarkWalkableTriangles(&context, tcfg.walkableSlopeAngle, vertices.data(), vertexCount, tileTriangles.data(),
                              count, areas.data());
      if (!rcRasterizeTriangles(&context, vertices.data(), vertexCount, tileTriangles.data(), areas.data(), count,
                                *scratch.solid, tcfg.walkableClimb))
        continue;
      // The order matters: this filter makes low steps walkable again, and the two after it may
      // still rule such spans out for a ledge or a low ceiling.
      rcFilterLowHangingWalkableObstacles(&context, tcfg.walkableClimb, *scratch.solid);
      rcFilterLedgeSpans(&context, tcfg.walkableHeight, tcfg.walkableClimb, *scratch.solid);
      rcFilterWalkableLowHeightSpans(&context, tcfg.walkableHeight, *scratch.solid);

      scratch.compact = rcAllocCompactHeightfield();
      if (!scratch.compact ||
          !rcBuildCompactHeightfield(&context, tcfg.walkableHeight, tcfg.walkableClimb, *scratch.solid, *scratch.compact))
        continue;
      // Takes 2 cells off the edges of the walkable area, because an agent is steered as a point
      // and its body needs that room.
      if (!rcErodeWalkableArea(&context, tcfg.walkableRadius, *scratch.compact)) continue;
      // The ground under and around each moving obstacle, from 1 m below its bottom to 0.55 m above.
      for (const NavObstacle& obstacle : s.obstacles) {
        const float bmin[3] = {obstacle.buildBox.min.x - kAgentRadius, obstacle.buildBox.min.y - 1.0f,
                               obstacle.buildBox.min.z - kAgentRadius};
        const float bmax[3] = {obstacle.buildBox.max.x + kAgentRadius,
                               obstacle.buildBox.min.y + kAgentClimb + kCellHeight,
                               obstacle.buildBox.max.z + kAgentRadius};
        // Comes after the erosion, so the obstacle's area isn't eaten away. Only cells still
        // walkable are marked, and where two obstacles overlap the later one wins.
        rcMarkBoxArea(&context, bmin, bmax, obstacle.area, *scratch.compact);
      }
      scratch.layers = rcAllocHeightfieldLayerSet();
      if (!scratch.layers ||
          !rcBuildHeightfieldLayers(&context, *scratch.compact, tcfg.borderSize, tcfg.walkableHeight, *scratch.layers))
        continue;

      // Layers are storeys that lie above each other in one tile. Those past the eighth are
      // dropped.
      for (int i = 0; i < std::min(scratch.layers->nlayers, kMaxLayers); ++i) {
        const rcHeightfieldLayer& layer = scratch.layers->layers[i];
        dtTileCacheLayerHeader header{};
        header.magic = DT_TILECACHE_MAGIC;
        header.version = DT_TILECACHE_VERSION;
        header.tx = x;
        // Detour's tile y is the grid's z.
        header.ty = z;
        header.tlayer = i;
        rcVcopy(header.bmin, layer.bmin);
        rcVcopy(header.bmax, layer.bmax);
        header.hmin = static_cast<unsigned short>(layer.hmin);
        header.hmax = static_cast<unsigned short>(layer.hmax);
        header.width = static_cast<unsigned char>(layer.width);
        header.height = static_cast<unsigned char>(layer.height);
        header.minx = static_cast<unsigned char>(layer.minx);
        header.maxx = static_cast<unsigned char>(layer.maxx);
        header.miny = static_cast<unsigned char>(layer.miny);
        header.maxy = static_cast<unsigned char>(layer.maxy);
        unsigned char* data = nullptr;
        int dataSize = 0;
        if (dtStatusFailed(dtBuildTileCacheLayer(&s.compressor, &header, layer.heights, layer.areas, layer.cons, &data,
                                                 &dataSize)))
          continue;
        if (dtStatusFailed(s.tileCache->addTile(data, dataSize, DT_COMPRESSEDTILE_FREE_DATA, nullptr))) {
          // The cache owns the data only once addTile has succeeded; until then it must be freed
          // here.
          dtFree(data);
          continue;
        }
        ++added;
      }
    }
  }
  // addTile only stores a layer. The mesh tiles are made from the stored layers in this second
  // pass.
  for (int z = z0; z <= z1; ++z)
    for (int x = x0; x <= x1; ++x) s.tileCache->buildNavMeshTilesAt(x, z, s.navMesh);
  return added;
}

// On success the mesh, query and crowd are ready and the scene's agents have been offered to the
// crowd. Passing streamingBounds allows a level with no static geometry yet: the grid is laid over
// those bounds and RebuildArea fills it later.
bool Navigation::Build(Scene& scene, const std::optional<Aabb>& streamingBounds, const TileFilter& tileFilter) {
  Clear();
  Impl& s = *impl;
  const auto start = std::chrono::steady_clock::now();
  const std::function<bool(Entity)> moves = MovesRule(scene);
  std::vector<float> vertices;
  std::vector<int> triangles;
  CollectStaticGeometry(scene, moves, vertices, triangles);
  const int triangleCount = static_cast<int>(triangles.size() / 3);
  if (triangleCount == 0 && !streamingBounds) return false;

  // Must come before BuildTiles, which marks the ground around these obstacles in each tile.
  CollectMovingObstacles(scene, moves, s.obstacles);

  s.config = MakeConfig();
  if (triangleCount > 0) {
    rcCalcBounds(vertices.data(), static_cast<int>(vertices.size() / 3), s.config.bmin, s.config.bmax);
  } else {
    rcVcopy(s.config.bmin, &streamingBounds->min.x);
    rcVcopy(s.config.bmax, &streamingBounds->max.x);
  }
  // The bounds only ever grow the box, so geometry outside the streaming area stays inside the
  // grid.
  if (streamingBounds) {
    rcVmin(s.config.bmin, &streamingBounds->min.x);
    rcVmax(s.config.bmax, &streamingBounds->max.x);
  }
  int gridWidth = 0, gridHeight = 0;
  rcCalcGridSize(s.config.bmin, s.config.bmax, s.config.cs, &gridWidth, &gridHeight);
  // Rounds up so a partial tile counts: 100 cells need (100 + 47) / 48 = 3 tiles.
  s.tilesX = (gridWidth + kTileCells - 1) / kTileCells;
  s.tilesZ = (gridHeight + kTileCells - 1) / kTileCells;

  // The tile bits are the fewest that cover the slots: 10 x 10 tiles with 8 layers are 800 slots,
  // which takes 10 bits or 1024.
  const uint64_t slots = uint64_t(std::max(s.tilesX, 0)) * uint64_t(std::max(s.tilesZ, 0)) * kMaxLayers;
  int tileBits = 0;
  while ((uint64_t(1) << tileBits) < slots) ++tileBits;
  if (tileBits > kStreamingTileBits) {
    if (!streamingBounds) {
      Log("warn ", "Level too large for the navmesh (%d x %d tiles); navigation disabled", s.tilesX, s.tilesZ);
      Clear();
      return false;
    }
    // A streamed grid may have more places than slots, as long as not too many are filled at once.
    // addTile refuses a layer when no slot is free.
    tileBits = kStreamingTileBits;
  }

  dtTileCacheParams cacheParams{};
  rcVcopy(cacheParams.orig, s.config.bmin);
  cacheParams.cs = kCellSize;
  cacheParams.ch = kCellHeight;
  cacheParams.width = kTileCells;
  cacheParams.height = kTileCells;
  cacheParams.walkableHeight = kAgentHeight;
  cacheParams.walkableRadius = kAgentRadius;
  cacheParams.walkableClimb = kAgentClimb;
  cacheParams.maxSimplificationError = 1.3f;
  cacheParams.maxTiles = 1 << tileBits;
  // Shared by the whole level; the resting bodies that are carved in draw on it.
  cacheParams.maxObstacles = 256;
  s.tileCache = dtAllocTileCache();
  // The cache keeps pointers to the allocator, the compressor and the Impl itself, so these must
  // outlive it.
  bool ready = s.tileCache && dtStatusSucceed(s.tileCache->init(&cacheParams, &s.allocator, &s.compressor, &s));
  if (ready) {
    dtNavMeshParams meshParams{};
    rcVcopy(meshParams.orig, s.config.bmin);
    meshParams.tileWidth = kTileWidth;
    meshParams.tileHeight = kTileWidth;
    meshParams.maxTiles = 1 << tileBits;
    // Tile and polygon numbers share 22 bits, since Detour's 32-bit references need at least 10
    // for the salt. With 10 tile bits each tile may hold 4096 polygons.
    meshParams.maxPolys = 1 << (22 - tileBits);
    s.navMesh = dtAllocNavMesh();
    ready = s.navMesh && dtStatusSucceed(s.navMesh->init(&meshParams));
  }
  if (!ready) {
    Clear();
    return false;
  }

  const int32_t layers =
      triangleCount > 0 ? BuildTiles(0, 0, s.tilesX - 1, s.tilesZ - 1, vertices, triangles, tileFilter) : 0;
  // The lines are refreshed right here, so the next Update needn't do it again.
  s.changed = false;
  s.RefreshDebugLines(*this);
  // A streamed level may be empty at this point, since its tiles come later.
  if (polygonCount == 0 && !streamingBounds) {
    Log("warn ", "Navmesh is empty (no walkable static geometry)");
    Clear();
    return false;
  }

  s.query = dtAllocNavMeshQuery();
  s.crowd = dtAllocCrowd();
  // Each init runs only if its object was allocated. The crowd holds up to 256 agents with a
  // radius of at most 1.5.
  if (!s.query || dtStatusFailed(s.query->init(s.navMesh, 4096)) || !s.crowd || !s.crowd->init(256, 1.5f, s.navMesh)) {
    Clear();
    return false;
  }
  s.filter.setIncludeFlags(kPolyWalkable);
  s.filter.setExcludeFlags(kPolyClosed);
  // The crowd has filters of its own. They must agree with the one Snap uses, or a target could be
  // set on a polygon the crowd won't cross.
  if (dtQueryFilter* crowdFilter = s.crowd->getEditableFilter(0)) {
    crowdFilter->setIncludeFlags(kPolyWalkable);
    crowdFilter->setExcludeFlags(kPolyClosed);
  }

  // An obstacle that marked no polygon has nothing to open or close.
  std::erase_if(s.obstacles, [](const NavObstacle& o) { return o.polygons == 0; });
  s.UpdateObstacleStates(scene, true);
  for (const NavObstacle& obstacle : s.obstacles) {
    const NameComponent* name = scene.registry.TryGet<NameComponent>(obstacle.entity);
    Log("info ", "  nav obstacle '%s': %u polygons, %s", name ? name->name.c_str() : "", obstacle.polygons,
        obstacle.closed ? "closed" : "open");
  }

  size_t agents = 0;
  scene.registry.View<NavAgent>().Each([&](Entity entity, NavAgent& agent) {
    // An index into an earlier crowd names nothing now.
    agent.crowd_index = -1;
    agent.has_target = false;
    // Templates have their stale index cleared but don't join the crowd.
    if (scene.registry.AllOf<Template>(entity)) return;
    AddAgent(scene, entity);
    ++agents;
  });

  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Log("info ", "Navmesh: %u polygons in %d tiles (%d layers) from %d triangles in %.0f ms, %zu agents, %zu moving obstacles%s",
      polygonCount, s.tilesX * s.tilesZ, layers, triangleCount, ms, agents, s.obstacles.size(),
      streamingBounds ? " (streaming: rebuilt cell by cell)" : "");
  return true;
}

int32_t Navigation::RebuildArea(Scene& scene, glm::vec3 boxMin, glm::vec3 boxMax, const TileFilter& tileFilter) {
  Impl& s = *impl;
  if (!s.navMesh || !s.query || !s.tileCache) return 0;
  const float* origin = s.config.bmin;
  // A box partly outside the grid is cut to it; one wholly outside leaves an empty range and
  // returns 0.
  const int x0 = std::max(0, FloorToTile(boxMin.x - origin[0]));
  const int z0 = std::max(0, FloorToTile(boxMin.z - origin[2]));
  const int x1 = std::min(FloorToTile(boxMax.x - origin[0]), s.tilesX - 1);
  const int z1 = std::min(FloorToTile(boxMax.z - origin[2]), s.tilesZ - 1);
  if (x1 < x0 || z1 < z0) return 0;

  for (int z = z0; z <= z1; ++z) {
    for (int x = x0; x <= x1; ++x) {
      dtCompressedTileRef cached[kMaxLayers];
      const int count = s.tileCache->getTilesAt(x, z, cached, kMaxLayers);
      // Both the cached layers and the mesh tiles must go, because Detour refuses a tile whose
      // place is taken.
      for (int i = 0; i < count; ++i) s.tileCache->removeTile(cached[i], nullptr, nullptr);
      for (int layer = 0; layer < kMaxLayers; ++layer)
        if (dtTileRef ref = s.navMesh->getTileRefAt(x, z, layer)) s.navMesh->removeTile(ref, nullptr, nullptr);
    }
  }
  // Widened by the border so that the outer tiles get the triangles their border cells need. With
  // x0 = 2 it starts at 2 x 9.6 - 1.0 = 18.2 past the origin.
  const glm::vec2 areaMin(x0 * kTileWidth + origin[0] - kBorderMetres, z0 * kTileWidth + origin[2] - kBorderMetres);
  const glm::vec2 areaMax((x1 + 1) * kTileWidth + origin[0] + kBorderMetres,
                          (z1 + 1) * kTileWidth + origin[2] + kBorderMetres);
  std::vector<float> vertices;
  std::vector<int> triangles;
  CollectStaticGeometry(scene, MovesRule(scene), vertices, triangles, areaMin, areaMax);
  // With no geometry left the tiles stay empty, which is how an unloaded area leaves the mesh.
  const int32_t layers = vertices.empty() ? 0 : BuildTiles(x0, z0, x1, z1, vertices, triangles, tileFilter);
  s.changed = false;
  s.RefreshDebugLines(*this);
  // The rebuilt tiles have new polygons, so the obstacles' open or closed state is applied again.
  s.UpdateObstacleStates(scene, true);
  return layers;
}

}  // namespace qs

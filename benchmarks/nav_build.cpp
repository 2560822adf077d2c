// The navigation build against bare Recast and DetourTileCache: a 256 x 256 m floor with 300 boxes
// through qs::Navigation::Build, and the same tiles from the same triangles and configuration by
// the library's own calls, with no scene walk, obstacles, edge list or logging.
#include "nav/NavigationImpl.h"
#include "nav_bench_level.h"
#include "physics/PhysicsComponents.h"
#include "render/GlObjects.h"
#include "render/Mesh.h"
#include "scene/Scene.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>

namespace {

using namespace qs;

// Times two ways of turning one shared level into a navigation mesh. The scene is made on first
// use and kept for both benchmarks. The bare one flattens it to triangles and sizes the tile grid
// before timing starts; a timed pass then sorts triangles into tiles, voxelises them, stores
// compressed layers in the cache and builds mesh tiles from those. Both report a polygon count,
// which shows whether the two meshes agree in size.
Scene& BenchLevel() {
  static Scene* scene = [] {
    auto* s = new Scene();
    bench::MakeNavBenchLevel(*s);
    s->UpdateWorldTransforms();
    return s;
  }();
  return *scene;
}

void BM_NavigationBuild(benchmark::State& state) {
  Scene& scene = BenchLevel();
  Navigation navigation;
  std::FILE* saved = stderr;
  stderr = std::fopen("/dev/null", "w");  // measure the build, not the terminal
  for (auto _ : state) benchmark::DoNotOptimize(navigation.Build(scene, std::nullopt, {}));
  std::fclose(stderr);
  stderr = saved;
  state.counters["polygons"] = navigation.polygonCount;
}
BENCHMARK(BM_NavigationBuild)->Unit(benchmark::kMillisecond);

// The same tiles by hand.
struct NullProcess : dtTileCacheMeshProcess {
  // Detour's default query filter rejects polygons whose flags are 0, so those with a non-zero
  // area get flag 1 to be usable in paths.
  void process(dtNavMeshCreateParams* params, unsigned char* areas, unsigned short* flags) override {
    for (int i = 0; i < params->polyCount; ++i)
      if (areas[i]) flags[i] = 1;
  }
};

void BM_BareTileCacheBuild(benchmark::State& state) {
  std::vector<float> verts;
  std::vector<int> tris;
  CollectStaticGeometry(BenchLevel(), [](Entity) { return false; }, verts, tris);
  const int nv = static_cast<int>(verts.size() / 3), nt = static_cast<int>(tris.size() / 3);
  // Sizes are in cells of 0.2 m across and 0.1 m high: height 18 is 1.8 m, climb 4 is 0.4 m,
  // radius 2 is 0.4 m. A tile is 48 cells, or 9.6 m, and a border of 5 cells (1 m) on both sides
  // makes it 58. The literals 9.6, 1, 48 and 58 below repeat these values and must change with
  // them.
  rcConfig cfg{};
  cfg.cs = 0.2f, cfg.ch = 0.1f, cfg.walkableSlopeAngle = 45.0f, cfg.walkableHeight = 18, cfg.walkableClimb = 4;
  cfg.walkableRadius = 2, cfg.borderSize = 5, cfg.tileSize = 48, cfg.width = cfg.height = 58, cfg.maxEdgeLen = 60;
  cfg.maxSimplificationError = 1.3f, cfg.minRegionArea = 64, cfg.mergeRegionArea = 400, cfg.maxVertsPerPoly = 6;
  rcCalcBounds(verts.data(), nv, cfg.bmin, cfg.bmax);
  int gw = 0, gh = 0;
  rcCalcGridSize(cfg.bmin, cfg.bmax, cfg.cs, &gw, &gh);
  const int tilesX = (gw + 47) / 48, tilesZ = (gh + 47) / 48;
  // Room for eight layers per tile: 1280 cells a side give 27 x 27 tiles, times 8 is 5832, so bits
  // becomes 13 (8192 tiles). The other 9 of the 22 bits allow 512 polygons a tile; Detour needs
  // the remaining 10 bits of a 32-bit reference for its salt.
  int bits = 0;
  while ((1 << bits) < tilesX * tilesZ * 8) ++bits;
  LinearAllocator allocator;
  PassThroughCompressor compressor;
  NullProcess process;
  int polygons = 0;
  for (auto _ : state) {
    dtTileCacheParams tp{};
    rcVcopy(tp.orig, cfg.bmin);
    tp.cs = 0.2f, tp.ch = 0.1f, tp.width = tp.height = 48, tp.walkableHeight = 1.8f, tp.walkableRadius = 0.35f;
    tp.walkableClimb = 0.45f, tp.maxSimplificationError = 1.3f, tp.maxTiles = 1 << bits, tp.maxObstacles = 256;
    dtTileCache* cache = dtAllocTileCache();
    cache->init(&tp, &allocator, &compressor, &process);
    dtNavMeshParams mp{};
    rcVcopy(mp.orig, cfg.bmin);
    mp.tileWidth = mp.tileHeight = 9.6f, mp.maxTiles = 1 << bits, mp.maxPolys = 1 << (22 - bits);
    dtNavMesh* mesh = dtAllocNavMesh();
    mesh->init(&mp);
    std::vector<std::vector<int>> bins(static_cast<size_t>(tilesX * tilesZ));
    for (int t = 0; t < nt; ++t) {
      float x0 = 1e30f, x1 = -1e30f, z0 = 1e30f, z1 = -1e30f;
      for (int k = 0; k < 3; ++k) {
        const float* v = &verts[tris[t * 3 + k] * 3];
        x0 = std::min(x0, v[0]), x1 = std::max(x1, v[0]), z0 = std::min(z0, v[2]), z1 = std::max(z1, v[2]);
      }
      // The triangle goes into the tiles its bounds touch once widened by the 1 m border, clamped
      // to the grid. One spanning 9.0 to 9.2 m from the origin in x widens to 8.0 to 10.2 and
      // lands in tiles 0 and 1.
      for (int z = std::max(0, int(std::floor((z0 - 1 - cfg.bmin[2]) / 9.6f)));
           z <= std::min(tilesZ - 1, int(std::floor((z1 + 1 - cfg.bmin[2]) / 9.6f))); ++z)
        for (int x = std::max(0, int(std::floor((x0 - 1 - cfg.bmin[0]) / 9.6f)));
             x <= std::min(tilesX - 1, int(std::floor((x1 + 1 - cfg.bmin[0]) / 9.6f))); ++x)
          bins[z * tilesX + x].push_back(t);
    }
    rcContext ctx(false);
    for (int z = 0; z < tilesZ; ++z) {
      for (int x = 0; x < tilesX; ++x) {
        const std::vector<int>& bin = bins[z * tilesX + x];
        if (bin.empty()) continue;
        rcConfig tc = cfg;
        // Tile 1 runs from 8.6 to 20.2 m past the origin, the 11.6 m that 58 cells cover. The
        // height range stays the whole level's.
        tc.bmin[0] = x * 9.6f + cfg.bmin[0] - 1, tc.bmin[2] = z * 9.6f + cfg.bmin[2] - 1;
        tc.bmax[0] = (x + 1) * 9.6f + cfg.bmin[0] + 1, tc.bmax[2] = (z + 1) * 9.6f + cfg.bmin[2] + 1;
        std::vector<int> local;
        for (int t : bin) local.insert(local.end(), {tris[t * 3], tris[t * 3 + 1], tris[t * 3 + 2]});
        std::vector<unsigned char> areas(bin.size(), 0);
        rcHeightfield* hf = rcAllocHeightfield();
        rcCreateHeightfield(&ctx, *hf, 58, 58, tc.bmin, tc.bmax, tc.cs, tc.ch);
        rcMarkWalkableTriangles(&ctx, 45.0f, verts.data(), nv, local.data(), int(bin.size()), areas.data());
        rcRasterizeTriangles(&ctx, verts.data(), nv, local.data(), areas.data(), int(bin.size()), *hf, 4);
        // This filter can make ledge spans walkable again, so it has to run before the ledge
        // filter.
        rcFilterLowHangingWalkableObstacles(&ctx, 4, *hf);
        rcFilterLedgeSpans(&ctx, 18, 4, *hf);
        rcFilterWalkableLowHeightSpans(&ctx, 18, *hf);
        rcCompactHeightfield* chf = rcAllocCompactHeightfield();
        rcBuildCompactHeightfield(&ctx, 18, 4, *hf, *chf);
        rcErodeWalkableArea(&ctx, 2, *chf);
        rcHeightfieldLayerSet* lset = rcAllocHeightfieldLayerSet();
        rcBuildHeightfieldLayers(&ctx, *chf, 5, 18, *lset);
        // Layers past the eighth are dropped, matching the eight per tile that the tile bits were
        // sized for.
        for (int i = 0; i < std::min(lset->nlayers, 8); ++i) {
          const rcHeightfieldLayer& l = lset->layers[i];
          dtTileCacheLayerHeader h{};
          h.magic = DT_TILECACHE_MAGIC, h.version = DT_TILECACHE_VERSION, h.tx = x, h.ty = z, h.tlayer = i;
          rcVcopy(h.bmin, l.bmin), rcVcopy(h.bmax, l.bmax);
          h.hmin = (unsigned short)l.hmin, h.hmax = (unsigned short)l.hmax, h.width = (unsigned char)l.width;
          h.height = (unsigned char)l.height, h.minx = (unsigned char)l.minx, h.maxx = (unsigned char)l.maxx;
          h.miny = (unsigned char)l.miny, h.maxy = (unsigned char)l.maxy;
          unsigned char* data = nullptr;
          int size = 0;
          // With the free-data flag the cache owns the buffer once addTile succeeds; after a
          // failure it is still the caller's to free.
          if (dtStatusSucceed(dtBuildTileCacheLayer(&compressor, &h, l.heights, l.areas, l.cons, &data, &size)) &&
              dtStatusFailed(cache->addTile(data, size, DT_COMPRESSEDTILE_FREE_DATA, nullptr)))
            dtFree(data);
        }
        rcFreeHeightField(hf);
        rcFreeCompactHeightfield(chf);
        rcFreeHeightfieldLayerSet(lset);
      }
    }
    for (int z = 0; z < tilesZ; ++z)
      for (int x = 0; x < tilesX; ++x) cache->buildNavMeshTilesAt(x, z, mesh);
    polygons = 0;
    // Unused slots have no header. The cast picks the public const getTile, as the non-const
    // overload is private to dtNavMesh.
    for (int t = 0; t < mesh->getMaxTiles(); ++t)
      if (const dtMeshTile* tile = static_cast<const dtNavMesh*>(mesh)->getTile(t); tile && tile->header)
        polygons += tile->header->polyCount;
    dtNavMeshQuery* query = dtAllocNavMeshQuery();
    query->init(mesh, 4096);
    dtCrowd* crowd = dtAllocCrowd();
    crowd->init(256, 1.5f, mesh);
    // The crowd and the query hold pointers to the mesh, so they go before it.
    dtFreeCrowd(crowd);
    dtFreeNavMeshQuery(query);
    dtFreeTileCache(cache);
    dtFreeNavMesh(mesh);
  }
  state.counters["polygons"] = polygons;
  state.counters["tiles"] = tilesX * tilesZ;
}
BENCHMARK(BM_BareTileCacheBuild)->Unit(benchmark::kMillisecond);

}  // namespace

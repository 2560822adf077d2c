// The navigation's private state: the Detour objects, the tile cache's support objects and the
// moving obstacles. Included only by the navigation's own files and its tests.
#pragma once

#include "nav/Navigation.h"

#include <DetourCrowd.h>
#include <DetourNavMesh.h>
#include <DetourNavMeshBuilder.h>
#include <DetourNavMeshQuery.h>
#include <DetourTileCache.h>
#include <DetourTileCacheBuilder.h>
#include <Recast.h>

#include <glm/mat4x4.hpp>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

namespace qs {

// The tile cache's scratch memory: one 32 MiB buffer handed out front to back and reset before
// each tile mesh, so building a tile allocates nothing on the heap.
class LinearAllocator : public dtTileCacheAlloc {
 public:
  static constexpr size_t kCapacity = 32u * 1024u * 1024u;
  LinearAllocator();
  void reset() override;
  // Null (and nothing taken) when the rounded size no longer fits.
  void* alloc(const size_t size) override;
  void free(void* ptr) override;
  size_t Top() const { return m_top; }

 private:
  struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char, Free> m_buffer;
  size_t m_top = 0;
};

// Keeps the tile cache's layers uncompressed: build and rebuild speed over memory.
class PassThroughCompressor : public dtTileCacheCompressor {
 public:
  int maxCompressedSize(const int bufferSize) override;
  dtStatus compress(const unsigned char* buffer, const int bufferSize, unsigned char* compressed,
                    const int maxCompressedSize, int* compressedSize) override;
  dtStatus decompress(const unsigned char* compressed, const int compressedSize, unsigned char* buffer,
                      const int maxBufferSize, int* bufferSize) override;
};

// A body whose footprint on the mesh opens and closes as it moves.
struct NavObstacle {
  Entity entity = NullEntity;
  uint8_t area = 0;  // 1 to 62
  Aabb localBox;     // the meshes' bounds in the entity's space
  Aabb buildBox;     // localBox in the world at build time
  uint32_t polygons = 0;
  bool closed = false;
};

// A resting body carved out of the mesh.
struct BodyObstacle {
  uint32_t obstacle = 0;  // the tile cache's obstacle reference
  glm::vec3 centre{0.0f};
};

// Polygon flags and areas of the mesh.
constexpr unsigned short kPolyWalkable = 1;
constexpr unsigned short kPolyClosed = 2;
constexpr unsigned char kWalkableArea = 63;

struct Navigation::Impl : public dtTileCacheMeshProcess {
  Impl();
  ~Impl() override;

  // Sets each built polygon's flags: walkable, and closed where its obstacle is.
  void process(dtNavMeshCreateParams* params, unsigned char* polyAreas, unsigned short* polyFlags) override;

  // Frees the library objects in their order: crowd, query, tile cache, mesh.
  void FreeLibraryObjects();
  // Rebuilds the edge list and the polygon counts from the mesh.
  void RefreshDebugLines(Navigation& owner);
  // Opens or closes each moving obstacle by where it stands now.
  void UpdateObstacleStates(Scene& scene, bool force);
  // Sets the flags of every polygon of the area.
  void SetAreaFlags(uint8_t area, unsigned short flags);
  // Carves the resting dynamic bodies and lifts the carves of bodies that are gone or picked up.
  void UpdateBodyObstacles(Scene& scene, const PhysicsWorld& physics);
  // The nearest polygon within the snapping box, or 0 (point untouched) when there is none.
  dtPolyRef Snap(glm::vec3 point, glm::vec3& snapped) const;

  dtNavMesh* navMesh = nullptr;
  dtNavMeshQuery* query = nullptr;
  dtCrowd* crowd = nullptr;
  dtTileCache* tileCache = nullptr;
  dtQueryFilter filter;
  PassThroughCompressor compressor;
  LinearAllocator allocator;
  std::array<uint8_t, 64> closedByArea{};
  rcConfig config{};
  int tilesX = 0;
  int tilesZ = 0;
  bool changed = false;
  std::vector<NavObstacle> obstacles;
  std::unordered_map<Entity, BodyObstacle> bodyObstacles;
};

// Snapping box of agents and queries.
inline constexpr float kSnapExtents[3] = {2.0f, 4.0f, 2.0f};

// The crowd agent of a NavAgent's index, or null when the index names no active agent.
const dtCrowdAgent* ActiveCrowdAgent(dtCrowd* crowd, int32_t index);
// The horizontal distance under which an agent of this radius has arrived.
inline float ArrivalRadius(float radius) { return radius * 1.5f > 0.3f ? radius * 1.5f : 0.3f; }

// Appends the moving obstacles in collection order, area ids 1 to 62 repeating.
void CollectMovingObstacles(Scene& scene, const std::function<bool(Entity)>& moves, std::vector<NavObstacle>& out);
// The world box of a local box under a matrix (its eight corners).
Aabb WorldBoxOf(const Aabb& local, const glm::mat4& world);

}  // namespace qs

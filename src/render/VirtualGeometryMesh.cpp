// Virtual geometry for a mesh of the level: its cluster hierarchy, built once, timed and logged.
// The level import hands `qs_virtual` nodes' meshes here through the scene's import hook.
#include "render/VirtualGeometry.h"

#include <chrono>
#include <memory>

#include "app/core/Log.h"
#include "render/Mesh.h"

namespace qs {

void MakeVirtualGeometry(Mesh& mesh) {
  if (mesh.HasClusters() || mesh.morph_target_count > 0) return;
  const auto start = std::chrono::steady_clock::now();
  VirtualGeometry built = BuildVirtualGeometry(mesh.vertices, mesh.indices);
  if (built.clusters.empty()) return;
  const size_t recordCount = built.clusters.size();
  auto records = std::make_shared<const std::vector<VgCluster>>(std::move(built.clusters));
  mesh.SetClusters(std::move(records), recordCount, std::move(built.indices));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  Log("info ", "Virtual geometry: %zu triangles -> %u clusters, %d levels (%zu clusters in all) in %.0f ms",
      mesh.indices.size() / 3, static_cast<unsigned>(built.base_clusters), built.levels, mesh.cluster_count,
      static_cast<double>(ns) / 1000000.0);
}

}  // namespace qs

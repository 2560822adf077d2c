// Virtual geometry: the cluster hierarchy that meshes of `qs_virtual` nodes are drawn with, and the
// 96-byte cluster record both renderers' culling shaders read. Level 0 is the mesh cut into
// meshlets; each coarser level merges neighbouring clusters in groups of four and simplifies each
// group to half its triangles. Errors are absolute, in the mesh's units, and never shrink from a
// cluster to its parent, so the GPU can pick one cut through the hierarchy per instance.
//
// Any thread: every function here touches nothing but its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qs {

struct Mesh;
struct Vertex;

// The cluster record (std430, object space; the GLSL struct `Cluster`).
struct VgCluster {
  glm::vec4 bounds{0.0f};    // culling sphere: centre, radius
  glm::vec4 coneApex{0.0f};  // w 1 when the cluster has a back-face cone (cutoff below 1), else 0
  glm::vec4 coneAxis{0.0f};  // w the cone cutoff
  glm::vec4 self{0.0f};      // the sphere of the group the cluster came from, radius at least 0
  glm::vec4 parent{0.0f};    // the sphere of the group it went into; its own without a parent
  glm::uvec4 info{0u};       // first index, index count, self error bits, parent error bits (1e30: none)
};
static_assert(sizeof(VgCluster) == 96, "the cluster record is shared with the shaders");
static_assert(offsetof(VgCluster, coneApex) == 16 && offsetof(VgCluster, coneAxis) == 32 &&
                  offsetof(VgCluster, self) == 48 && offsetof(VgCluster, parent) == 64 &&
                  offsetof(VgCluster, info) == 80,
              "the cluster record is shared with the shaders");

struct VirtualGeometry {
  std::vector<VgCluster> clusters;  // finest first, roots last
  std::vector<uint32_t> indices;    // cluster after cluster, into the mesh's vertices
  int32_t levels = 0;               // levels built, level 0 included
  int32_t base_clusters = 0;        // clusters of level 0
};

struct VgSphere {
  glm::vec3 center{0.0f};
  float radius = -1.0f;  // negative: none
};

// meshoptimizer's bounds of one cluster, and their 8-bit forms.
struct VgBounds {
  glm::vec3 center{0.0f};
  float radius = 0.0f;
  glm::vec3 cone_apex{0.0f};
  glm::vec3 cone_axis{0.0f};
  float cone_cutoff = 0.0f;
  int8_t cone_axis_s8[3] = {0, 0, 0};
  int8_t cone_cutoff_s8 = 0;
};

// One cluster while the hierarchy is built.
struct VgBuildCluster {
  std::vector<uint32_t> indices;  // three per triangle, into the mesh's vertices
  VgSphere culling;
  VgBounds bounds;
  VgSphere self;    // the group's sphere it came from (level 0: its culling sphere)
  VgSphere parent;  // the group's sphere it went into
  float self_error = 0.0f;
  float parent_error = 1e30f;  // 1e30: no parent
};

// Positions read from records of `stride` bytes, the position's three floats first.
struct VgPositions {
  const float* data = nullptr;
  size_t count = 0;
  size_t stride = 88;
};

// The hierarchy of a mesh (88-byte vertices, three indices per triangle). Empty below 744 indices,
// without vertices, with an index count that is no multiple of three or an index past the vertices.
VirtualGeometry BuildVirtualGeometry(const std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices);

// Builds and stores the mesh's clusters once (VirtualGeometryMesh.cpp) and logs "Virtual geometry:
// %zu triangles -> %u clusters, %d levels (%zu clusters in all) in %.0f ms"; nothing for a mesh that
// already has clusters, has morph targets, or yields no clusters.
void MakeVirtualGeometry(Mesh& mesh);

// Cuts the triangles into meshlets of at most 64 vertices and 124 triangles, each with its bounds and
// culling sphere; the indices must be valid for the positions.
std::vector<VgBuildCluster> BuildVgClusters(const std::vector<uint32_t>& indices, const VgPositions& positions);

// Groups of at most four neighbouring clusters (positions in the list) that share the most vertices,
// in the order the groups were started; one group of all for four clusters or fewer.
std::vector<std::vector<size_t>> GroupVgClusters(const std::vector<VgBuildCluster>& clusters);

}  // namespace qs

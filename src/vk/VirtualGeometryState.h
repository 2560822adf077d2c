// What the Vulkan renderer keeps for virtual geometry (the registered clusters, their meshlets, the
// per-slot culling buffers and this frame's jobs) and for the GPU hair ribbons (the along buffers).
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <glm/vec4.hpp>

#include "render/VirtualGeometry.h"
#include "vk/Context.h"
#include "vk/VirtualGeometryJobs.h"

namespace qs {
struct Mesh;
}  // namespace qs

namespace qs::vk {

// One frame slot's culling buffers.
struct VgSlotBuffers {
  Buffer jobs, params;     // host-visible
  Buffer commands, counts; // device-local, storage and indirect
  Buffer stats;            // four u32: clusters and triangles drawn, clusters occluded, 0
  Buffer statsReadBack;    // host-visible
  bool statsPending = false;
};

// A registered clustered mesh.
struct VgMeshEntry {
  uint32_t firstCluster = 0, clusterCount = 0;
  bool overLimit = false;  // a cluster holds more vertices than a mesh shader may output
};

// Records an indexed indirect draw whose count the GPU wrote: command buffer, commands, their offset,
// count buffer, its offset, the most draws and the stride.
using VgCountedDraw = std::function<void(VkCommandBuffer, VkBuffer, VkDeviceSize, VkBuffer, VkDeviceSize, uint32_t,
                                         uint32_t)>;

struct VgState {
  std::vector<VgCluster> clusters;  // in registration order
  Buffer clusterBuffer;
  bool changed = false;
  std::vector<glm::uvec4> meshlets;  // with mesh shaders: first local vertex, count, first triangle, count
  std::vector<uint32_t> localVertices, localTriangles;
  Buffer meshletBuffer, localVertexBuffer, localTriangleBuffer;
  std::unordered_map<const Mesh*, VgMeshEntry> meshes;
  bool meshShaders = false;  // this frame
  bool occlusion = false;    // this frame
  std::vector<VgDraw> draws;  // this frame's, from the gathering
  std::vector<bool> drawIndirectOnly;  // per draw: drawn by indirect draws even with mesh shaders
  VgJobList jobs;
  VgParams params{};  // this frame's; misc.w: with mesh shaders, where the indexed draws begin
  VgSlotBuffers slots[2];
  int slot = 0;  // the slot this frame's buffers belong to
  // the hair ribbons' along buffers by mesh
  std::unordered_map<const Mesh*, Buffer> along;
  // Replaces the counted draw (a harness on devices without one); empty: vkCmdDrawIndexedIndirectCount.
  VgCountedDraw countedDraw;
};

// The mesh-shader limits of one cluster.
constexpr uint32_t kVgMeshVertices = 64, kVgMeshTriangles = 124;

}  // namespace qs::vk

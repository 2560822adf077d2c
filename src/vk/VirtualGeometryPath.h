// Which way virtual geometry is drawn under the bound pipeline: by that pipeline's mesh-shader twin
// where one was built, else by indexed indirect draws. Also which twins a device gets. No Vulkan
// calls; any thread.
#pragma once

#include <cstdint>

#include <volk.h>

namespace qs::vk {

// The vertex pipelines that have mesh-shader twins, and the twins (null where not built).
struct VgTwins {
  VkPipeline lit = VK_NULL_HANDLE, depthPrepass = VK_NULL_HANDLE, inPassPrepass = VK_NULL_HANDLE;
  VkPipeline shadowCaster = VK_NULL_HANDLE, shadowCasterSolid = VK_NULL_HANDLE;
  VkPipeline vgLit = VK_NULL_HANDLE, vgDepthPrepass = VK_NULL_HANDLE, vgInPassPrepass = VK_NULL_HANDLE;
  VkPipeline vgShadowCaster = VK_NULL_HANDLE;
};

// The bound pipeline's twin; null (the indirect path) when mesh shaders are off this frame,
// nothing is bound, or the bound pipeline has no twin built.
VkPipeline VgMeshTwin(const VgTwins& twins, VkPipeline bound, bool meshShaders);

// One entry goes by the twin unless its mesh has a cluster past a mesh shader's outputs.
inline bool VgEntryByMesh(VkPipeline twin, bool indirectOnly) { return twin != VK_NULL_HANDLE && !indirectOnly; }

// The mesh-shader pipelines to build: the three every such device gets, and the in-pass pre-pass's
// twin, which exists only beside a multisampled scene pass's in-pass pre-pass.
struct VgMeshBuild {
  bool three = false, inPass = false;
};
VgMeshBuild VgMeshPipelinesFor(bool deviceMeshShader, bool lean, bool singleTarget, uint32_t msaaSamples);

}  // namespace qs::vk

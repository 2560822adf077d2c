/*
 * Picks the mesh-shader twin by comparing pipeline handles, and decides from device and pass
 * settings which twins get built.
 */
#include "vk/VirtualGeometryPath.h"

namespace qs::vk {

VkPipeline VgMeshTwin(const VgTwins& twins, VkPipeline bound, bool meshShaders) {
  // Unbuilt pipelines are null too, so a null handle could otherwise match one of them.
  if (!meshShaders || bound == VK_NULL_HANDLE) return VK_NULL_HANDLE;
  if (bound == twins.lit) return twins.vgLit;
  if (bound == twins.depthPrepass) return twins.vgDepthPrepass;
  if (bound == twins.inPassPrepass) return twins.vgInPassPrepass;
  if (bound == twins.shadowCaster || bound == twins.shadowCasterSolid) return twins.vgShadowCaster;
  return VK_NULL_HANDLE;
}

VgMeshBuild VgMeshPipelinesFor(bool deviceMeshShader, bool lean, bool singleTarget, uint32_t msaaSamples) {
  VgMeshBuild build;
  build.three = deviceMeshShader && !lean && !singleTarget;
  build.inPass = build.three && msaaSamples > 1;
  return build;
}

}  // namespace qs::vk

// Device creation once the GPU is chosen: the optional features this device offers and the
// switches allow, the queues, the device-level entry points, and the objects that live as long as
// the device (allocator, pipeline cache, frame slots, query pools, immediate pool, swapchain).
#include <glslang/Public/ShaderLang.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/core/Log.h"
#include "vk/Context.h"
#include "vk/DeviceChoice.h"
#include "vk/Fallback.h"
#include "vk/LatencyExtensions.h"
#include "vk/PipelineCache.h"
#include "vk/Streamline.h"
#include "vk/XessUpscaler.h"

namespace qs::vk {

namespace {

// The entry point that WaitIdleWithPresents forwards to. It stays null until a device with three
// graphics queues has been made.
PFN_vkDeviceWaitIdle g_replacedWaitIdle = nullptr;
// The context whose provider is waited for. There is one for the whole process, so the last device
// made with three graphics queues takes it over.
Context* g_waitIdleContext = nullptr;

const char* Yes(bool on) { return on ? "yes" : "no"; }

}  // namespace

// Stands in for vkDeviceWaitIdle, so callers of that global need no change. The active provider
// finishes its presents first and the device is waited for second; in the other order a present
// could still reach a queue after the wait. Without a context or provider it is a plain wait.
VKAPI_ATTR VkResult VKAPI_CALL WaitIdleWithPresents(VkDevice device) {
  if (g_waitIdleContext && g_waitIdleContext->activeProvider) g_waitIdleContext->activeProvider->WaitForPresents();
  return g_replacedWaitIdle ? g_replacedWaitIdle(device) : VK_SUCCESS;
}

// What device creation gathers before vkCreateDevice: the query and creation chains, the
// extensions, and every optional feature structure linked into the creation chain (which points
// into this record, so it stays in place until the device exists).
struct Context::DeviceRequest {
  // Both chains are built from the same version and groups, so a flag read in query has its
  // counterpart at the same member of create.
  DeviceRequest(uint32_t version, const GroupFlags& groups) : query(version, groups), create(version, groups) {}
  // A copy's pNext pointers, tail and beforeRay would still lead into the original record, so
  // copying is ruled out.
  DeviceRequest(const DeviceRequest&) = delete;
  DeviceRequest& operator=(const DeviceRequest&) = delete;

  // query holds what the driver reports and create what vkCreateDevice is asked for. A feature
  // goes from the first to the second only by an explicit assignment.
  FeatureChain query, create;
  VkPhysicalDeviceMultiviewFeatures multiviewQuery{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES};
  // This and the other structures ending in On start zeroed apart from their type. Each takes
  // effect only once appended to create, so one that was not chosen can stay here unlinked.
  VkPhysicalDeviceMultiviewFeatures multiviewOn{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES};
  VkPhysicalDeviceShaderFloat16Int8Features halfOn{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT16_INT8_FEATURES};
  VkPhysicalDeviceAccelerationStructureFeaturesKHR asOn{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
  VkPhysicalDeviceRayQueryFeaturesKHR rqOn{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
  VkPhysicalDeviceFragmentShadingRateFeaturesKHR vrsOn{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_FEATURES_KHR};
  VkPhysicalDeviceFragmentDensityMapFeaturesEXT fdmOn{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_DENSITY_MAP_FEATURES_EXT};
  VkPhysicalDeviceMeshShaderFeaturesEXT meshOn{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_FEATURES_EXT};
  VkPhysicalDevicePresentIdFeaturesKHR presentIdOn{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR};
  VkPhysicalDevicePresentWaitFeaturesKHR presentWaitOn{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR};
  latency::PhysicalDeviceAntiLagFeaturesAMD antiLagOn;
  std::vector<const char*> extensions;
  // Kept from the extension step until the device exists, because only then is XeSS told whether
  // it can be used.
  bool xessMet = false;
  size_t rayExtensionsAt = 0;  // where the ray-query extensions start, to drop them on a retry
  // The address of the pNext pointer that the ray structures get hung on. Writing null through it
  // cuts them off and leaves everything linked earlier in place.
  void** beforeRay = nullptr;  // the creation chain's tail before them
  // Indexed by queue family. ChooseComputeQueue fills it; MakeDevice reads the queue counts from
  // it and CreateDeviceObjects the timestamp bits.
  std::vector<VkQueueFamilyProperties> families;
  // Either 1 or 3. With 3, the extra two queues are fetched and vkDeviceWaitIdle is replaced.
  uint32_t graphicsQueues = 1;
};

// The order matters. RequestCoreFeatures comes first because it fills request.query and sets
// countedDraws, which later steps test. RequestLateExtensions is the last to add extensions or
// structures, since a retry drops all that follows its ray mark. ChooseComputeQueue may follow it
// because it only sets a flag in a structure already linked. The request lives on this stack
// frame, which outlasts vkCreateDevice.
bool Context::CreateDevice(bool vr) {
  DeviceRequest request(apiVersion, groups);
  RequestCoreFeatures(request);
  RequestBaseExtensions(request);
  RequestRayQueries(request);
  RequestShadingRates(request);
  RequestDensityMap(request, vr);
  RequestMeshShaders(request, vr);
  RequestLowLatency(request, vr);
  RequestLateExtensions(request, vr);
  ChooseComputeQueue(request);
  if (!MakeDevice(request, vr)) return false;
  LoadDeviceEntryPoints(request);
  return CreateDeviceObjects(request);
}

void Context::RequestCoreFeatures(DeviceRequest& r) {
  const Switches& s = CurrentSwitches();
  const uint32_t version = apiVersion;
  // The combined Vulkan 1.1 and 1.2 feature structures exist only from 1.2 on. Below that, each
  // feature has a structure of its own or is known by its extension.
  const bool at12 = version >= VK_API_VERSION_1_2;
  auto has = [&](const char* name) { return HasDeviceExtension(physicalDevice, name); };
  // What the device offers, read once through a query chain of the same shape.
  FeatureChain& query = r.query;
  if (!at12) query.Append(&r.multiviewQuery);
  // One call fills the whole chain. The later steps read r.query again for half floats, buffer
  // addresses and timeline semaphores instead of asking anew.
  vkGetPhysicalDeviceFeatures2(physicalDevice, &query.features2);
  const VkPhysicalDeviceFeatures& core = query.features2.features;

  // 1. Core features.
  bc = core.textureCompressionBC;
  astc = core.textureCompressionASTC_LDR;
  clipDistance = core.shaderClipDistance && !s.likeMali;
  // Vulkan 1.2 made the counted draw a feature bit. The older extension has no bit, so there its
  // presence is the answer. Without multiDrawIndirect the result is false either way.
  countedDraws = core.multiDrawIndirect && (at12 ? query.vulkan12.drawIndirectCount : has("VK_KHR_draw_indirect_count")) &&
                 !s.likeMali;
  if (!clipDistance) Log("info ", "Vulkan: %s goes without clip distances", deviceName.c_str());
  if (!countedDraws) {
    Log("info ", "Vulkan: %s goes without draws counted on the GPU: no virtual geometry", deviceName.c_str());
  }

  // 2. The creation chain with every required and group feature on.
  FeatureChain& create = r.create;
  // A 1.1 device answers in multiviewQuery, which was appended above, and a newer one in vulkan11.
  // QS_MULTIVIEW "0" turns it off even where the device has it.
  multiview = (at12 ? query.vulkan11.multiview : r.multiviewQuery.multiview) && s.multiview;
  if (multiview) {
    if (at12) {
      // From 1.2 the flag must go into vulkan11: Vulkan forbids chaining the separate multiview
      // structure next to the combined one.
      create.vulkan11.multiview = VK_TRUE;
    } else {
      r.multiviewOn.multiview = VK_TRUE;
      create.Append(&r.multiviewOn);
    }
  }
  // Each entry pairs a name with a pointer into create, so writing through the pointer switches
  // the feature on. Nothing is checked against query here; this relies on the GPU having been
  // chosen for having these features.
  for (auto& [name, flag] : create.RequiredFeatures()) *flag = VK_TRUE;
  for (int g = 0; g < kFeatureGroupCount; ++g) {
    // A group that is off must leave its flags at zero, because asking for a feature the device
    // lacks makes vkCreateDevice fail.
    if (!groups[g]) continue;
    for (auto& [name, flag] : create.GroupFeatures(g)) *flag = VK_TRUE;
  }
  VkPhysicalDeviceFeatures& enable = create.features2.features;
  // These flags carry over what was read above, so an absent format or feature is not requested.
  enable.textureCompressionBC = bc;
  enable.textureCompressionASTC_LDR = astc;
  enable.shaderClipDistance = clipDistance;
  enable.multiDrawIndirect = core.multiDrawIndirect && !s.likeMali;  // virtual geometry's test harness draws by it too
  // Below 1.2 there is no such flag; RequestBaseExtensions adds the extension instead.
  if (at12) create.vulkan12.drawIndirectCount = countedDraws;
  // The older path's fixed texture array is indexed per draw.
  if (!groups[0]) enable.shaderSampledImageArrayDynamicIndexing = VK_TRUE;
  // glslang gives compute shaders for SPIR-V 1.6 their group size as LocalSizeId, which needs it
  if (version >= VK_API_VERSION_1_3) create.vulkan13.maintenance4 = query.vulkan13.maintenance4;
}

void Context::RequestBaseExtensions(DeviceRequest& r) {
  const Switches& s = CurrentSwitches();
  const uint32_t version = apiVersion;
  const bool at12 = version >= VK_API_VERSION_1_2;
  auto has = [&](const char* name) { return HasDeviceExtension(physicalDevice, name); };
  std::vector<const char*>& extensions = r.extensions;
  FeatureChain& query = r.query;
  FeatureChain& create = r.create;
  // 3. Extensions.
  r.extensions = RequiredDeviceExtensions(version);
  // Must agree with the test that set countedDraws: at 1.1 the extension was found then, and from
  // 1.2 the draw is core and needs no extension.
  if (!at12 && countedDraws) extensions.push_back("VK_KHR_draw_indirect_count");
  memoryBudget = has(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
  if (memoryBudget) extensions.push_back(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);

  // 4. Half floats.
  shaderHalf = false;
  // At 1.2 the answer is already in r.query. At 1.1 the extension has to be listed before its
  // structure may be queried, so it gets a small query of its own.
  if (s.half && (at12 || has(VK_KHR_SHADER_FLOAT16_INT8_EXTENSION_NAME))) {
    if (at12) {
      shaderHalf = query.vulkan12.shaderFloat16;
      if (shaderHalf) create.vulkan12.shaderFloat16 = VK_TRUE;
    } else {
      VkPhysicalDeviceShaderFloat16Int8Features halfQuery{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT16_INT8_FEATURES};
      VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &halfQuery};
      vkGetPhysicalDeviceFeatures2(physicalDevice, &f2);
      shaderHalf = halfQuery.shaderFloat16;
      // Listing the extension doesn't promise the float16 half of it; a device may offer only
      // int8. The extension and structure are therefore added only when shaderFloat16 came back
      // true.
      if (shaderHalf) {
        extensions.push_back(VK_KHR_SHADER_FLOAT16_INT8_EXTENSION_NAME);
        r.halfOn.shaderFloat16 = VK_TRUE;
        create.Append(&r.halfOn);
      }
    }
  }

  // 5. The groups' extensions.
  for (int g = 0; g < kFeatureGroupCount; ++g) {
    if (!groups[g]) continue;
    // The version is passed along because an extension that became core in a later version need
    // not be named there.
    for (const char* ext : GroupExtensions(version, g)) extensions.push_back(ext);
  }
}

// Only decides rayQuery and reads the scratch alignment. The extensions and structures are added
// in RequestLateExtensions, so that a retry can drop them as one block.
void Context::RequestRayQueries(DeviceRequest& r) {
  const Switches& s = CurrentSwitches();
  const uint32_t version = apiVersion;
  const bool at12 = version >= VK_API_VERSION_1_2;
  auto has = [&](const char* name) { return HasDeviceExtension(physicalDevice, name); };
  const FeatureChain& query = r.query;
  // 6. Ray queries (enabled last, step 13).
  rayQuery = false;
  // The deferred host operations extension is a dependency of acceleration structures, so all
  // three must be listed.
  if (at12 && s.rtHardware && has(VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME) &&
      has(VK_KHR_RAY_QUERY_EXTENSION_NAME) && has(VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME)) {
    VkPhysicalDeviceAccelerationStructureFeaturesKHR asQuery{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
    VkPhysicalDeviceRayQueryFeaturesKHR rqQuery{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR, &asQuery};
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &rqQuery};
    vkGetPhysicalDeviceFeatures2(physicalDevice, &f2);
    // Acceleration structure builds take their geometry and scratch memory by device address, so
    // without bufferDeviceAddress the other two features are of no use.
    rayQuery = asQuery.accelerationStructure && rqQuery.rayQuery && query.vulkan12.bufferDeviceAddress;
    VkPhysicalDeviceAccelerationStructurePropertiesKHR asProps{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_PROPERTIES_KHR};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &asProps};
    vkGetPhysicalDeviceProperties2(physicalDevice, &p2);
    // A reported 0 becomes 1, so the stored alignment is never 0; a reported 128 stays 128.
    scratchAlignment = asProps.minAccelerationStructureScratchOffsetAlignment
                           ? asProps.minAccelerationStructureScratchOffsetAlignment
                           : 1;
  }
}

void Context::RequestShadingRates(DeviceRequest& r) {
  auto has = [&](const char* name) { return HasDeviceExtension(physicalDevice, name); };
  // 7. Variable-rate shading (needs dynamic rendering).
  variableRateShading = false;
  if (has(VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME)) {
    VkPhysicalDeviceFragmentShadingRateFeaturesKHR vrsQuery{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_FEATURES_KHR};
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &vrsQuery};
    vkGetPhysicalDeviceFeatures2(physicalDevice, &f2);
    VkPhysicalDeviceFragmentShadingRatePropertiesKHR vrsProps{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_PROPERTIES_KHR};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &vrsProps};
    vkGetPhysicalDeviceProperties2(physicalDevice, &p2);
    const VkExtent2D& lo = vrsProps.minFragmentShadingRateAttachmentTexelSize;
    const VkExtent2D& hi = vrsProps.maxFragmentShadingRateAttachmentTexelSize;
    // The rate image has to accept 16x16-pixel texels, so 16 must lie between the smallest and
    // largest size in both directions. A range of 8x8 to 32x32 passes; a device fixed at 8x8 fails
    // on the upper bound. groups[1] is the dynamic rendering group.
    variableRateShading = vrsQuery.pipelineFragmentShadingRate && vrsQuery.attachmentFragmentShadingRate &&
                          lo.width <= 16 && lo.height <= 16 && hi.width >= 16 && hi.height >= 16 && groups[1];
    if (variableRateShading) {
      r.extensions.push_back(VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME);
      r.vrsOn.pipelineFragmentShadingRate = VK_TRUE;
      r.vrsOn.attachmentFragmentShadingRate = VK_TRUE;
      // Linked only when usable, so a device that fails the test is created without the extension
      // or its structure.
      r.create.Append(&r.vrsOn);
    }
  }
}

void Context::RequestDensityMap(DeviceRequest& r, bool vr) {
  const Switches& s = CurrentSwitches();
  auto has = [&](const char* name) { return HasDeviceExtension(physicalDevice, name); };
  // 8. Fragment density map (VR's render-pass path only).
  densityMap = false;
  // Requiring groups[1] to be off also keeps this apart from variable-rate shading, which requires
  // it on. Vulkan doesn't allow a device to enable both fragment density maps and pipeline shading
  // rates.
  if ((vr || s.fakeStereo) && !groups[1] && has(VK_EXT_FRAGMENT_DENSITY_MAP_EXTENSION_NAME) && s.foveation) {
    VkPhysicalDeviceFragmentDensityMapFeaturesEXT fdmQuery{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_DENSITY_MAP_FEATURES_EXT};
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &fdmQuery};
    vkGetPhysicalDeviceFeatures2(physicalDevice, &f2);
    VkPhysicalDeviceFragmentDensityMapPropertiesEXT fdmProps{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_DENSITY_MAP_PROPERTIES_EXT};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &fdmProps};
    vkGetPhysicalDeviceProperties2(physicalDevice, &p2);
    // The second feature lets a density map be used with ordinary attachments, ones not created as
    // subsampled images. A device with only the first counts as unusable.
    densityMap = fdmQuery.fragmentDensityMap && fdmQuery.fragmentDensityMapNonSubsampledImages;
    const VkExtent2D& lo = fdmProps.minFragmentDensityTexelSize;
    const VkExtent2D& hi = fdmProps.maxFragmentDensityTexelSize;
    Log("info ", "Vulkan: fragment density map %s (texels %ux%u to %ux%u)", densityMap ? "on" : "unusable", lo.width,
        lo.height, hi.width, hi.height);
    // Stored even when the map is unusable, so densityMap has to be tested before this size means
    // anything.
    densityTexelSize = lo;
    if (densityMap) {
      r.extensions.push_back(VK_EXT_FRAGMENT_DENSITY_MAP_EXTENSION_NAME);
      r.fdmOn.fragmentDensityMap = VK_TRUE;
      r.fdmOn.fragmentDensityMapNonSubsampledImages = VK_TRUE;
      r.create.Append(&r.fdmOn);
    }
  }
}

void Context::RequestMeshShaders(DeviceRequest& r, bool vr) {
  const Switches& s = CurrentSwitches();
  const uint32_t version = apiVersion;
  const bool at12 = version >= VK_API_VERSION_1_2;
  auto has = [&](const char* name) { return HasDeviceExtension(physicalDevice, name); };
  // 9. Mesh shaders.
  meshShader = false;
  // The extension builds on SPIR-V 1.4, which is core from 1.2. countedDraws was settled in
  // RequestCoreFeatures, so that step has to run before this one.
  if (!vr && at12 && countedDraws && has(VK_EXT_MESH_SHADER_EXTENSION_NAME) && s.meshShader) {
    VkPhysicalDeviceMeshShaderFeaturesEXT meshQuery{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_FEATURES_EXT};
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &meshQuery};
    vkGetPhysicalDeviceFeatures2(physicalDevice, &f2);
    VkPhysicalDeviceMeshShaderPropertiesEXT meshProps{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_PROPERTIES_EXT};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &meshProps};
    vkGetPhysicalDeviceProperties2(physicalDevice, &p2);
    // All three limits must be met. A device offering 256 vertices, 256 primitives and 128
    // invocations passes; one with 64 vertices but only 64 primitives fails.
    meshShader = meshQuery.meshShader && meshProps.maxMeshOutputVertices >= 64 &&
                 meshProps.maxMeshOutputPrimitives >= 124 && meshProps.maxMeshWorkGroupInvocations >= 32;
    if (meshShader) {
      r.extensions.push_back(VK_EXT_MESH_SHADER_EXTENSION_NAME);
      // taskShader stays off, so pipelines on this device can have a mesh stage but no task stage.
      r.meshOn.meshShader = VK_TRUE;
      r.create.Append(&r.meshOn);
    }
  }
}

void Context::RequestLowLatency(DeviceRequest& r, bool vr) {
  const Switches& s = CurrentSwitches();
  const uint32_t version = apiVersion;
  const bool at12 = version >= VK_API_VERSION_1_2;
  auto has = [&](const char* name) { return HasDeviceExtension(physicalDevice, name); };
  // 10. Low latency.
  presentWait = reflexExt = antiLag = false;
  // Once Streamline has started, none of the three extensions is requested and all three flags
  // stay false.
  if (!vr && at12 && s.lowLatencyExt && !Streamline::Get().started) {
    bool idListed = has(VK_KHR_PRESENT_ID_EXTENSION_NAME), waitListed = has(VK_KHR_PRESENT_WAIT_EXTENSION_NAME);
    bool antiLagListed = has(latency::kAmdAntiLag);
    VkPhysicalDevicePresentIdFeaturesKHR idQuery{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR};
    VkPhysicalDevicePresentWaitFeaturesKHR waitQuery{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR};
    latency::PhysicalDeviceAntiLagFeaturesAMD antiLagQuery;
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &v12};
    void** tail = &v12.pNext;
    // Hangs a structure on the chain's end and moves the end to that structure's own pNext.
    // VkBaseOutStructure is the header all chained structures share. With present id and anti-lag
    // listed, the chain runs f2, v12, idQuery, antiLagQuery.
    auto link = [&](void* st) {
      *tail = st;
      tail = reinterpret_cast<void**>(&static_cast<VkBaseOutStructure*>(st)->pNext);
    };
    // Only structures of listed extensions are linked. The others keep their zeroed features, and
    // the tests below check the listing as well.
    if (idListed) link(&idQuery);
    if (waitListed) link(&waitQuery);
    if (antiLagListed) link(&antiLagQuery);
    vkGetPhysicalDeviceFeatures2(physicalDevice, &f2);
    // Both halves are needed: vkWaitForPresentKHR waits for a present by the id that the other
    // extension attaches to it.
    presentWait = idListed && waitListed && idQuery.presentId && waitQuery.presentWait;
    // Reflex is built on top of present waits here, so reflexExt implies presentWait. The timeline
    // feature is needed for the semaphore that LoadDeviceEntryPoints creates.
    reflexExt = presentWait && v12.timelineSemaphore && has(latency::kNvLowLatency2);
    antiLag = antiLagListed && antiLagQuery.antiLag;
    if (presentWait) {
      r.extensions.push_back(VK_KHR_PRESENT_ID_EXTENSION_NAME);
      r.extensions.push_back(VK_KHR_PRESENT_WAIT_EXTENSION_NAME);
      r.presentIdOn.presentId = VK_TRUE;
      r.presentWaitOn.presentWait = VK_TRUE;
      r.create.Append(&r.presentIdOn);
      r.create.Append(&r.presentWaitOn);
    }
    if (reflexExt) {
      r.extensions.push_back(latency::kNvLowLatency2);
      // Async compute may set the same flag later; setting it twice does no harm.
      r.create.vulkan12.timelineSemaphore = VK_TRUE;
    }
    if (antiLag) {
      r.extensions.push_back(latency::kAmdAntiLag);
      r.antiLagOn.antiLag = VK_TRUE;
      r.create.Append(&r.antiLagOn);
    }
  }
}

void Context::RequestLateExtensions(DeviceRequest& r, bool vr) {
  const bool at12 = apiVersion >= VK_API_VERSION_1_2;
  auto has = [&](const char* name) { return HasDeviceExtension(physicalDevice, name); };
  // 11. HDR metadata.
  hdrMetadataExt = false;
  if (!vr && at12 && colorSpaceExt && has(VK_EXT_HDR_METADATA_EXTENSION_NAME)) {
    r.extensions.push_back(VK_EXT_HDR_METADATA_EXTENSION_NAME);
    hdrMetadataExt = true;
  }

  // 12. XeSS's extensions and features.
  const bool xessAsked = !vr && LoadXess();
  // Gets the extension list and the chain's tail before the ray mark is taken, so whatever it adds
  // survives a retry without ray tracing. If the library didn't load, it isn't called and xessMet
  // is false.
  r.xessMet = xessAsked && AddXessDeviceRequirements(instance, physicalDevice, r.extensions, r.create.tail);

  // 13. Ray-query extensions last.
  r.rayExtensionsAt = r.extensions.size();
  // With 9 extensions so far the mark is 9. The three ray extensions make it 12, and a retry
  // shrinks the list back to 9. Anything added after this point would be lost with them.
  r.beforeRay = r.create.tail;
  if (rayQuery) {
    r.extensions.push_back(VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME);
    r.extensions.push_back(VK_KHR_RAY_QUERY_EXTENSION_NAME);
    r.extensions.push_back(VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME);
    r.asOn.accelerationStructure = VK_TRUE;
    r.rqOn.rayQuery = VK_TRUE;
    r.create.Append(&r.asOn);
    r.create.Append(&r.rqOn);
    r.create.vulkan12.bufferDeviceAddress = VK_TRUE;
  }
}

void Context::ChooseComputeQueue(DeviceRequest& r) {
  const Switches& s = CurrentSwitches();
  const bool at12 = apiVersion >= VK_API_VERSION_1_2;
  // 14. Async compute: a compute-only family.
  uint32_t familyCount = 0;
  // The first call gets only the count, the second fills the array sized by it.
  vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties>& families = r.families;
  families.resize(familyCount);
  vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, families.data());
  computeFamily = -1;
  for (uint32_t f = 0; f < familyCount; ++f) {
    // Takes the first family with compute but no graphics. With graphics and compute in family 0,
    // transfer alone in 1 and compute with transfer in 2, it picks 2.
    if ((families[f].queueFlags & VK_QUEUE_COMPUTE_BIT) && !(families[f].queueFlags & VK_QUEUE_GRAPHICS_BIT) &&
        families[f].queueCount >= 1) {
      computeFamily = static_cast<int32_t>(f);
      break;
    }
  }
  // Needs the timeline semaphores that order work between the two queues, and groups[2], the group
  // that brings vkQueueSubmit2. If any condition fails, computeFamily goes back to -1.
  asyncCompute = computeFamily >= 0 && s.asyncCompute && at12 && r.query.vulkan12.timelineSemaphore && groups[2];
  if (asyncCompute) r.create.vulkan12.timelineSemaphore = VK_TRUE;
  else computeFamily = -1;
}

// Asks for three graphics queues when not in VR and the family has at least three, otherwise for
// one: a family of 16 gives 3, a family of 2 gives 1.
bool Context::MakeDevice(DeviceRequest& r, bool vr) {
  // 15. Queues and the device.
  r.graphicsQueues = !vr && r.families[graphicsFamily].queueCount >= 3 ? 3 : 1;
  // Vulkan reads one priority per queue requested, so three entries cover the largest request, and
  // the compute queue uses the first.
  float priorities[3] = {1.0f, 1.0f, 1.0f};
  VkDeviceQueueCreateInfo queueInfos[2] = {{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO},
                                           {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO}};
  queueInfos[0].queueFamilyIndex = graphicsFamily;
  queueInfos[0].queueCount = r.graphicsQueues;
  queueInfos[0].pQueuePriorities = priorities;
  // When computeFamily is -1 this holds a meaningless index, but queueCreateInfoCount is then 1
  // and the entry isn't read.
  queueInfos[1].queueFamilyIndex = static_cast<uint32_t>(computeFamily);
  queueInfos[1].queueCount = 1;
  queueInfos[1].pQueuePriorities = priorities;

  VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  // The core features travel inside features2, so pEnabledFeatures has to stay null.
  info.pNext = &r.create.features2;
  info.queueCreateInfoCount = asyncCompute ? 2 : 1;
  info.pQueueCreateInfos = queueInfos;
  info.enabledExtensionCount = static_cast<uint32_t>(r.extensions.size());
  info.ppEnabledExtensionNames = r.extensions.data();
  VkResult result = CreateVkDevice(info);
  // Any failure while ray queries were requested leads to one second attempt without them,
  // whatever the error code was.
  if (result != VK_SUCCESS && rayQuery) {
    Log("warn ", "Vulkan: the GPU didn't start with hardware ray tracing (%d); the compute ray tracer traces instead",
        static_cast<int>(result));
    // Cleared before the retry, so that the later steps and the summary see a device without ray
    // queries.
    rayQuery = false;
    r.extensions.resize(r.rayExtensionsAt);
    *r.beforeRay = nullptr;
    r.create.tail = r.beforeRay;
    // Cutting the chain doesn't reach this flag: it sits in vulkan12, which stays linked, so it is
    // cleared by hand.
    r.create.vulkan12.bufferDeviceAddress = VK_FALSE;
    // Only the count has to be renewed. Shrinking a vector doesn't move its storage, so
    // ppEnabledExtensionNames still points at the right names.
    info.enabledExtensionCount = static_cast<uint32_t>(r.extensions.size());
    result = CreateVkDevice(info);
  }
  if (!CheckResult(result, "vkCreateDevice")) {
    device = VK_NULL_HANDLE;
    return false;
  }

  return true;
}

void Context::LoadDeviceEntryPoints(const DeviceRequest& r) {
  const uint32_t version = apiVersion;
  const bool at12 = version >= VK_API_VERSION_1_2;
  // 16. Device entry points.
  SetXessUsable(r.xessMet);
  // Overwrites volk's global function pointers with the device's own, so every replacement below
  // has to come after it.
  volkLoadDevice(device);
  if (r.graphicsQueues == 3) {
    // If the wrapper itself were saved as the replaced function, it would call itself without end.
    // The test keeps the earlier pointer in that case.
    if (vkDeviceWaitIdle != WaitIdleWithPresents) g_replacedWaitIdle = vkDeviceWaitIdle;
    g_waitIdleContext = this;
    vkDeviceWaitIdle = WaitIdleWithPresents;
  }

  // 17. Below 1.3 the groups' core entry points are the extensions'.
  if (version < VK_API_VERSION_1_3) {
    // Here the core names have no entry points of their own, so the extension functions with the
    // same signatures are put in their place and the callers can use one name on all versions.
    if (groups[1]) {
      vkCmdBeginRendering = vkCmdBeginRenderingKHR;
      vkCmdEndRendering = vkCmdEndRenderingKHR;
    }
    if (groups[2]) {
      vkCmdPipelineBarrier2 = vkCmdPipelineBarrier2KHR;
      vkCmdWriteTimestamp2 = vkCmdWriteTimestamp2KHR;
      vkQueueSubmit2 = vkQueueSubmit2KHR;
    }
    if (groups[3]) vkCmdSetCullMode = vkCmdSetCullModeEXT;
  }
  // Without the extension this pointer is null; countedDraws tells whether it may be called.
  if (!at12) vkCmdDrawIndexedIndirectCount = vkCmdDrawIndexedIndirectCountKHR;
  // Runs after the aliases above and is told which groups are missing. With only groups[1] of the
  // three on, it gets false, true, true.
  InstallVulkan13Fallbacks(device, !groups[1], !groups[2], !groups[3]);

  // 18. Queues and the timelines of async compute.
  vkGetDeviceQueue(device, graphicsFamily, 0, &graphicsQueue);
  if (asyncCompute) {
    vkGetDeviceQueue(device, static_cast<uint32_t>(computeFamily), 0, &computeQueue);
    queueFamilies[0] = graphicsFamily;
    queueFamilies[1] = static_cast<uint32_t>(computeFamily);
    // No initial value is given, so both timelines start at 0.
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
    bool made = vkCreateSemaphore(device, &semaphoreInfo, nullptr, &graphicsTimeline) == VK_SUCCESS &&
                vkCreateSemaphore(device, &semaphoreInfo, nullptr, &computeTimeline) == VK_SUCCESS;
    // If either semaphore can't be made, async compute goes off here, before CreateFrameObjects
    // tests the flag and would make compute pools and buffers.
    asyncCompute = made;
    Log("info ", "Vulkan: async compute %s (queue family %u)", asyncCompute ? "on" : "off",
        static_cast<uint32_t>(computeFamily));
  }
  if (r.graphicsQueues == 3) {
    // Indices 1 and 2 are valid only because MakeDevice requested three queues from this family.
    vkGetDeviceQueue(device, graphicsFamily, 1, &graphicsQueue1);
    vkGetDeviceQueue(device, graphicsFamily, 2, &graphicsQueue2);
  }

  // 19. Latency entry points.
  m_antiLagUpdate = antiLag ? vkGetDeviceProcAddr(device, "vkAntiLagUpdateAMD") : nullptr;
  // An enabled extension whose function can't be found counts as absent.
  antiLag = antiLag && m_antiLagUpdate;
  if (reflexExt) {
    m_setLatencyMarker = vkGetDeviceProcAddr(device, "vkSetLatencyMarkerNV");
    m_setLatencySleepMode = vkGetDeviceProcAddr(device, "vkSetLatencySleepModeNV");
    m_latencySleep = vkGetDeviceProcAddr(device, "vkLatencySleepNV");
    bool entries = m_setLatencySleepMode && m_latencySleep && m_setLatencyMarker;
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
    // Needs all three functions and the semaphore. On failure only Reflex is lost, while
    // presentWait stays on.
    reflexExt = entries && vkCreateSemaphore(device, &semaphoreInfo, nullptr, &reflexSemaphore) == VK_SUCCESS;
  }
  // 20.
  if (presentWait || antiLag) {
    Log("info ", "Vulkan: low latency by %s",
        reflexExt ? "NVIDIA Reflex (VK_NV_low_latency2)"
        : antiLag ? "AMD Anti-Lag 2 (VK_AMD_anti_lag)"
                  : "waiting for presents (VK_KHR_present_wait)");
  }
}

// Failure of the allocator, the frame objects or the swapchain ends creation with false. The
// pipeline cache and the timestamp pools are optional, and the device goes on without them.
bool Context::CreateDeviceObjects(const DeviceRequest& r) {
  const uint32_t version = apiVersion;
  // 21. The memory allocator.
  VmaVulkanFunctions functions{vkGetInstanceProcAddr, vkGetDeviceProcAddr};
  VmaAllocatorCreateInfo allocatorInfo;
  allocatorInfo.physicalDevice = physicalDevice;
  allocatorInfo.device = device;
  allocatorInfo.instance = instance;
  allocatorInfo.vulkanApiVersion = version;
  allocatorInfo.pVulkanFunctions = &functions;
  if (rayQuery) allocatorInfo.flags |= VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
  if (memoryBudget) allocatorInfo.flags |= VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT;
  if (!CheckResult(vmaCreateAllocator(&allocatorInfo, &allocator), "vmaCreateAllocator")) return false;

  // 22. Streamline learns the device.
  Streamline::Get().SetupDevice(instance, physicalDevice, device, allocator);

  // 23. The pipeline cache from the file shared by every game on the machine.
  pipelineCacheFile = std::make_unique<PipelineCacheFile>(PipelineCachePath(), PipelineCacheKey());
  pipelineCache = CreatePipelineCache(device, *pipelineCacheFile);
  // Without a cache there is no driver object either, so pipelineCacheDriver has to be tested
  // before use.
  if (pipelineCache) pipelineCacheDriver = std::make_unique<VulkanPipelineCacheDriver>(device, pipelineCache);

  // 24-26. Frame slots, query pools, the immediate pool.
  if (!CreateFrameObjects()) return false;
  // Zero valid bits means this queue family can't write timestamps. The period is the number of
  // nanoseconds per tick.
  if (r.families[graphicsFamily].timestampValidBits && properties.limits.timestampPeriod > 0) {
    VkQueryPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    poolInfo.queryType = VK_QUERY_TYPE_TIMESTAMP;
    poolInfo.queryCount = 68;
    if (vkCreateQueryPool(device, &poolInfo, nullptr, &timestampPool) == VK_SUCCESS) {
      timestampPeriod = properties.limits.timestampPeriod;
      // asyncCompute is tested first because computeFamily may be -1 otherwise, which would index
      // far outside the array.
      if (asyncCompute && r.families[static_cast<uint32_t>(computeFamily)].timestampValidBits) {
        // The same create info serves again with only the count changed.
        poolInfo.queryCount = 4;
        if (vkCreateQueryPool(device, &poolInfo, nullptr, &computeTimestampPool) != VK_SUCCESS) {
          computeTimestampPool = VK_NULL_HANDLE;
        }
      }
    } else {
      timestampPool = VK_NULL_HANDLE;
    }
  }

  // 27. The shader compiler's process state (counted: each Init pairs with a Shutdown).
  glslang::InitializeProcess();
  // Set before the swapchain is tried, so a failure there still leaves a record that the compiler
  // was initialised.
  m_glslangInitialised = true;

  // 28. The swapchain and the summary.
  if (!CreateSwapchain()) return false;
  // The first version is the one the renderer uses, the second the one the device reports,
  // unpacked by hand: 1.3 is stored as 4206592, where shifting by 22 gives 1, and shifting by 12
  // and masking gives 3.
  Log("info ", "Vulkan %u.%u on %s (driver %u.%u; variable rate shading: %s, ray queries: %s, multiview: %s, textures: %s%s)",
      VK_API_VERSION_MAJOR(version), VK_API_VERSION_MINOR(version), deviceName.c_str(),
      (properties.apiVersion >> 22) & 0x7F, (properties.apiVersion >> 12) & 0x3FF, Yes(variableRateShading),
      Yes(rayQuery), Yes(multiview), bc ? "BC " : "", astc ? "ASTC" : "");
  return true;
}

// When the headset supplies a creation function, the device is made through it, otherwise
// directly. MakeDevice may call this twice, so the retry takes the same route as the first
// attempt.
VkResult Context::CreateVkDevice(const VkDeviceCreateInfo& info) {
  return m_headset.createDevice ? m_headset.createDevice(physicalDevice, info, device)
                                : vkCreateDevice(physicalDevice, &info, nullptr, &device);
}

// Returns at the first failure and leaves what was already made in the slots and members. It reads
// asyncCompute, so it has to run after LoadDeviceEntryPoints has settled that flag.
bool Context::CreateFrameObjects() {
  for (FrameSlot& slot : frames) {
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets each command buffer be reset by itself instead of only together with its whole pool.
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = graphicsFamily;
    if (!CheckResult(vkCreateCommandPool(device, &poolInfo, nullptr, &slot.pool), "vkCreateCommandPool")) return false;
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = slot.pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if (!CheckResult(vkAllocateCommandBuffers(device, &alloc, &slot.commands), "vkAllocateCommandBuffers")) return false;
    if (asyncCompute) {
      // alloc still names the graphics pool here, so the spare buffer can be submitted to the
      // graphics queue. The pool is switched only afterwards.
      if (!CheckResult(vkAllocateCommandBuffers(device, &alloc, &slot.spareCommands), "vkAllocateCommandBuffers")) {
        return false;
      }
      // Reuses the create info for the compute family. It is declared inside the loop, so the next
      // slot starts with the graphics family again.
      poolInfo.queueFamilyIndex = static_cast<uint32_t>(computeFamily);
      if (!CheckResult(vkCreateCommandPool(device, &poolInfo, nullptr, &slot.computePool), "vkCreateCommandPool")) {
        return false;
      }
      alloc.commandPool = slot.computePool;
      if (!CheckResult(vkAllocateCommandBuffers(device, &alloc, &slot.computeCommands), "vkAllocateCommandBuffers")) {
        return false;
      }
    }
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // The fence starts signaled, so the first wait on a slot that has submitted nothing returns at
    // once instead of blocking forever.
    fenceInfo.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    if (!CheckResult(vkCreateFence(device, &fenceInfo, nullptr, &slot.fence), "vkCreateFence")) return false;
    // A binary semaphore, unlike the timelines above, because acquiring a swapchain image accepts
    // no other kind.
    VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    if (!CheckResult(vkCreateSemaphore(device, &semaphoreInfo, nullptr, &slot.imageAcquired), "vkCreateSemaphore")) {
      return false;
    }
  }
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = graphicsFamily;
  if (!CheckResult(vkCreateCommandPool(device, &poolInfo, nullptr, &immediatePool), "vkCreateCommandPool")) return false;
  // Starts unsignaled, unlike the slots' fences, so a wait on it is good only after a submission
  // that signals it.
  VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  return CheckResult(vkCreateFence(device, &fenceInfo, nullptr, &immediateFence), "vkCreateFence");
}

}  // namespace qs::vk

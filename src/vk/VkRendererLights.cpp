// The frame's lights: the light list and the sun from the level's lights, the shadowed lamps' tiles
// in the lamp atlas with their views, the sun's cascades, the depth passes that fill both shadow
// maps (lamp tiles only when their views or casters changed) and the lamp clusters' compute pass.
// Main thread only.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <glm/geometric.hpp>

#include "app/core/Camera.h"
#include "app/core/FiniteGate.h"
#include "scene/LampLimits.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "vk/BarrierMasks.h"
#include "vk/LampTileCasters.h"
#include "vk/VkRendererCore.h"

namespace qs {
namespace {
using namespace vk::barrier;

// The old layout is the sampled one, not undefined, so the contents survive the change. Lamp tiles
// that aren't redrawn this frame depend on that. The image must already be in the sampled layout.
void ToDepthAttachment(VkCommandBuffer cmd, VkImage image) {
  vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                   kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kDepthStages, kDepthWrite, VK_IMAGE_ASPECT_DEPTH_BIT);
}

// Makes the depth writes visible to fragment shader reads and restores the layout that
// ToDepthAttachment expects next time.
void ToShaderRead(VkCommandBuffer cmd, VkImage image) {
  vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   kDepthStages, kDepthWrite, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
}

// The clear touches just the given area, so one lamp tile can be redrawn without wiping its
// neighbours in the atlas. The caller sets the draw state and ends the rendering.
void BeginDepthPass(VkCommandBuffer cmd, VkImageView view, VkRect2D area) {
  VkRenderingAttachmentInfo d{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  d.imageView = view;
  d.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
  d.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  d.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  d.clearValue.depthStencil = {1.0f, 0};
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = area;
  info.layerCount = 1;
  info.pDepthAttachment = &d;
  vkCmdBeginRendering(cmd, &info);
}
}  // namespace

// Rebuilds the frame's light lists. m_lights, m_lampSpheres, positions and directions grow
// together, so one index names the same lamp in all four. The second set of planes is read only
// when views is 2.
void VkRenderer::Core::GatherLights(Scene& scene, const Camera& camera, const vk::Planes planes[2], uint32_t views) {
  m_lights.clear();
  m_requests.clear();
  m_shadowTiles.clear();
  m_lampSpheres.clear();
  m_lampShadowSpheres.clear();
  m_sun = SunLight{};
  std::vector<glm::vec3> positions, directions;
  scene.registry.View<Light, WorldTransform>().Each([&](Entity e, Light& light, WorldTransform& transform) {
    // Levels and scripts set these numbers; one bad lamp must not poison every pixel it reaches.
    if (!LampUsable(light)) return;
    const glm::vec3 position(transform.world[3]);
    glm::vec3 direction(transform.world * glm::vec4(0.0f, 0.0f, -1.0f, 0.0f));
    if (!FiniteAsFloat(position) || !FiniteAsFloat(direction)) return;
    // A transform scaled to nothing has no direction, and normalizing it would give NaN; below a
    // length of about 1e-6 the lamp points down -Z instead.
    direction = glm::dot(direction, direction) > 1e-12f ? glm::normalize(direction) : glm::vec3(0.0f, 0.0f, -1.0f);
    if (light.kind == 0) {
      // Further directional lights are dropped and don't join m_lights. The checks above run
      // first, so an unusable light can't take the sun's place.
      if (m_sun.present) return;  // the first directional light is the sun
      m_sun.present = true;
      m_sun.direction = direction;
      m_sun.light = LampPower(light);
      m_sun.shadowed = light.cast_shadows && m_settings.sun_shadows;
      m_sun.angle = light.sun_angle;
      return;
    }
    const vk::GpuLight g = vk::MakeGpuLight(light, position, direction, glm::vec3(transform.world[0]));
    const float range = g.posRange.w;
    // A lamp counts as visible if its sphere of reach touches either eye's view, so both eyes
    // share one light list.
    bool inView = vk::SphereInPlanes(planes[0], 6, position, range);
    if (views == 2) inView = inView || vk::SphereInPlanes(planes[1], 6, position, range);
    if (!inView) return;
    if (light.cast_shadows && m_settings.shadows) {
      vk::ShadowRequest r;
      r.light = int(m_lights.size());
      r.spot = light.kind == 2;
      r.area = light.kind == 3;
      // Measured to the edge of the lamp's reach, so it goes negative when the camera is inside:
      // 10 away with a range of 12 gives -2.
      r.distance = glm::length(position - camera.position) - range;
      r.outer = light.outer_cone;
      r.entity = static_cast<uint32_t>(e);
      m_requests.push_back(r);
    }
    m_lights.push_back(g);
    m_lampSpheres.push_back({position, range});
    positions.push_back(position);
    directions.push_back(direction);
  });
  m_stats.lights = uint32_t(m_lights.size()) + (m_sun.present ? 1u : 0u);

  // Needs the full set of requests, so it waits until the walk over the lights is done. A lamp
  // left with a negative firstTile stays in m_lights but gets no shadow views.
  vk::AssignLampTiles(m_tileAtlas, m_requests);
  for (const vk::ShadowRequest& r : m_requests) {
    if (r.firstTile < 0) continue;
    // Lamps without shadows make no request, so r.light, not the request's own place, finds the
    // lamp.
    vk::GpuLight& g = m_lights[size_t(r.light)];
    // A params.z of 1022.5 or more is kept as MakeGpuLight set it; a lower one is replaced by the
    // first tile's number.
    if (g.params.z < 1022.5f) g.params.z = float(r.firstTile);
    m_lampShadowSpheres.push_back({positions[size_t(r.light)], std::max(g.posRange.w, 0.2f)});
    const std::vector<vk::TileView> faces =
        vk::LampTileViews(r, positions[size_t(r.light)], directions[size_t(r.light)], g.posRange.w);
    // A lamp's faces take consecutive tiles: six faces from tile 6 fill 6 to 11.
    for (size_t k = 0; k < faces.size(); ++k) m_shadowTiles.push_back({r.firstTile + int(k), faces[k]});
  }
  m_stats.shadow_faces = uint32_t(m_shadowTiles.size());
}

// A count of zero, left when there is no shadowed sun, makes DrawCascades do nothing.
void VkRenderer::Core::FitSunCascades(const Camera& camera, float aspect) {
  m_cascadeCount = 0;
  m_cascadePlanes.clear();
  if (!m_sun.present || !m_sun.shadowed) return;
  // The second eye reuses the first eye's cascades once those have been drawn, so the sun's
  // shadows agree between the eyes. Otherwise they are fitted to this camera.
  if (!(m_secondEye && m_cascadesValid))
    m_cascades = vk::FitCascades(camera, aspect, m_sun.direction, m_settings.shadow_distance, m_config.tier.cascades,
                                 uint32_t(m_config.tier.shadowSize));
  m_cascadeCount = m_cascades.count;
  m_cascadePlanes.assign(m_cascades.planes.begin(), m_cascades.planes.end());
}

void VkRenderer::Core::DrawCascades(VkCommandBuffer cmd) {
  if (m_cascadeCount <= 0 || !m_sunShadow.image || !m_fixed.shadowCaster) return;
  // Set by the first eye alone and cleared by NewLevel, so cascades from an old level aren't
  // reused.
  if (!m_secondEye) m_cascadesValid = true;
  ToDepthAttachment(cmd, m_sunShadow.image);
  const uint32_t size = uint32_t(m_config.tier.shadowSize);
  for (int c = 0; c < m_cascadeCount; ++c) {
    BeginDepthPass(cmd, m_sunShadowLayers[c], {{0, 0}, {size, size}});
    // Both sides of a surface write depth, so open or one-sided meshes cast a shadow whichever way
    // they face the light.
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    DrawCascade(cmd, c);
    vkCmdEndRendering(cmd);
  }
  ToShaderRead(cmd, m_sunShadow.image);
}

// Works in two steps: find the tiles whose stored depth is out of date, then draw those. When
// nothing has changed, the atlas needs neither a barrier nor a pass.
void VkRenderer::Core::DrawLampTiles(VkCommandBuffer cmd) {
  if (m_shadowTiles.empty() || !m_lampAtlas.image || !m_fixed.shadowCaster) return;
  struct Pending {
    // Points into m_shadowTiles, which must not change until the drawing below is done.
    const ShadowTile* tile;
    std::vector<DrawRecord> casters;
    vk::TileCasters found;
  };
  std::vector<Pending> pending;
  for (const ShadowTile& t : m_shadowTiles) {
    Pending p{&t, {}, vk::GatherTileCasters(t.view, m_lists.opaque, m_vg.draws, m_vg.jobs.lampEntry)};
    // The slot remembers the view and caster signature of its last drawing; a match means the
    // depth in the atlas can be kept.
    if (vk::TileIsCached(m_tileAtlas.Slots()[size_t(t.tile)], t.view, p.found.signature, m_settings.shadow_cache)) continue;
    for (uint32_t i : p.found.opaque) p.casters.push_back(m_lists.opaque[i]);
    pending.push_back(std::move(p));
  }
  if (pending.empty()) return;
  ToDepthAttachment(cmd, m_lampAtlas.image);
  for (const Pending& p : pending) {
    const int t = p.tile->tile;
    // Tiles run left to right, then down. With 8 in a row, tile 10 would sit in column 2 of row 1.
    const int32_t x = (t % vk::kLampTilesPerRow) * int32_t(vk::kLampTileSize);
    const int32_t y = (t / vk::kLampTilesPerRow) * int32_t(vk::kLampTileSize);
    const float size = float(vk::kLampTileSize);
    BeginDepthPass(cmd, m_lampAtlas.view, {{x, y}, {vk::kLampTileSize, vk::kLampTileSize}});
    // The negative height turns Y upward, so the viewport has to start at the tile's bottom edge.
    // The scissor below keeps its ordinary top-left corner.
    VkViewport viewport{float(x), float(y) + size, size, -size, 0.0f, 1.0f};
    VkRect2D scissor{{x, y}, {vk::kLampTileSize, vk::kLampTileSize}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    // The tile's view index is its number plus 5, so tile 3 draws with view 8. Ordinary and
    // clustered casters must use the same index to land in one projection.
    DrawCasters(cmd, p.casters, 5u + uint32_t(t));
    DrawVirtualCasters(cmd, p.found.clustered, 5u + uint32_t(t));
    vkCmdEndRendering(cmd);
    // Records what the tile now holds for the next TileIsCached test. A field missed here would
    // let a stale tile pass as current or force needless redraws.
    vk::LampTileAtlas::Slot& slot = m_tileAtlas.Slots()[size_t(t)];
    slot.key = p.tile->view.key;
    slot.viewProj = p.tile->view.viewProj;
    slot.clip = p.tile->view.clip;
    slot.signature = p.found.signature.value;
    slot.dynamic = p.found.signature.dynamic;
    slot.valid = true;
    m_stats.shadow_redraws += 1;
  }
  ToShaderRead(cmd, m_lampAtlas.image);
}

// Builds the matrix table by tile number: tile 10 has its projection at 10 and its clip plane in
// the first column of 74. Unused tiles stay zero.
std::vector<glm::mat4> VkRenderer::Core::LampMatrices() const {
  std::vector<glm::mat4> m(vk::kLampMatrixCount, glm::mat4(0.0f));
  for (const ShadowTile& t : m_shadowTiles) {
    if (t.tile < 0 || t.tile >= vk::kLampTiles) continue;
    m[size_t(t.tile)] = t.view.viewProj;
    m[64 + size_t(t.tile)][0] = t.view.clip;
  }
  // the virtual shadow levels' planes keep everything
  for (size_t l = 192; l < vk::kLampMatrixCount; ++l) m[l][0] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  FillVsmMatrices(m);
  return m;
}

// Every failure returns false before the first command is recorded, so the caller then has no new
// lamp lists from this call.
bool VkRenderer::Core::CullLamps(VkCommandBuffer cmd, const Camera& camera, float aspect,
                           const std::vector<glm::vec4>& spheres) {
  vk::Context& c = *m_context;
  PerFrame& slot = m_slots[c.currentFrame];
  if (!m_fixed.lampCull || !m_lampLists.buffer) return false;
  // Room for at least one sphere, since a buffer can't have zero size: no lamps still takes 16
  // bytes, ten take 160. The pass then runs with a count of 0.
  const uint64_t bytes = std::max<uint64_t>(spheres.size(), 1) * sizeof(glm::vec4);
  EnsureBuffer(slot.lampSpheres, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
  if (!slot.lampSpheres.mapped) return false;
  if (!spheres.empty()) std::memcpy(slot.lampSpheres.mapped, spheres.data(), spheres.size() * sizeof(glm::vec4));
  // Needed where the mapped memory isn't host coherent; without it the GPU could read old spheres.
  vmaFlushAllocation(c.allocator, slot.lampSpheres.allocation, 0, VK_WHOLE_SIZE);

  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = slot.pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &m_layouts.lampCull;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (vkAllocateDescriptorSets(c.device, &alloc, &set) != VK_SUCCESS) return false;
  WriteDescriptor(set, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, slot.lampSpheres.buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                  VK_IMAGE_LAYOUT_UNDEFINED);
  WriteDescriptor(set, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, m_lampLists.buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                  VK_IMAGE_LAYOUT_UNDEFINED);

  auto barrier = [&](VkPipelineStageFlags2 from, VkAccessFlags2 fromAccess, VkPipelineStageFlags2 to,
                     VkAccessFlags2 toAccess) {
    VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    b.srcStageMask = from;
    b.srcAccessMask = fromAccess;
    b.dstStageMask = to;
    b.dstAccessMask = toAccess;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
  };
  constexpr VkPipelineStageFlags2 compute = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
  // The spheres have a buffer per frame slot, but the lists share one, so earlier fragment reads
  // must finish before it is overwritten.
  barrier(kFragment, VK_ACCESS_2_SHADER_STORAGE_READ_BIT, compute, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_fixed.lampCull);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_layouts.lampCullPipe, 0, 1, &set, 0, nullptr);
  const vk::LampCullPush push = vk::MakeLampCullPush(camera, aspect, vk::ClusterDepthRange(camera.near_plane, camera.far_plane),
                                                     uint32_t(spheres.size()));
  vkCmdPushConstants(cmd, m_layouts.lampCullPipe, vk::kPushStages, 0, sizeof push, &push);
  vkCmdDispatch(cmd, 54, 1, 1);
  // Later fragment and compute shaders wait here for the finished lists.
  barrier(compute, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, kFragment | compute, VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
  return true;
}

}  // namespace qs

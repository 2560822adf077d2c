// The bindless texture table's level textures: made on first use from RGBA8 pixels or cooked BC7 and
// ASTC levels, swapped without disturbing frames in flight, and streamed to the levels their
// on-screen size asks for within a memory budget. Main thread only.
#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "app/core/Log.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Texture.h"
#include "vk/VkRendererCore.h"

namespace qs {
namespace {

// Tested before each upgrade rather than after, so a frame can pass it by its last texture: with
// 30 MB made, a 20 MB texture still goes through and the frame ends at 50.
constexpr uint64_t kUpgradeBytesPerFrame = 32ull << 20;
constexpr int kDowngradesPerFrame = 64;
// Transfer source is needed because a downgrade copies the kept levels out of the old image,
// transfer destination for that copy and for uploads.
constexpr VkImageUsageFlags kTextureUse =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;

// Cooked textures have as many levels as were stored, which may stop short of 1 x 1. Raw ones get
// a full chain: 1024 gives 11 levels, 1000 x 300 gives floor(9.97) + 1 = 10. The floor of 1 on the
// size keeps log2 away from zero.
int32_t LevelCount(const Texture& t) {
  if (!t.levels.empty()) return static_cast<int32_t>(t.levels.size());
  int32_t size = std::max({t.width, t.height, 1});
  return static_cast<int32_t>(std::floor(std::log2(double(size)))) + 1;
}

// Raw sides stop at one texel: level 9 of 1024 x 256 is 2 x 1, so 8 bytes. A level past a cooked
// chain counts as 0.
uint64_t LevelBytes(const Texture& t, int32_t level) {
  if (!t.levels.empty()) return level < int32_t(t.levels.size()) ? t.levels[level].size() : 0;
  return uint64_t(std::max(t.width >> level, 1)) * uint64_t(std::max(t.height >> level, 1)) * 4;
}

// Sums the pixel data of a level and all smaller ones, without the driver's padding. A raw 4 x 4
// texture from level 0 is 64 + 16 + 4 = 84 bytes. The budget, m_slotBytes and m_textureBytes all
// use this measure, so they can be compared.
uint64_t BytesFrom(const Texture& t, int32_t first) {
  uint64_t sum = 0;
  for (int32_t k = std::max(first, 0); k < LevelCount(t); ++k) sum += LevelBytes(t, k);
  return sum;
}

// A block size of 0 x 0 marks cooked levels as BC7. ASTC sizes other than 4 x 4 and 6 x 6 give an
// undefined format, which MakeTexture turns down.
VkFormat TextureFormat(const Texture& t) {
  if (t.levels.empty()) return t.srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
  if (t.block_width == 0 && t.block_height == 0) return t.srgb ? VK_FORMAT_BC7_SRGB_BLOCK : VK_FORMAT_BC7_UNORM_BLOCK;
  if (t.block_width == 4 && t.block_height == 4)
    return t.srgb ? VK_FORMAT_ASTC_4x4_SRGB_BLOCK : VK_FORMAT_ASTC_4x4_UNORM_BLOCK;
  if (t.block_width == 6 && t.block_height == 6)
    return t.srgb ? VK_FORMAT_ASTC_6x6_SRGB_BLOCK : VK_FORMAT_ASTC_6x6_UNORM_BLOCK;
  return VK_FORMAT_UNDEFINED;
}

}  // namespace

// Makes an image whose level 0 is the texture's firstLevel, clamped to the chain, and hands it to
// the caller to own. With a command buffer the upload is recorded into it; with none it goes
// through UploadImage. An empty image means failure, and no half-made one is left behind.
vk::Image VkRenderer::Core::MakeTexture(const Texture& texture, int32_t firstLevel, VkCommandBuffer cmd) {
  if (!m_context) return {};
  vk::Context& c = *m_context;
  const VkFormat format = TextureFormat(texture);
  if (format == VK_FORMAT_UNDEFINED) return {};
  const bool compressed = !texture.levels.empty();
  if (compressed && (texture.block_width == 0 ? !c.bc : !c.astc)) return {};
  const int32_t count = LevelCount(texture);
  const int32_t first = std::clamp(firstLevel, 0, count - 1);
  const uint32_t width = uint32_t(std::max(texture.width >> first, 1));
  const uint32_t height = uint32_t(std::max(texture.height >> first, 1));

  // Lives outside the branch below because levels keeps a bare pointer into it until the upload
  // has read the pixels.
  std::vector<uint8_t> halved;
  std::vector<const void*> levels;
  std::vector<uint64_t> sizes;
  if (!compressed) {
    // The upload reads width x height x 4 bytes, so a shorter pixel array would be read past its
    // end. The sides are widened first to keep the product from overflowing 32 bits.
    if (texture.width < 1 || texture.height < 1 ||
        texture.pixels.size() < size_t(texture.width) * size_t(texture.height) * 4)
      return {};
    // Raw textures keep no smaller levels, so the wanted one is made by halving on the CPU.
    // Halving step by step ends at the size the shift gave above: 5 x 3 goes to 2 x 1, then 1 x 1,
    // and 5 >> 2 is 1 as well.
    if (first > 0) {
      halved = texture.pixels;
      int32_t w = texture.width, h = texture.height;
      for (int32_t i = 0; i < first; ++i) {
        halved = vk::HalveRgba8(halved, w, h, texture.srgb);
        w = std::max(w / 2, 1);
        h = std::max(h / 2, 1);
      }
      levels.push_back(halved.data());
    } else {
      levels.push_back(texture.pixels.data());
    }
    // One level is supplied for raw pixels though the image may have more; the !compressed flag
    // given to the upload tells this case from cooked chains, which bring every level.
    sizes.push_back(uint64_t(width) * height * 4);
  } else {
    for (int32_t k = first; k < count; ++k) {
      // One missing level refuses the whole texture, as its place in the image would hold
      // undefined texels.
      if (texture.levels[k].empty()) return {};
      levels.push_back(texture.levels[k].data());
      sizes.push_back(texture.levels[k].size());
    }
  }
  vk::Image image = c.CreateImage(width, height, format, kTextureUse, uint32_t(count - first));
  if (!image.image) return {};
  if (cmd) {
    vk::Buffer staging;
    if (!c.RecordImageUpload(cmd, image, levels, sizes, !compressed, staging)) {
      c.DestroyImage(image);
      return {};
    }
    // The recorded commands read the staging buffer later, so it has to outlive this call. The
    // lambda holds its own copy of the handle, since the local is gone by then.
    vk::Context* context = &c;
    c.Defer([context, staging]() mutable { context->DestroyBuffer(staging); });
  } else {
    c.UploadImage(image, levels, sizes, !compressed);
  }
  return image;
}

// Gives the texture's slot in the bindless table, making the image on first use, or -1 when it
// can't be used. The slot stays the same for later calls; streaming swaps the image behind it. A
// full table and a failed image aren't remembered, so those are tried again at the next call.
int32_t VkRenderer::Core::TextureIndex(const std::shared_ptr<Texture>& texture, bool streamed) {
  if (!texture || !m_context) return -1;
  auto known = m_textureIds.find(texture.get());
  if (known != m_textureIds.end()) return known->second.slot;
  if (m_textures.size() >= vk::kMaxTextures) return -1;
  const uint32_t limit = m_context->properties.limits.maxImageDimension2D;
  if (uint32_t(texture->width) > limit || uint32_t(texture->height) > limit) {
    // the importer refuses such images by name; one made some other way is refused here, once
    Log("warn ", "Could not use a %d x %d texture: past this GPU's limit of %u pixels a side; drawn without it",
        texture->width, texture->height, limit);
    // Remembering the -1 is what keeps the warning to once a texture, as the lookup above then
    // returns early.
    m_textureIds[texture.get()] = TextureEntry{-1, texture};
    return -1;
  }

  vk::StreamState state;
  state.mipCount = LevelCount(*texture);
  state.size = std::max({texture->width, texture->height, 1});
  // A demand noted before this call lets the first image be made at the right level straight away,
  // and demand goes into the state first because StreamedMip works from it. Without one the level
  // is a guess from size alone, which StreamTextures corrects later.
  if (streamed && m_settings.texture_streaming) {
    auto noted = m_demand.find(texture.get());
    if (noted != m_demand.end()) {
      state.demand = noted->second;
      state.lastSeen = m_history.frame;
      state.firstMip = vk::StreamedMip(state);
    } else {
      state.firstMip = vk::FirstSightLevel(state.size, state.mipCount);
    }
  }
  vk::Image image = MakeTexture(*texture, state.firstMip, VK_NULL_HANDLE);
  if (!image.image) return -1;

  const int32_t slot = static_cast<int32_t>(m_textures.size());
  m_textures.push_back(image);
  m_textureOwned.push_back(true);
  m_textureIds[texture.get()] = TextureEntry{slot, texture};
  const uint64_t bytes = BytesFrom(*texture, state.firstMip);
  // Resizing instead of appending fills in zeros for table entries that were added without a byte
  // count, so the two arrays stay in step.
  m_slotBytes.resize(m_textures.size(), 0);
  m_slotBytes[slot] = bytes;
  m_textureBytes += bytes;
  // Entered even with streaming switched off, so that the texture can be reduced if the setting is
  // turned on later.
  if (streamed) m_streams[slot] = state;
  for (int s = 0; s < 2; ++s)
    WriteFrameDescriptor(s, vk::kBindTextures, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, image.view,
                         m_samplers.texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, uint32_t(slot));
  return slot;
}

// Puts another image behind a slot and takes ownership of it, so indices already given to
// materials stay valid. The old image is destroyed through Defer, as earlier frames may still
// sample it. Byte counts and the stream state are left to the caller.
void VkRenderer::Core::SwapTexture(int32_t slot, vk::Image image) {
  if (!m_context || slot < 0 || size_t(slot) >= m_textures.size()) return;
  vk::Context& c = *m_context;
  if (m_textureOwned[slot]) {
    vk::Context* context = &c;
    vk::Image old = m_textures[slot];
    c.Defer([context, old]() mutable { context->DestroyImage(old); });
  }
  m_textures[slot] = image;
  m_textureOwned[slot] = true;

  auto write = [&](int32_t element, VkSampler sampler) {
    for (int s = 0; s < 2; ++s) {
      PerFrame& frame = m_slots[s];
      auto& q = frame.queued;
      // An older write still queued for this element would be applied later and bring back the
      // view of an image already given up.
      q.erase(std::remove_if(q.begin(), q.end(),
                             [&](const vk::QueuedWrite& w) {
                               return w.binding == vk::kBindTextures && w.element == uint32_t(element);
                             }),
              q.end());
      // The current frame's sets and those of a slot not in flight are written directly. The GPU
      // may be reading the other slot's sets, so its write is queued.
      const bool current = s == c.currentFrame;
      if (current || !frame.inFlight) {
        WriteDescriptor(frame.setA, vk::kBindTextures, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                        image.view, sampler, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, uint32_t(element));
        WriteDescriptor(frame.setB, vk::kBindTextures, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                        image.view, sampler, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, uint32_t(element));
      } else {
        q.push_back({vk::kBindTextures, uint32_t(element), VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                     image.view, sampler, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
      }
    }
  };
  write(slot, m_samplers.texture);
  // The twin is a second table entry for the same image with another sampler. Left alone, it would
  // go on naming the old image after its destruction.
  auto twin = m_clamped.find(slot);
  if (twin != m_clamped.end() && size_t(twin->second) < m_textures.size()) {
    m_textures[twin->second] = image;  // the twin shares the image; the original entry owns it
    write(twin->second, m_samplers.pixel);
  }
}

// Keeps the largest demand among the materials sharing a texture: 256 from one and 1024 from
// another leaves 1024. StreamTextures takes these in and clears them, so they must be noted afresh
// each frame.
void VkRenderer::Core::NoteTextureUse(const Material& material, float demand) {
  for (const std::shared_ptr<Texture>* t :
       {&material.base_color_texture, &material.metallic_roughness_texture, &material.normal_texture,
        &material.emissive_texture, &material.occlusion_texture, &material.height_image}) {
    if (!*t) continue;
    float& entry = m_demand[t->get()];
    entry = std::max(entry, demand);
  }
}

// Length in mesh space covered by one unit of uv, from the ratio of summed areas. A 2 x 2 quad
// mapped to the whole 0 to 1 square sums to 8 and 2, giving sqrt(4) = 2; the cross products are
// twice the areas, which cancels. Cached by the mesh's address, so later edits to its vertices
// don't change the answer.
float VkRenderer::Core::UvDensity(const Mesh& mesh) {
  auto cached = m_uvDensity.find(&mesh);
  if (cached != m_uvDensity.end()) return cached->second;
  const size_t indexCount = mesh.indices.empty() ? mesh.vertices.size() : mesh.indices.size();
  const size_t triangles = indexCount / 3;
  // Big meshes are sampled instead of walked: 122,880 indices are 40,960 triangles, and a step of
  // 10 looks at 4096 of them.
  const size_t step = std::max<size_t>(1, indexCount / 12288);
  double world = 0.0, uv = 0.0;
  auto index = [&](size_t i) { return mesh.indices.empty() ? uint32_t(i) : mesh.indices[i]; };
  for (size_t t = 0; t < triangles; t += step) {
    const uint32_t a = index(3 * t), b = index(3 * t + 1), c = index(3 * t + 2);
    if (a >= mesh.vertices.size() || b >= mesh.vertices.size() || c >= mesh.vertices.size()) continue;
    const Vertex &v0 = mesh.vertices[a], &v1 = mesh.vertices[b], &v2 = mesh.vertices[c];
    world += glm::length(glm::cross(glm::dvec3(v1.position - v0.position), glm::dvec3(v2.position - v0.position)));
    const glm::dvec2 e1 = glm::dvec2(v1.uv - v0.uv), e2 = glm::dvec2(v2.uv - v0.uv);
    uv += std::abs(e1.x * e2.y - e1.y * e2.x);
  }
  // Zero stands for no usable density, when the uvs or the triangles have no area; it also avoids
  // dividing by zero.
  const float density = (uv > 1e-12 && world > 0.0) ? float(std::sqrt(world / uv)) : 0.0f;
  m_uvDensity[&mesh] = density;
  return density;
}

// Takes in the noted demands, works out the memory allowed, finds the smallest bias that fits,
// then downgrades by copying on the GPU and upgrades by uploading again from the texture's data.
// It records image copies, so it must be called outside a rendering pass.
void VkRenderer::Core::StreamTextures(VkCommandBuffer cmd) {
  if (!m_context) return;
  vk::Context& c = *m_context;
  const uint64_t frame = m_history.frame;
  for (const auto& [texture, demand] : m_demand) {
    auto entry = m_textureIds.find(texture);
    if (entry == m_textureIds.end()) continue;
    auto state = m_streams.find(entry->second.slot);
    if (state == m_streams.end()) continue;
    state->second.demand = demand;
    state->second.lastSeen = frame;
  }
  m_demand.clear();

  const bool streaming = m_settings.texture_streaming;
  uint64_t allowed = 0;
  bool limited = false;  // a device budget of 0 means no limit
  if (m_settings.texture_budget_mb >= 1) {
    allowed = uint64_t(m_settings.texture_budget_mb) << 20;
    limited = true;
  } else {
    uint64_t budget = 0, usage = 0;
    c.MemoryBudget(budget, usage);
    if (budget > 0) {
      // Other users' memory comes off nine tenths of the device's budget. With a budget of 8000
      // MB, 3000 in use and 1000 of that textures, 7200 - 2000 leaves 5200. Both differences are
      // guarded because unsigned values would wrap below zero.
      const uint64_t others = usage > m_textureBytes ? usage - m_textureBytes : 0;
      const uint64_t room = budget / 10 * 9;
      allowed = room > others ? room - others : 0;
      limited = true;
    }
  }
  m_stats.texture_streaming = streaming;
  m_stats.memory_budget = c.memoryBudget;
  m_stats.texture_budget_mb = streaming && limited ? float(double(allowed) / 1048576.0) : 0.0f;

  struct Entry {
    int32_t slot;
    const Texture* texture;
    vk::StreamState* state;
    int32_t wanted, lowest, parked;
    bool recent;
    int32_t target = 0;
  };
  std::vector<Entry> entries;
  uint64_t listed = 0;
  for (auto& [key, value] : m_textureIds) {
    auto state = m_streams.find(value.slot);
    if (state == m_streams.end()) continue;
    vk::StreamState& s = state->second;
    // Recent means seen within the last 90 frames, so a texture that leaves the view for a moment
    // isn't dropped at once.
    Entry e{value.slot, key, &s, vk::StreamedMip(s), vk::LowestStreamedLevel(s), 0, s.lastSeen + 90 >= frame};
    // Textures out of sight are parked at the first level no longer than 64 a side: 2048 gives
    // level 5. A chain that ends before that size parks at its lowest streamed level, and parked
    // is never coarser than that.
    int32_t parkedAt = e.lowest;
    for (int32_t k = 0; k < s.mipCount; ++k)
      if ((s.size >> k) <= 64) {
        parkedAt = k;
        break;
      }
    e.parked = std::min(e.lowest, parkedAt);
    entries.push_back(e);
    listed += m_slotBytes[value.slot];
  }
  // Bias 0 never coarsens anything: detail already held is kept while memory lasts. Bias 1 takes
  // recent textures to just what they want and parks the rest; each further step drops recent ones
  // a level, down to their lowest. With current 1, wanted 3 and lowest 6, biases 0, 1, 2 and 5
  // give 1, 3, 4 and 6.
  auto levelAt = [](const Entry& e, int b) {
    const int32_t current = e.state->firstMip;
    if (b == 0) return e.recent ? std::min(current, e.wanted) : current;
    return e.recent ? std::min(e.lowest, e.wanted + b - 1) : std::max(current, e.parked);
  };
  int bias = 0;
  if (streaming && limited) {
    bias = 16;
    for (int b = 0; b <= 15; ++b) {
      // Begins with the textures that aren't streamed, whose bytes no bias can lower. If none of
      // the 16 biases tried fits, 16 stands and the total may stay over the limit.
      uint64_t total = m_textureBytes - std::min(listed, m_textureBytes);
      for (const Entry& e : entries) total += BytesFrom(*e.texture, levelAt(e, b));
      if (total <= allowed) {
        bias = b;
        break;
      }
    }
  }

  int downgrades = 0;
  std::vector<Entry*> upgrades;
  for (Entry& e : entries) {
    // With streaming off every target is level 0, so reduced textures climb back to full detail
    // over the coming frames.
    e.target = streaming ? std::clamp(levelAt(e, bias), 0, e.state->mipCount - 1) : 0;
    const int32_t current = e.state->firstMip;
    vk::Image& old = m_textures[e.slot];
    const int32_t difference = e.target - current;
    // The mip test keeps at least one level to copy. Downgrades past the frame's share are left
    // for later frames, since the targets are worked out anew each time.
    if (difference > 0 && downgrades < kDowngradesPerFrame && uint32_t(difference) < old.mipLevels) {
      vk::Image smaller = c.CreateImage(std::max(old.width >> difference, 1u), std::max(old.height >> difference, 1u),
                                        old.format, kTextureUse, old.mipLevels - uint32_t(difference));
      if (!smaller.image) continue;
      constexpr VkPipelineStageFlags2 copy = VK_PIPELINE_STAGE_2_COPY_BIT;
      constexpr VkPipelineStageFlags2 frag = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
      vk::ImageBarrier(cmd, old.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       frag, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, copy, VK_ACCESS_2_TRANSFER_READ_BIT);
      vk::ImageBarrier(cmd, smaller.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, copy, VK_ACCESS_2_TRANSFER_WRITE_BIT);
      std::vector<VkImageCopy> regions;
      for (uint32_t i = 0; i < smaller.mipLevels; ++i) {
        VkImageCopy r{};
        // Old level difference + i becomes new level i: going from level 1 to 3 drops the first
        // two levels, and old level 2 becomes the new level 0.
        r.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, uint32_t(difference) + i, 0, 1};
        r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        r.extent = {std::max(smaller.width >> i, 1u), std::max(smaller.height >> i, 1u), 1};
        regions.push_back(r);
      }
      vkCmdCopyImage(cmd, old.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, smaller.image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(regions.size()), regions.data());
      // Returned to the layout its descriptors were written with, as the other slot's set can
      // still name this image until its queued write is applied.
      vk::ImageBarrier(cmd, old.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                       copy, VK_ACCESS_2_TRANSFER_READ_BIT, frag, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
      vk::ImageBarrier(cmd, smaller.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, copy, VK_ACCESS_2_TRANSFER_WRITE_BIT, frag,
                       VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
      SwapTexture(e.slot, smaller);
      const uint64_t bytes = BytesFrom(*e.texture, e.target);
      m_textureBytes = m_textureBytes - m_slotBytes[e.slot] + bytes;
      m_slotBytes[e.slot] = bytes;
      e.state->firstMip = e.target;
      ++downgrades;
    } else if (difference < 0) {
      upgrades.push_back(&e);
    }
  }
  // Textures with the most levels to regain go first, then those with the greater demand, so the
  // blurriest are mended soonest when the frame's allowance runs out. The pointers hold because
  // entries no longer grows.
  std::stable_sort(upgrades.begin(), upgrades.end(), [](const Entry* a, const Entry* b) {
    const int32_t gainA = a->state->firstMip - a->target, gainB = b->state->firstMip - b->target;
    if (gainA != gainB) return gainA > gainB;
    return a->state->demand > b->state->demand;
  });
  uint64_t made = 0;
  for (Entry* e : upgrades) {
    if (made >= kUpgradeBytesPerFrame) break;
    vk::Image image = MakeTexture(*e->texture, e->target, cmd);
    if (!image.image) continue;  // tried again next frame
    SwapTexture(e->slot, image);
    const uint64_t bytes = BytesFrom(*e->texture, e->target);
    m_textureBytes = m_textureBytes - m_slotBytes[e->slot] + bytes;
    m_slotBytes[e->slot] = bytes;
    e->state->firstMip = e->target;
    made += bytes;
  }
  uint32_t reduced = 0;
  for (const auto& [slot, state] : m_streams) reduced += state.firstMip > 0 ? 1 : 0;
  m_stats.textures_reduced = reduced;
  m_stats.texture_mb = float(double(m_textureBytes) / 1048576.0);
}

}  // namespace qs

// Baked lighting on the GPU: the level's lightmap and probe grid, uploaded when their paths change,
// and the streamed cells' lightmaps and probe grids in layers of two shared arrays with the table of
// which cell uses which layers, and the frame block's cell-grid fields that find them. Both run near the start of a frame, before anything is drawn;
// every image change follows a device-idle wait. Main thread only.
#include <cstring>

#include <stb_image.h>

#include "app/core/Log.h"
#include "render/CellLighting.h"
#include "scene/Texture.h"
#include "scene/WorldSettings.h"
#include "vk/FrameRecords.h"
#include "vk/VkRendererCore.h"

namespace qs {
namespace {
// Vulkan demands the transfer bit for any image that is a copy's destination, and the sampled bit
// for shaders to read it.
constexpr VkImageUsageFlags kUse = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
// Four 16-bit floats, 8 bytes a texel. Vulkan guarantees linear filtering for this format but not
// for its 32-bit counterpart, hence the conversion to halves before each upload.
constexpr VkFormat kHalf4 = VK_FORMAT_R16G16B16A16_SFLOAT;
}  // namespace

// Points both frame slots at the level's images, or at m_lightmap and m_probeGrid when the level
// has none. It has to follow every replacement, because destroying an image leaves its old view
// invalid in the descriptors.
void VkRenderer::Core::BindBakedImages() {
  const VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  const VkDescriptorType sampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  for (int s = 0; s < 2; ++s) {
    WriteFrameDescriptor(s, vk::kBindLightmap, sampled, VK_NULL_HANDLE,
                         m_levelLightmap.view ? m_levelLightmap.view : m_lightmap.view, m_samplers.linearClamp, read);
    WriteFrameDescriptor(s, vk::kBindProbes, sampled, VK_NULL_HANDLE,
                         m_levelProbes.view ? m_levelProbes.view : m_probeGrid.view, m_samplers.linearClamp, read);
  }
}

// Compares the world's two paths with the last ones seen and works only on a difference. Each path
// is stored before its file is loaded, so a file that fails is tried once and not again every
// frame. An empty path just drops the image.
void VkRenderer::Core::UpdateBakedLighting(const WorldSettings& world) {
  if (!m_context || !m_context->device) return;
  vk::Context& c = *m_context;
  const bool lightmapChanged = world.lightmap != m_lightmapPath;
  const bool probesChanged = world.light_probes != m_probePath;
  if (!lightmapChanged && !probesChanged) return;
  // Frames in flight may still read the old images, which are destroyed right below. One wait
  // covers both the lightmap and the probes.
  vkDeviceWaitIdle(c.device);
  m_bakedCounts.waits += 1;
  if (lightmapChanged) {
    m_lightmapPath = world.lightmap;
    c.DestroyImage(m_levelLightmap);
    if (!m_lightmapPath.empty()) {
      int width = 0, height = 0, channels = 0;
      float* pixels = LoadOutsideImageFloat(m_lightmapPath, &width, &height, &channels, 4);
      if (pixels && width > 0 && height > 0) {
        // Widened to size_t before multiplying so large images can't overflow int. A 1024 x 512
        // lightmap gives 2,097,152 floats, uploaded as 4,194,304 bytes of halves.
        const size_t count = size_t(width) * size_t(height) * 4;
        // Overwrites the fourth channel of each texel (elements 3, 7, 11 and so on) with 1,
        // whatever the file held.
        for (size_t i = 3; i < count; i += 4) pixels[i] = 1.0f;
        const std::vector<uint16_t> halves = FloatsToHalves(pixels, count);
        m_levelLightmap = c.CreateImage(uint32_t(width), uint32_t(height), kHalf4, kUse);
        if (m_levelLightmap.image) {
          c.UploadImage(m_levelLightmap, {halves.data()}, {halves.size() * 2}, false);
          m_bakedCounts.lightmapLoads += 1;
          Log("info ", "Baked lighting: %s (%dx%d)", m_lightmapPath.c_str(), width, height);
        }
      } else {
        Log("warn ", "Could not load lightmap %s", m_lightmapPath.c_str());
      }
      // Placed after both branches so that pixels returned with a zero size are released too.
      if (pixels) stbi_image_free(pixels);
    }
  }
  if (probesChanged) {
    m_probePath = world.light_probes;
    c.DestroyImage(m_levelProbes);
    m_levelProbeGrid = vk::ProbeGridData{};
    if (!m_probePath.empty() && vk::LoadLevelProbes(m_probePath, m_levelProbeGrid) && m_levelProbeGrid.Loaded()) {
      const vk::ProbeGridData& g = m_levelProbeGrid;
      const std::vector<uint16_t> halves = FloatsToHalves(g.texels.data(), g.texels.size());
      // Each probe takes nine texels along x, and nz becomes the depth of the 3D image: a 10 x 4 x
      // 6 grid makes a 90 x 4 x 6 image.
      m_levelProbes = c.CreateImage(uint32_t(g.nx * 9), uint32_t(g.ny), kHalf4, kUse, 1, uint32_t(g.nz),
                                    VK_IMAGE_VIEW_TYPE_3D);
      if (m_levelProbes.image) {
        c.UploadImage(m_levelProbes, {halves.data()}, {halves.size() * 2}, false);
        m_bakedCounts.probeLoads += 1;
        Log("info ", "Light probes: %s (%dx%dx%d, %.2f m)", m_probePath.c_str(), g.nx, g.ny, g.nz, g.spacing);
      } else {
        // Without an image the CPU grid is dropped as well, so LevelProbes() never describes a
        // grid the GPU lacks.
        m_levelProbeGrid = vk::ProbeGridData{};
      }
    }
  }
  BindBakedImages();
}

void VkRenderer::Core::UpdateCellLighting() {
  if (!m_cellLighting) return;
  vk::CellLightingView view = vk::ViewCellLighting(*m_cellLighting, m_cellGeneration);
  UpdateCellLighting(view);
}

// Plans the upload, waits, recreates or creates the images, fills the planned layers, then the
// table and the bindings. The view is consumed: its dirty list is emptied, and so are the
// lightmaps that get uploaded.
void VkRenderer::Core::UpdateCellLighting(vk::CellLightingView& view) {
  if (!m_context || !m_context->device) return;
  vk::Context& c = *m_context;
  // the frame block places each cell's grid from these alone
  m_cellGrid = view.cellsWithLighting > 0 ? view.grid : glm::ivec4(0);
  // Stored ahead of the early return, so a changed grid reaches FillCellLighting even when nothing
  // needs uploading.
  m_cellShape = {view.cellSize, view.probeSpacing, view.bottom};
  const vk::CellUploadPlan plan =
      vk::PlanCellUpload(view, m_cellGeneration, m_cellLightmapArray.image != VK_NULL_HANDLE,
                         m_cellProbeArray.image != VK_NULL_HANDLE);
  view.dirty.clear();
  if (!plan.work) return;
  vkDeviceWaitIdle(c.device);
  m_bakedCounts.waits += 1;
  // At least one layer, since Vulkan doesn't allow an image with none.
  const uint32_t slots = uint32_t(std::max<size_t>(view.slots.size(), 1));
  // An image's size and layer count are fixed at creation. Destroying all three here makes the
  // emptiness tests below build them anew.
  if (plan.recreate) {
    m_cellGeneration = view.generation;
    c.DestroyImage(m_cellLightmapArray);
    c.DestroyImage(m_cellProbeArray);
    c.DestroyImage(m_cellSlotTable);
  }
  const int a = view.atlasSize;
  if (!m_cellLightmapArray.image && a > 0) {
    m_cellLightmapArray = c.CreateImage(uint32_t(a), uint32_t(a), kHalf4, kUse, 1, slots, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    // A new image's contents are undefined, so layers whose cells haven't been uploaded need
    // clearing before a shader can sample them.
    if (m_cellLightmapArray.image) c.ClearLayers(m_cellLightmapArray);
  }
  const glm::ivec3 n = view.probeCounts;
  if (!m_cellProbeArray.image && n.x > 0 && n.y > 0 && n.z > 0) {
    // Vulkan has no arrays of 3D images, so each layer unrolls its grid into rows: 8 x 4 x 8
    // probes become 72 x 32 texels.
    m_cellProbeArray = c.CreateImage(uint32_t(n.x * 9), uint32_t(n.y * n.z), kHalf4, kUse, 1, slots,
                                     VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    if (m_cellProbeArray.image) c.ClearLayers(m_cellProbeArray);
  }
  m_cellProbeCounts = n;
  const glm::ivec2 across = {std::max(view.grid.z, 1), std::max(view.grid.w, 1)};
  if (!m_cellSlotTable.image && view.grid.z > 0 && view.grid.w > 0)
    m_cellSlotTable = c.CreateImage(uint32_t(across.x), uint32_t(across.y), VK_FORMAT_R32G32_SFLOAT, kUse);
  m_bakedCounts.lastCellSlots.clear();
  // The same number s indexes view.slots and the layer in both arrays, so a slot's position must
  // match its layer.
  for (int32_t s : plan.slots) {
    vk::CellSlotView& slot = view.slots[size_t(s)];
    if (slot.cell < 0) continue;
    bool uploaded = false;
    // The size test keeps the conversion from reading past a short buffer. An atlas 256 texels
    // wide needs 262,144 floats.
    if (m_cellLightmapArray.image && slot.lightmap && slot.lightmap->size() >= size_t(a) * a * 4) {
      const std::vector<uint16_t> halves = FloatsToHalves(slot.lightmap->data(), size_t(a) * a * 4);
      c.UploadLayer(m_cellLightmapArray, uint32_t(s), halves.data(), halves.size() * 2);
      // Gives up the CPU copy once it is uploaded; the probe texels are kept. Until the lightmap
      // is filled again, the size test above skips it and leaves the layer as it is.
      slot.lightmap->clear();
      slot.lightmap->shrink_to_fit();
      uploaded = true;
    }
    const size_t probeFloats = size_t(n.x) * 9 * n.y * n.z * 4;
    if (m_cellProbeArray.image && slot.probeTexels && slot.probeTexels->size() >= probeFloats) {
      const std::vector<uint16_t> halves = FloatsToHalves(slot.probeTexels->data(), probeFloats);
      c.UploadLayer(m_cellProbeArray, uint32_t(s), halves.data(), halves.size() * 2);
      uploaded = true;
    }
    if (uploaded) {
      m_bakedCounts.cellUploads += 1;
      m_bakedCounts.lastCellSlots.push_back(s);
    }
  }
  // Two 32-bit floats per cell, sent whole and without conversion to halves: a 4 x 3 grid needs 24
  // floats, or 96 bytes.
  if (m_cellSlotTable.image && view.slotTable.size() >= size_t(across.x) * across.y * 2)
    c.UploadImage(m_cellSlotTable, {view.slotTable.data()}, {uint64_t(across.x) * across.y * 8}, false);
  const VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  const VkDescriptorType sampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  for (int s = 0; s < 2; ++s) {
    WriteFrameDescriptor(s, vk::kBindCellLightmaps, sampled, VK_NULL_HANDLE,
                         m_cellLightmapArray.view ? m_cellLightmapArray.view : m_cellLightmaps.view,
                         m_samplers.linearClamp, read);
    WriteFrameDescriptor(s, vk::kBindCellProbes, sampled, VK_NULL_HANDLE,
                         m_cellProbeArray.view ? m_cellProbeArray.view : m_cellProbes.view, m_samplers.linearClamp,
                         read);
    // Nearest sampling matters here: table entries identify layers, and blending two neighbours
    // would name a layer belonging to neither cell.
    WriteFrameDescriptor(s, vk::kBindCellSlots, sampled, VK_NULL_HANDLE,
                         m_cellSlotTable.view ? m_cellSlotTable.view : m_cellSlots.view, m_samplers.nearestClamp, read);
  }
}

// Uses what the last UpdateCellLighting stored, so that call must come first in the frame. Zeroing
// the three fields up front means the early return leaves cell lighting off.
void VkRenderer::Core::FillCellLighting(vk::GpuFrameBlock& fb) const {
  fb.cellGrid = fb.cellProbe = fb.cellProbeDims = glm::vec4(0.0f);
  if (m_cellGrid.z <= 0 || m_cellGrid.w <= 0 || !m_cellSlotTable.image) return;
  fb.cellGrid = glm::vec4(m_cellGrid);
  const bool probes = m_cellProbeArray.image && m_settings.light_probes;
  // The fourth component is a switch: 1 when the probe array exists and the setting is on, else 0.
  // cellProbeDims carries the same kind of switch for the lightmap array, which no setting affects
  // here.
  fb.cellProbe = glm::vec4(m_cellShape, probes ? 1.0f : 0.0f);
  fb.cellProbeDims = glm::vec4(glm::vec3(m_cellProbeCounts), m_cellLightmapArray.image ? 1.0f : 0.0f);
}

}  // namespace qs

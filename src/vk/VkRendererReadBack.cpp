// The services the application calls: the pixel and eye read-backs, the sky's light in a
// direction, the hooks the OpenGL renderer object lends its readers, and the texture table's
// pixel-sampler twins.
#include "vk/VkRendererCore.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/gtc/packing.hpp>

#include "vk/FrameRecords.h"

namespace qs {
namespace {

uint32_t TexelIndex(float at, uint32_t size) {
  float scaled = std::isfinite(at) ? at * static_cast<float>(size) : 0.0f;
  // Clamped as a float first, since casting a float that the integer can't hold is undefined.
  int64_t index = static_cast<int64_t>(std::clamp(scaled, -1.0f, static_cast<float>(size)));
  return static_cast<uint32_t>(std::clamp<int64_t>(index, 0, static_cast<int64_t>(size) - 1));
}

float Half(const uint8_t* bytes) {
  uint16_t bits = 0;
  std::memcpy(&bits, bytes, 2);
  return glm::unpackHalf1x16(bits);
}

}  // namespace

// Gives the third and fourth half floats of the motion texel, a zero and the depth. On failure it
// returns false and leaves out untouched. It stalls until the device is idle, so it is too slow to
// call freely.
bool VkRenderer::Core::ReadBackPixel(float x, float y, float out[4]) {
  const ReadBackCopy& copy = m_lastReadBack;
  if (!m_context || !copy.valid || copy.width == 0 || copy.height == 0) return false;
  vk::Buffer& buffer = m_readBack[copy.buffer & 1];
  const uint64_t texels = uint64_t(copy.width) * copy.height;
  // Eight bytes of motion a texel, then the depth: 1920 x 1080 needs 16588800 + 8294400 bytes, or
  // 16588800 + 4147200 with 16-bit depth. A copy larger than the buffer is refused here, before
  // any pointer is formed.
  const uint64_t need = texels * 8 + texels * (copy.depth16 ? 2 : 4);
  if (!buffer.mapped || need > buffer.size) return false;
  // The wait lets the copy finish; the invalidation then makes the device's writes visible to the
  // CPU where the memory isn't coherent. Reading before either could return stale bytes.
  vkDeviceWaitIdle(m_context->device);
  vmaInvalidateAllocation(m_context->allocator, buffer.allocation, 0, VK_WHOLE_SIZE);
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer.mapped);
  const uint64_t texel = uint64_t(TexelIndex(y, copy.height)) * copy.width + TexelIndex(x, copy.width);
  const uint8_t* motion = bytes + texel * 8;
  out[0] = Half(motion + 4);
  out[1] = Half(motion + 6);
  out[2] = 0.0f;
  const uint8_t* depth = bytes + texels * 8;
  if (copy.depth16) {
    uint16_t value = 0;
    std::memcpy(&value, depth + texel * 2, 2);
    out[3] = static_cast<float>(value) / 65535.0f;
  } else {
    std::memcpy(&out[3], depth + texel * 4, 4);
  }
  return true;
}

// Unlike ReadBackPixel, this takes the first three half floats of the motion texel, and the depth
// is always a 32-bit float. It needs a pending warp and an eye of 0 or 1.
bool VkRenderer::Core::ReadBackEyePixel(int eye, float x, float y, float out[4]) {
  const WarpState& w = m_warp;
  if (!m_context || !w.pending || !w.readBack.mapped || eye < 0 || eye > 1) return false;
  const uint32_t width = w.motion.width, height = w.motion.height;
  vkDeviceWaitIdle(m_context->device);
  vmaInvalidateAllocation(m_context->allocator, w.readBack.allocation, 0, VK_WHOLE_SIZE);
  const uint8_t* bytes = static_cast<const uint8_t*>(w.readBack.mapped);
  // each eye's motion texels (four half floats), then from 16 bytes a texel on each eye's depth
  const uint64_t texels = uint64_t(width) * height;
  const uint64_t texel = uint64_t(TexelIndex(y, height)) * width + TexelIndex(x, width);
  const uint8_t* motion = bytes + texels * 8 * uint64_t(eye) + texel * 8;
  out[0] = Half(motion);
  out[1] = Half(motion + 2);
  out[2] = Half(motion + 4);
  // Both eyes' motion takes 2 x 8 = 16 bytes a texel, so eye 0's depth starts at texels * 16 and
  // eye 1's at texels * 20.
  std::memcpy(&out[3], bytes + texels * 4 * (uint64_t(eye) + 4) + texel * 4, 4);
  return true;
}

glm::vec3 VkRenderer::Core::SkyIrradiance(const glm::vec3& direction) const {
  const float length = glm::length(direction);
  // Written as a negation so that a NaN length also returns black, like the zero vector.
  if (!(length > 0.0f)) return glm::vec3(0.0f);
  const glm::vec3 n = direction / length;
  // The nine real spherical harmonics of bands 0 to 2; m_skySh must hold its coefficients in this
  // same order. Straight up (y = 1) leaves only terms 0, 1, 6 and 8 non-zero.
  const float basis[9] = {0.282095f,
                          0.488603f * n.y,
                          0.488603f * n.z,
                          0.488603f * n.x,
                          1.092548f * n.x * n.y,
                          1.092548f * n.y * n.z,
                          0.315392f * (3.0f * n.z * n.z - 1.0f),
                          1.092548f * n.x * n.z,
                          0.546274f * (n.x * n.x - n.y * n.y)};
  glm::vec3 sum(0.0f);
  for (int k = 0; k < 9; ++k) sum += m_skySh[k] * basis[k];
  // A series cut off at band 2 can dip below zero, and negative light is raised to black.
  return glm::max(sum, glm::vec3(0.0f)) * m_skyStrength;
}

// The hooks hold pointers to members and lambdas that capture this, so they must not be used after
// the core is destroyed.
VulkanHooks VkRenderer::Core::Hooks() const {
  VulkanHooks hooks;
  hooks.stats = &m_stats;
  hooks.gpu_times = &m_gpuTimes;
  hooks.recent_passes = &m_recentPasses;
  hooks.frame_serial = &m_frameSerial;
  hooks.probe_grid = &m_levelProbeGrid.grid;
  hooks.exposure = [this] { return CurrentExposure(); };
  hooks.sky_irradiance = [this](const glm::vec3& direction) { return SkyIrradiance(direction); };
  return hooks;
}

void VkRenderer::Core::TakeGpuTimes(uint64_t serial) {
  const vk::GpuTimes& times = m_context->gpuTimes;
  m_gpuTimes.clear();
  for (const vk::GpuTime& time : times.named) m_gpuTimes.emplace_back(time.name, time.ms);
  m_frameSerial = serial;
  // The named times and the serial above are refreshed on every call, but a frame joins the recent
  // passes once: with serial 41 kept last, 41 is skipped and 42 is added. Serial 0 adds nothing.
  if (times.lastSerial == 0 || (!m_recentPasses.empty() && m_recentPasses.back().serial >= times.lastSerial)) return;
  FramePassTimes frame{times.lastSerial, {}};
  for (const vk::GpuTime& time : times.lastFrame) frame.passes.emplace_back(time.name, time.ms);
  KeepRecentPasses(m_recentPasses, std::move(frame));
}

// Finds or makes a second table entry that shows the same image through the pixel sampler. With
// 300 entries, position 12 gets twin 300, and later calls return 300 from the map. Negative
// positions pass through, and when no twin can be made the original position comes back, uncached,
// so a later call tries again.
int32_t VkRenderer::Core::ClampedIndex(int32_t position) {
  if (position < 0) return position;
  auto known = m_clamped.find(position);
  if (known != m_clamped.end()) return known->second;
  if (!m_context || m_textures.size() >= vk::kMaxTextures || static_cast<size_t>(position) >= m_textures.size())
    return position;
  const int32_t twin = static_cast<int32_t>(m_textures.size());
  // A copy, not a reference: push_back may move the table's storage, and the loop below still
  // reads the view.
  vk::Image shared = m_textures[position];
  m_textures.push_back(shared);
  m_textureOwned.push_back(false);  // the original entry owns the image
  m_slotBytes.resize(m_textures.size(), 0);
  // Both frame slots have their own descriptors, so the twin is written to each. An image without
  // a view skips the writes but still gets its entry.
  for (int slot = 0; slot < 2 && shared.view; ++slot) {
    WriteFrameDescriptor(slot, vk::kBindTextures, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                         shared.view, m_samplers.pixel, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         static_cast<uint32_t>(twin));
  }
  m_clamped[position] = twin;
  return twin;
}

}  // namespace qs

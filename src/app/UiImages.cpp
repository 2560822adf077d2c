// The UI image cache: files read and decoded once, then an OpenGL texture or a Vulkan image with
// its own descriptor set.
#include "app/UiImages.h"
#include "app/core/Files.h"

#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "app/core/Log.h"
#include "scene/Texture.h"
#include "vk/Context.h"

namespace qs {

// Holds one Record per path asked for, plus the Vulkan objects that all records share. A null
// `vulkan` is what selects OpenGL in Fill and Load.
struct UiImages::Impl {
  struct Record {
    std::shared_ptr<Texture> texture;  // OpenGL
    vk::Image image;                   // Vulkan
    VkDescriptorSet set = VK_NULL_HANDLE;
    // The set's handle as an integer. It stays 0 with OpenGL, where Load returns the texture's own
    // name instead.
    uint64_t ui_id = 0;
    int32_t width = 0;  // 0 while the image could not be read
    int32_t height = 0;
  };

  std::map<std::string, Record> cache;
  vk::Context* vulkan = nullptr;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;  // one for all UI images, made on first use
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;

  // Reads, decodes and uploads one image. On failure the record's size stays 0, which Load takes
  // as the mark of an unreadable image.
  void Fill(Record& record, const std::string& path);
  bool MakeVulkanImage(Record& record, const std::vector<uint8_t>& pixels, int32_t width, int32_t height);
  bool MakeSamplerAndLayout();
};

namespace {

// Fill takes an empty result as a file it can't read, so a file of no bytes ends the same way.
std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  ReadOutsideFile(path, kImageFileLimit, bytes);
  return bytes;
}

}  // namespace

UiImages::UiImages() : m_impl(std::make_unique<Impl>()) {}

// Release looks at the context's device even when it has run before, so a context given to
// UseVulkan must outlive this object.
UiImages::~UiImages() { Release(); }

// Only stores the two; nothing is created until the first Load. A record already filled through
// OpenGL has no ui_id, so Load would return 0 for it after this call.
void UiImages::UseVulkan(vk::Context& context, VkDescriptorPool pool) {
  m_impl->vulkan = &context;
  m_impl->pool = pool;
}

size_t UiImages::Count() const { return m_impl->cache.size(); }

uint64_t UiImages::Load(const std::string& path, int32_t size[2]) {
  auto it = m_impl->cache.find(path);
  if (it == m_impl->cache.end()) {
    // The record goes in before it is filled, so a path that fails stays in the cache and is
    // neither read nor logged again until Release.
    it = m_impl->cache.emplace(path, Impl::Record{}).first;
    m_impl->Fill(it->second, path);
  }
  const Impl::Record& record = it->second;
  size[0] = record.width;
  size[1] = record.height;
  if (record.width == 0) return 0;
  return m_impl->vulkan ? record.ui_id : (record.texture ? record.texture->gl_name : 0);
}

void UiImages::Impl::Fill(Record& record, const std::string& path) {
  const std::vector<uint8_t> bytes = ReadWholeFile(path);
  std::vector<uint8_t> pixels;
  int32_t width = 0, height = 0;
  if (bytes.empty() || !DecodeImageRgba8(bytes.data(), bytes.size(), pixels, width, height)) {
    Log("warn ", "ui.image: can't read %s", path.c_str());
    return;
  }
  if (vulkan) {
    if (!MakeVulkanImage(record, pixels, width, height)) return;  // the context has logged why
  } else {
    record.texture = Texture::FromRgba8(pixels.data(), width, height, false);
    if (!record.texture) return;
  }
  // Set last, as the sign of success: each return above leaves the width at 0.
  record.width = width;
  record.height = height;
}

// Makes each object only while its handle is null, so after a failure the next new image tries
// again for just what is lacking.
bool UiImages::Impl::MakeSamplerAndLayout() {
  if (!sampler) {
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = VK_FILTER_LINEAR;
    info.minFilter = VK_FILTER_LINEAR;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    // Clamping keeps linear filtering at an image's border from mixing in the opposite edge.
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // The value of VK_LOD_CLAMP_NONE: no mip level is cut off.
    info.maxLod = 1000.0f;
    info.maxAnisotropy = 1.0f;
    if (!vk::CheckResult(vkCreateSampler(vulkan->device, &info, nullptr, &sampler), "vkCreateSampler")) return false;
  }
  if (!layout) {
    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = 1;
    info.pBindings = &binding;
    if (!vk::CheckResult(vkCreateDescriptorSetLayout(vulkan->device, &info, nullptr, &layout),
                         "vkCreateDescriptorSetLayout"))
      return false;
  }
  return true;
}

// The layout must exist before a set can be allocated and the sampler before the set is written,
// so both are made first.
bool UiImages::Impl::MakeVulkanImage(Record& record, const std::vector<uint8_t>& pixels, int32_t width,
                                     int32_t height) {
  if (!MakeSamplerAndLayout()) return false;
  // UNORM hands the stored bytes to the shader without an sRGB conversion. The usage flags cover
  // the upload below and the sampling later.
  record.image = vulkan->CreateImage(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                     VK_FORMAT_R8G8B8A8_UNORM,
                                     VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  if (!record.image.image) return false;
  vulkan->UploadImage(record.image, {pixels.data()}, {pixels.size()}, false);

  VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocate.descriptorPool = pool;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &layout;
  if (!vk::CheckResult(vkAllocateDescriptorSets(vulkan->device, &allocate, &record.set), "vkAllocateDescriptorSets")) {
    // The failed record stays in the cache, so its set is nulled to keep Release from freeing it,
    // and the image is given back at once.
    record.set = VK_NULL_HANDLE;
    vulkan->DestroyImage(record.image);
    return false;
  }
  // The layout named here is the one the image must be in whenever it is drawn.
  VkDescriptorImageInfo image{sampler, record.image.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = record.set;
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &image;
  vkUpdateDescriptorSets(vulkan->device, 1, &write, 0, nullptr);
  record.ui_id = reinterpret_cast<uint64_t>(record.set);
  return true;
}

// Sets and images go first, then the sampler and layout they were made with. A second call finds
// an empty cache and null handles and does nothing.
void UiImages::Release() {
  Impl& s = *m_impl;
  for (auto& [path, record] : s.cache) {
    if (s.vulkan && s.vulkan->device) {
      if (record.set) vkFreeDescriptorSets(s.vulkan->device, s.pool, 1, &record.set);
      if (record.image.image) s.vulkan->DestroyImage(record.image);
    }
    record.texture.reset();
  }
  s.cache.clear();
  if (s.vulkan && s.vulkan->device) {
    if (s.sampler) vkDestroySampler(s.vulkan->device, s.sampler, nullptr);
    if (s.layout) vkDestroyDescriptorSetLayout(s.vulkan->device, s.layout, nullptr);
  }
  // Nulled so that nothing is destroyed twice and a later Load makes them anew.
  s.sampler = VK_NULL_HANDLE;
  s.layout = VK_NULL_HANDLE;
}

}  // namespace qs

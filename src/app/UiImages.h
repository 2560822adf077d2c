// The images scripts draw in the immediate-mode UI (`ui.image`): each path is read once per run
// and kept until shut-down, as a UI texture id Dear ImGui takes as its ImTextureID. With OpenGL
// the id is the texture's OpenGL name; with Vulkan it is a descriptor set of our own (binding 0,
// one combined image sampler for the fragment stage) from the UI's descriptor pool, since the
// UI's Vulkan back end (1.86) has no call that adds a texture. That back end binds only its font
// set when it draws, so whoever draws such an image binds the set itself (a draw-list callback).
//
//   qs::UiImages images;                       // OpenGL
//   images.UseVulkan(context, uiDescriptorPool);  // or Vulkan, before the first Load
//   int size[2];
//   uint64_t id = images.Load("hud/compass.png", size);   // 0 when it can't be read
//   images.Release();                          // at shut-down, the device idle
//
// Main thread only (the OpenGL context and the Vulkan uploads live there).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

typedef struct VkDescriptorPool_T* VkDescriptorPool;

namespace qs {

namespace vk {
class Context;
}  // namespace vk

class UiImages {
 public:
  UiImages();
  // Releases what is still held.
  ~UiImages();
  UiImages(const UiImages&) = delete;
  UiImages& operator=(const UiImages&) = delete;

  // Makes later images Vulkan images with descriptor sets from the pool (which must allow freeing
  // single sets); without this call images are OpenGL textures.
  void UseVulkan(vk::Context& context, VkDescriptorPool pool);
  // The UI texture id of the image file at `path` (as given: two spellings are two images) and its
  // size; 0 and (0, 0) when it can't be read, after "ui.image: can't read %s" the first time only.
  uint64_t Load(const std::string& path, int32_t size[2]);
  // Frees every image, descriptor set and the sampler; the cache is empty afterwards. With Vulkan
  // the caller makes sure the device is idle.
  void Release();
  // Images in the cache, readable or not.
  size_t Count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qs

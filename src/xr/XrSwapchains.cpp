// The images the layer draws into: the colour format choice, the eye swapchains (one two-layer
// image with Vulkan, one per eye with OpenGL), the menu panel's and SpaceWarp's swapchains (which
// never fail the session), their views or framebuffers, all made once per session.
#include "xr/XrImpl.h"

#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "xr/XrChoices.h"

namespace qs {
namespace {
// The menu panel has a fixed size in pixels, which the eye scale does not affect.
constexpr int32_t kPanelWidth = 1280, kPanelHeight = 720;

// Asks for the count first and then for the list. A failure of either call gives an empty list,
// the same as a runtime that offers nothing.
std::vector<int64_t> OfferedFormats(XrSession session) {
  uint32_t count = 0;
  if (XR_FAILED(xrEnumerateSwapchainFormats(session, 0, &count, nullptr))) return {};
  std::vector<int64_t> formats(count);
  if (count > 0 && XR_FAILED(xrEnumerateSwapchainFormats(session, count, &count, formats.data()))) return {};
  formats.resize(count);
  return formats;
}

// Covers mip level 0 and `layers` array layers from baseLayer on. A failure gives a null handle,
// which the callers must test; the caller owns the view.
VkImageView MakeView(VkDevice device, VkImage image, VkImageViewType type, int format, VkImageAspectFlags aspect,
                     uint32_t baseLayer, uint32_t layers) {
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = image;
  info.viewType = type;
  info.format = static_cast<VkFormat>(format);
  info.subresourceRange = {aspect, 0, 1, baseLayer, layers};
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(device, &info, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
  return view;
}

// The size is recorded only on success, and the handle is null after a failure, so
// DestroySwapchain can take the chain either way.
XrResult CreateChain(XrSession session, const XrSwapchainCreateInfo& info, Xr::Swapchain& chain) {
  XrResult result = xrCreateSwapchain(session, &info, &chain.swapchain);
  if (XR_FAILED(result)) chain.swapchain = XR_NULL_HANDLE;
  else {
    chain.width = static_cast<int32_t>(info.width);
    chain.height = static_cast<int32_t>(info.height);
  }
  return result;
}

template <typename Image>
bool ReadImages(XrSwapchain swapchain, std::vector<Image>& images, XrStructureType type) {
  uint32_t count = 0;
  if (XR_FAILED(xrEnumerateSwapchainImages(swapchain, 0, &count, nullptr))) return false;
  // Each element must carry its structure type before the runtime fills it in, and `type` must
  // match Image, since the cast below hides the real type from the compiler.
  images.assign(count, Image{type});
  if (XR_FAILED(xrEnumerateSwapchainImages(swapchain, count, &count,
                                           reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data()))))
    return false;
  images.resize(count);
  return true;
}
}  // namespace

// Makes the eye chains first, then the panel, then SpaceWarp's. Only the eyes, with the view and
// format queries before them, can make this return false. What was made by then stays for Destroy
// to free.
bool Xr::Impl::CreateSwapchains() {
  uint32_t count = 0;
  XrResult result = xrEnumerateViewConfigurationViews(instance, system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0,
                                                      &count, nullptr);
  if (XR_SUCCEEDED(result)) {
    views.assign(count, XrViewConfigurationView{XR_TYPE_VIEW_CONFIGURATION_VIEW});
    result = xrEnumerateViewConfigurationViews(instance, system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, count,
                                               &count, views.data());
    views.resize(count);
  }
  if (!CheckResult(result, "view configuration")) return false;
  // The code indexes views 0 and 1, one for each eye.
  if (views.size() < 2) return false;

  const std::vector<int64_t> offered = OfferedFormats(session);
  // Given the graphics mode, the engine's own format and the runtime's list. A format of 0 means
  // that nothing fits, and `srgb` steers the extra views and usage flags below.
  const xr::ColourChoice colour = xr::ChooseColourFormat(vulkan_mode, colour_format, offered);
  if (colour.format == 0) {
    Log("warn ", "VR: the headset offers no colour format the engine can draw (no RGBA8)");
    return false;
  }

  // With Vulkan, eyes[0] holds both eyes as two layers and eyes[1] stays empty, so both eyes get
  // the size of view 0. With OpenGL each eye has a chain and a size of its own.
  const int eyeChains = vulkan_mode ? 1 : 2;
  for (int i = 0; i < eyeChains; ++i) {
    XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    info.width = static_cast<uint32_t>(
        xr::EyeExtent(views[i].recommendedImageRectWidth, views[i].maxImageRectWidth, eye_scale));
    info.height = static_cast<uint32_t>(
        xr::EyeExtent(views[i].recommendedImageRectHeight, views[i].maxImageRectHeight, eye_scale));
    info.format = colour.format;
    info.sampleCount = info.faceCount = info.mipCount = 1;
    info.arraySize = vulkan_mode ? 2 : 1;
    info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT;
    if (vulkan_mode) info.usageFlags |= XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
    // An sRGB image is also viewed in the engine's colour_format. Vulkan allows a view whose
    // format differs from the image's only if the image was created as mutable.
    if (vulkan_mode && colour.srgb) info.usageFlags |= XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT;
    Swapchain& chain = eyes[i];
    // The layer count and the formats must be set before MakeImageViews, which reads them to
    // decide which views to make.
    chain.layers = vulkan_mode ? 2 : 1;
    chain.srgb_format = vulkan_mode && colour.srgb ? static_cast<int>(colour.format) : 0;
    chain.format = static_cast<int>(colour.format);
    if (!CheckResult(CreateChain(session, info, chain), "xrCreateSwapchain")) return false;
    if (!MakeImageViews(chain)) return false;
  }

  XrSwapchainCreateInfo panelInfo{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  panelInfo.width = kPanelWidth;
  panelInfo.height = kPanelHeight;
  panelInfo.format = colour.format;
  panelInfo.sampleCount = panelInfo.faceCount = panelInfo.mipCount = panelInfo.arraySize = 1;
  panelInfo.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
  if (vulkan_mode && colour.srgb) panelInfo.usageFlags |= XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT;
  panel.layers = 1;
  panel.format = static_cast<int>(colour.format);
  // From here on a failure only costs a feature. A panel chain without its views is destroyed,
  // which leaves it empty.
  if (CheckResult(CreateChain(session, panelInfo, panel), "xrCreateSwapchain (the menu panel)")) {
    if (!MakeImageViews(panel)) DestroySwapchain(panel);
  } else {
    panel = Swapchain{};
  }

  // The motion size is above zero only if the runtime described SpaceWarp for this headset in
  // CreateInstance.
  if (vulkan_mode && space_warp && motion_width > 0 && motion_height > 0) {
    const int64_t depthFormat = xr::ChooseDepthFormat(offered);
    const bool motionOffered =
        std::find(offered.begin(), offered.end(), int64_t{VK_FORMAT_R16G16B16A16_SFLOAT}) != offered.end();
    if (depthFormat == 0 || !motionOffered) {
      Log("warn ", "VR: SpaceWarp is off (the runtime offers no RGBA16F or depth swapchain)");
    } else if (!CreateWarpSwapchain(motion, VK_FORMAT_R16G16B16A16_SFLOAT, XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT,
                                    VK_IMAGE_ASPECT_COLOR_BIT) ||
               !CreateWarpSwapchain(depth, depthFormat, XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                    VK_IMAGE_ASPECT_DEPTH_BIT)) {
      Log("warn ", "VR: SpaceWarp is off (its swapchains couldn't be made)");
      // The motion chain may be complete when the depth chain fails, and one is no use without the
      // other, so both go. Destroying an empty chain does nothing.
      DestroySwapchain(motion);
      DestroySwapchain(depth);
    } else {
      Log("info ", "VR: SpaceWarp available (motion vectors and depth %u x %u per eye)", motion_width, motion_height);
    }
  }

  Log("info ", "VR: %d x %d per eye (%s%s; the runtime recommends %u x %u, scale %.2f)", eyes[0].width,
      eyes[0].height, vulkan_mode ? "Vulkan, " : "", colour.srgb ? "sRGB" : "RGBA8",
      views[0].recommendedImageRectWidth, views[0].recommendedImageRectHeight, eye_scale);
  return true;
}

// Makes one two-layer chain of the motion size, with a layer per eye. On failure it leaves the
// chain partly filled, so the caller must pass it to DestroySwapchain.
bool Xr::Impl::CreateWarpSwapchain(Swapchain& chain, int64_t format, XrSwapchainUsageFlags usage,
                                   VkImageAspectFlags aspect) {
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  info.width = motion_width;
  info.height = motion_height;
  info.format = format;
  info.usageFlags = usage | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
  info.arraySize = 2;
  info.sampleCount = info.faceCount = info.mipCount = 1;
  if (!CheckResult(CreateChain(session, info, chain), "xrCreateSwapchain (SpaceWarp)")) return false;
  chain.format = static_cast<int>(format);
  if (!ReadImages(chain.swapchain, chain.vk_images, XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR)) return false;
  for (const XrSwapchainImageVulkan2KHR& image : chain.vk_images) {
    // `views` gets one view per image that spans both layers, so it is indexed by the image alone.
    VkImageView both = MakeView(vk_device, image.image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, chain.format, aspect, 0, 2);
    if (!both) return false;
    chain.views.push_back(both);
    for (uint32_t layer = 0; layer < 2; ++layer) {
      // `layer_views` gets two per image, in order. Layer 1 of image 2 is at 2 * 2 + 1 = 5. The
      // view covers a single layer but keeps the array type.
      VkImageView one = MakeView(vk_device, image.image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, chain.format, aspect, layer, 1);
      if (!one) return false;
      chain.layer_views.push_back(one);
    }
  }
  return true;
}

// Gives each image of the chain something to draw into: views with Vulkan, a framebuffer with
// OpenGL. It serves the eyes and the panel. On failure, what was made stays in the chain for
// DestroySwapchain.
bool Xr::Impl::MakeImageViews(Swapchain& chain) {
  if (vulkan_mode) {
    if (!ReadImages(chain.swapchain, chain.vk_images, XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR)) return false;
    for (const XrSwapchainImageVulkan2KHR& image : chain.vk_images) {
      for (int32_t layer = 0; layer < chain.layers; ++layer) {
        // Uses the engine's colour_format and not the chain's, which may be its sRGB counterpart.
        // The views are stored image by image, so with two layers, layer 1 of image 2 is views[5];
        // srgb_views has the same order.
        VkImageView view = MakeView(vk_device, image.image, VK_IMAGE_VIEW_TYPE_2D, colour_format,
                                    VK_IMAGE_ASPECT_COLOR_BIT, static_cast<uint32_t>(layer), 1);
        VkImageView srgb = VK_NULL_HANDLE;
        if (view && chain.srgb_format)
          srgb = MakeView(vk_device, image.image, VK_IMAGE_VIEW_TYPE_2D, chain.srgb_format, VK_IMAGE_ASPECT_COLOR_BIT,
                          static_cast<uint32_t>(layer), 1);
        // Each view is stored before the check below, so if only the second one fails the first is
        // still in the list and gets freed.
        if (view) chain.views.push_back(view);
        if (srgb) chain.srgb_views.push_back(srgb);
        if (!view || (chain.srgb_format && !srgb)) {
          Log("warn ", "VR: couldn't make a view of the headset's image");
          return false;
        }
      }
      // An sRGB chain also gets one array view per image across all its layers, indexed by the
      // image alone.
      if (chain.srgb_format) {
        VkImageView array = MakeView(vk_device, image.image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, chain.srgb_format,
                                     VK_IMAGE_ASPECT_COLOR_BIT, 0, static_cast<uint32_t>(chain.layers));
        if (!array) {
          Log("warn ", "VR: couldn't make a view of the headset's image");
          return false;
        }
        chain.srgb_array_views.push_back(array);
      }
    }
    return true;
  }
  // The OpenGL path needs the window's context to be current. Framebuffer i always draws into
  // image i, so the index that the runtime hands out picks both.
  if (!ReadImages(chain.swapchain, chain.gl_images, XR_TYPE_SWAPCHAIN_IMAGE_OPENGL_KHR)) return false;
  chain.gl_framebuffers.assign(chain.gl_images.size(), 0);
  glGenFramebuffers(static_cast<GLsizei>(chain.gl_framebuffers.size()), chain.gl_framebuffers.data());
  for (size_t i = 0; i < chain.gl_images.size(); ++i) {
    glBindFramebuffer(GL_FRAMEBUFFER, chain.gl_framebuffers[i]);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, chain.gl_images[i].image, 0);
  }
  // Binds the window's own framebuffer again, so that later drawing does not land in a headset
  // image.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return true;
}

// Frees the views and framebuffers before the swapchain whose images they refer to. It also takes
// an empty or half-made chain.
void Xr::Impl::DestroySwapchain(Swapchain& chain) {
  // With Vulkan this list stays empty, so no OpenGL function is called there, where none may be
  // loaded.
  if (!chain.gl_framebuffers.empty())
    glDeleteFramebuffers(static_cast<GLsizei>(chain.gl_framebuffers.size()), chain.gl_framebuffers.data());
  for (auto* list : {&chain.views, &chain.layer_views, &chain.srgb_views, &chain.srgb_array_views})
    for (VkImageView view : *list) vkDestroyImageView(vk_device, view, nullptr);
  if (chain.swapchain != XR_NULL_HANDLE) xrDestroySwapchain(chain.swapchain);
  // Back to the defaults, so a second call finds nothing to free and no old handle is left behind.
  chain = Swapchain{};
}

}  // namespace qs

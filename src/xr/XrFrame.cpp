// One headset frame: begin, locate the eyes, hand the eye images to the renderer's callbacks,
// then end the frame with the projection layer, the menu-panel quad and SpaceWarp's information.
// Also the small pose helpers: the play space's move, the projection matrix and space location.
#include "xr/XrImpl.h"

#include <cmath>

#include "app/core/Log.h"

namespace qs {
namespace {
constexpr int32_t kPanelWidth = 1280, kPanelHeight = 720;

// Blocks without a time limit until the runtime has finished reading the image, so drawing can't
// overwrite a picture still in use. Each call needs one Release before the swapchain's image can
// be submitted.
uint32_t AcquireAndWait(XrSwapchain swapchain) {
  XrSwapchainImageAcquireInfo acquire{XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
  uint32_t index = 0;
  xrAcquireSwapchainImage(swapchain, &acquire, &index);
  XrSwapchainImageWaitInfo wait{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
  wait.timeout = XR_INFINITE_DURATION;
  xrWaitSwapchainImage(swapchain, &wait);
  return index;
}

void Release(XrSwapchain swapchain) {
  XrSwapchainImageReleaseInfo release{XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
  xrReleaseSwapchainImage(swapchain, &release);
}

void CopyPose(const XrPosef& pose, float position[3], float orientation[4]) {
  position[0] = pose.position.x;
  position[1] = pose.position.y;
  position[2] = pose.position.z;
  orientation[0] = pose.orientation.x;
  orientation[1] = pose.orientation.y;
  orientation[2] = pose.orientation.z;
  orientation[3] = pose.orientation.w;
}
}  // namespace

// Takes one of the two callbacks, the other being null. Once xrBeginFrame has succeeded, every
// path runs on to xrEndFrame, because OpenXR wants each begun frame ended even when nothing was
// drawn. Images are acquired, drawn and released in between, as the compositor shows the image
// released last.
void Xr::Impl::RenderFrame(const EyeFunction* perEye, const EyesFunction* bothEyes, const Panel* panelGiven) {
  if (!running || !frame_waited) return;
  XrFrameBeginInfo beginInfo{XR_TYPE_FRAME_BEGIN_INFO};
  if (!CheckResult(xrBeginFrame(session, &beginInfo), "xrBeginFrame")) return;

  XrView located[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
  // The eyes are located only when the runtime wants a picture; if either test fails, the frame
  // still ends below, with zero layers.
  const bool submit = frame_state.shouldRender == XR_TRUE && LocateEyes(located);

  // Both arrays live outside the block below because the projection layer, and each view's next
  // pointer under SpaceWarp, still point into them at xrEndFrame.
  XrCompositionLayerProjectionView projectionViews[2] = {{XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW},
                                                         {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW}};
  XrCompositionLayerSpaceWarpInfoFB warpInfo[2] = {{XR_TYPE_COMPOSITION_LAYER_SPACE_WARP_INFO_FB},
                                                   {XR_TYPE_COMPOSITION_LAYER_SPACE_WARP_INFO_FB}};
  if (submit) {
    Eye panelTarget;
    bool panelAcquired = false;
    // In Vulkan the panel is drawn by the eye callback, so its image must be held before the eyes
    // are drawn and released after them. OpenGL draws its panel later, in FillPanelQuad.
    if (vulkan_mode && panelGiven && panel.swapchain != XR_NULL_HANDLE) {
      const uint32_t index = AcquireAndWait(panel.swapchain);
      panelTarget.valid = true;
      panelTarget.image = panel.vk_images[index].image;
      panelTarget.view = panel.views[index];
      panelTarget.width = kPanelWidth;
      panelTarget.height = kPanelHeight;
      panelAcquired = true;
    }
    // Motion and depth are submitted as a pair, so SpaceWarp is skipped for the frame unless both
    // swapchains exist.
    const bool warp = space_warp_wanted && motion.swapchain != XR_NULL_HANDLE && depth.swapchain != XR_NULL_HANDLE;
    uint32_t motionIndex = 0, depthIndex = 0;
    if (warp) {
      motionIndex = AcquireAndWait(motion.swapchain);
      depthIndex = AcquireAndWait(depth.swapchain);
    }
    // Vulkan's two eyes are layers of one swapchain image, so it is acquired once here and
    // released once after both are drawn. OpenGL has a swapchain per eye and acquires inside the
    // loop.
    uint32_t eyeImage = vulkan_mode ? AcquireAndWait(eyes[0].swapchain) : 0;

    Eye targets[2];
    for (int i = 0; i < 2; ++i) {
      Swapchain& chain = vulkan_mode ? eyes[0] : eyes[i];
      const uint32_t index = vulkan_mode ? eyeImage : AcquireAndWait(chain.swapchain);
      Eye& eye = targets[i];
      FillEyeTarget(eye, i, located[i], index, warp, motionIndex, depthIndex);
      // Points at a local of this frame, so a callback must not keep the pointer.
      if (i == 1 && panelAcquired) eye.panel = &panelTarget;
      if (perEye) {
        (*perEye)(i, eye);
        // With a per-eye callback this eye is finished and can go back at once; with bothEyes the
        // two images stay held until that single callback has returned.
        if (!vulkan_mode) Release(chain.swapchain);
      }
    }
    if (bothEyes) {
      (*bothEyes)(targets);
      if (!vulkan_mode) {
        Release(eyes[0].swapchain);
        Release(eyes[1].swapchain);
      }
    }
    if (vulkan_mode) Release(eyes[0].swapchain);
    if (warp) {
      Release(motion.swapchain);
      Release(depth.swapchain);
    }
    for (int i = 0; i < 2; ++i) FillProjectionView(projectionViews[i], warpInfo[i], i, located[i], warp);
    if (panelAcquired) Release(panel.swapchain);
  }

  XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
  const bool withQuad = submit && FillPanelQuad(panelGiven, quad);

  XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  projection.layerFlags = 0;
  projection.space = play_space;
  projection.viewCount = 2;
  projection.views = projectionViews;
  // The compositor stacks layers in array order, so the quad comes second to lie over the eye
  // picture.
  const XrCompositionLayerBaseHeader* layers[2] = {reinterpret_cast<XrCompositionLayerBaseHeader*>(&projection),
                                                   reinterpret_cast<XrCompositionLayerBaseHeader*>(&quad)};
  XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
  end.displayTime = frame_state.predictedDisplayTime;
  end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  end.layerCount = submit ? (withQuad ? 2u : 1u) : 0u;
  end.layers = submit ? layers : nullptr;
  CheckResult(xrEndFrame(session, &end), "xrEndFrame");
  // Cleared even when xrEndFrame fails, so the same wait is never used to begin a second frame.
  frame_waited = false;
}

// Uses the frame's predicted display time and the play space, the same pair the layers are
// submitted with. Both orientation and position must be valid: a headset that knows only its
// orientation gives false, and the frame gets no picture.
bool Xr::Impl::LocateEyes(XrView (&located)[2]) const {
  XrViewLocateInfo locate{XR_TYPE_VIEW_LOCATE_INFO};
  locate.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  locate.displayTime = frame_state.predictedDisplayTime;
  locate.space = play_space;
  XrViewState viewState{XR_TYPE_VIEW_STATE};
  uint32_t count = 0;
  const XrViewStateFlags tracked = XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT;
  return XR_SUCCEEDED(xrLocateViews(session, &locate, &viewState, 2, &count, located)) && count == 2 &&
         (viewState.viewStateFlags & tracked) == tracked;
}

void Xr::Impl::FillEyeTarget(Eye& eye, int i, const XrView& located, uint32_t index, bool warp, uint32_t motionIndex,
                             uint32_t depthIndex) const {
  const Swapchain& chain = vulkan_mode ? eyes[0] : eyes[i];
  CopyPose(located.pose, eye.position, eye.orientation);
  eye.valid = true;
  eye.fov[0] = located.fov.angleLeft;
  eye.fov[1] = located.fov.angleRight;
  eye.fov[2] = located.fov.angleUp;
  eye.fov[3] = located.fov.angleDown;
  eye.width = chain.width;
  eye.height = chain.height;
  if (vulkan_mode) {
    eye.image = chain.vk_images[index].image;
    // Views lie image by image, with one entry per layer: with two layers, image 1 and the right
    // eye give 1 * 2 + 1 = 3. The array views cover all layers and are indexed by image alone.
    eye.view = chain.views[index * chain.layers + i];
    eye.layer = i;
    if (!chain.srgb_views.empty()) {
      eye.srgb_view = chain.srgb_views[index * chain.layers + i];
      eye.srgb_array_view = chain.srgb_array_views[index];
      eye.srgb_format = chain.srgb_format;
    }
  } else {
    eye.framebuffer = chain.gl_framebuffers[index];
  }
  if (warp) {
    eye.motion_image = motion.vk_images[motionIndex].image;
    eye.depth_image = depth.vk_images[depthIndex].image;
    eye.motion_array_view = motion.views[motionIndex];
    eye.depth_array_view = depth.views[depthIndex];
    // Motion and depth have image indices of their own, unrelated to the colour image's. Motion
    // image 2 and the right eye give entry 1 + 2 * 2 = 5.
    eye.motion_layer_view = motion.layer_views[i + motionIndex * 2];
    eye.depth_layer_view = depth.layer_views[i + depthIndex * 2];
    eye.motion_format = motion.format;
    eye.depth_format = depth.format;
    eye.motion_width = static_cast<int32_t>(motion_width);
    eye.motion_height = static_cast<int32_t>(motion_height);
  }
}

// The pose and field of view must be the ones FillEyeTarget handed to the renderer, since the
// compositor reprojects the picture from them. The SpaceWarp block is chained only when its images
// were acquired this frame.
void Xr::Impl::FillProjectionView(XrCompositionLayerProjectionView& view, XrCompositionLayerSpaceWarpInfoFB& info,
                                  int i, const XrView& located, bool warp) const {
  const Swapchain& chain = vulkan_mode ? eyes[0] : eyes[i];
  if (warp) {
    info.layerFlags = 0;
    info.motionVectorSubImage.swapchain = motion.swapchain;
    info.motionVectorSubImage.imageRect = {{0, 0},
                                           {static_cast<int32_t>(motion_width), static_cast<int32_t>(motion_height)}};
    info.motionVectorSubImage.imageArrayIndex = static_cast<uint32_t>(i);
    info.appSpaceDeltaPose = play_space_delta;
    // Copying takes over the rectangle and the layer, so depth is read at the motion image's size;
    // only the swapchain is then replaced.
    info.depthSubImage = info.motionVectorSubImage;
    info.depthSubImage.swapchain = depth.swapchain;
    info.minDepth = 0.0f;
    info.maxDepth = 1.0f;
    info.nearZ = near_z;
    info.farZ = far_z;
    view.next = &info;
  }
  view.pose = located.pose;
  view.fov = located.fov;
  view.subImage.swapchain = chain.swapchain;
  view.subImage.imageRect = {{0, 0}, {chain.width, chain.height}};
  view.subImage.imageArrayIndex = vulkan_mode ? static_cast<uint32_t>(i) : 0;
}

// False means no quad layer: no panel was given, there is no swapchain, or OpenGL has no draw
// function. In OpenGL the panel is drawn here, start to finish, while in Vulkan RenderFrame has
// already released the drawn image.
bool Xr::Impl::FillPanelQuad(const Panel* panelGiven, XrCompositionLayerQuad& quad) {
  if (!panelGiven || panel.swapchain == XR_NULL_HANDLE || !(vulkan_mode || panelGiven->draw)) return false;
  if (!vulkan_mode) {
    const uint32_t index = AcquireAndWait(panel.swapchain);
    panelGiven->draw(panel.gl_framebuffers[index], kPanelWidth, kPanelHeight);
    Release(panel.swapchain);
  }
  // Without this flag the compositor would ignore the image's alpha and show the panel as a solid
  // rectangle.
  quad.layerFlags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
  quad.space = play_space;
  quad.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
  quad.subImage.swapchain = panel.swapchain;
  quad.subImage.imageRect = {{0, 0}, {kPanelWidth, kPanelHeight}};
  quad.subImage.imageArrayIndex = 0;
  quad.pose.position = {panelGiven->position[0], panelGiven->position[1], panelGiven->position[2]};
  quad.pose.orientation = {panelGiven->orientation[0], panelGiven->orientation[1], panelGiven->orientation[2],
                           panelGiven->orientation[3]};
  // The height follows the image's shape: 1.6 metres wide gives 1.6 * 720 / 1280 = 0.9. The float
  // has to be multiplied first, as the integer division 720 / 1280 would be 0.
  quad.size = {panelGiven->width, panelGiven->width * kPanelHeight / kPanelWidth};
  return true;
}

void Xr::RenderFrame(const EyeFunction& perEye, const Panel* panel) { m_impl->RenderFrame(&perEye, nullptr, panel); }

void Xr::RenderFrame(const EyesFunction& bothEyes, const Panel* panel) {
  m_impl->RenderFrame(nullptr, &bothEyes, panel);
}

// Only stores the values, which stay in force until the next call; FillProjectionView reads the
// pose and planes when SpaceWarp is submitted.
void Xr::SetPlaySpace(bool spaceWarpWanted, const float position[3], const float orientation[4], float nearZ,
                      float farZ) {
  Impl& x = *m_impl;
  x.space_warp_wanted = spaceWarpWanted;
  x.play_space_delta.orientation = {orientation[0], orientation[1], orientation[2], orientation[3]};
  x.play_space_delta.position = {position[0], position[1], position[2]};
  x.near_z = nearZ;
  x.far_z = farZ;
}

// The tangents of the four angles give an off-centre frustum, and m[8] and m[9] carry the shift,
// zero when the angles are symmetric. Near 1 and far 3 give m[10] = -2 and m[14] = -3: a point at
// z = -1 gets depth -1 / 1 = -1, one at z = -3 gets 3 / 3 = 1. Left and right, up and down, and
// near and far must differ, or a division by zero follows.
void Xr::Projection(const float fov[4], float n, float f, float m[16]) {
  const float L = std::tan(fov[0]), R = std::tan(fov[1]), U = std::tan(fov[2]), D = std::tan(fov[3]);
  for (int i = 0; i < 16; ++i) m[i] = 0.0f;
  m[0] = 2.0f / (R - L);
  m[5] = 2.0f / (U - D);
  m[8] = (R + L) / (R - L);
  m[9] = (U + D) / (U - D);
  m[10] = -(f + n) / (f - n);
  m[11] = -1.0f;
  m[14] = -2.0f * f * n / (f - n);
}

// The pose is copied only after the null, call and flag checks, so a caller sees either a full
// pose with valid set or the untouched identity, never a half-tracked one.
Xr::Pose Xr::Impl::Locate(XrSpace space, XrTime time) const {
  Pose pose;
  if (space == XR_NULL_HANDLE) return pose;
  XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
  if (XR_FAILED(xrLocateSpace(space, play_space, time, &location))) return pose;
  const XrSpaceLocationFlags valid = XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT;
  if ((location.locationFlags & valid) != valid) return pose;
  CopyPose(location.pose, pose.position, pose.orientation);
  pose.valid = true;
  return pose;
}

Xr::Pose Xr::Locate(XrSpace space, int64_t time) const { return m_impl->Locate(space, time); }

}  // namespace qs

// The application's members handed to the VR stages (VrStage.h, VrRenderStage.h), built afresh at
// each call so the seat and the switches are this moment's.
#include "app/Application.h"

namespace qs {

VrStage Application::VrFrame() {
  return {xr,      vr_rig,  scene,    physics,     script_system,  context, input, camera, player, grapple,
          player_body, body_yaw, SeatedVehicle(), no_player, paused};
}

VrSessionStage Application::VrSession() {
  return {xr,    vr_rig,       window,       gl_renderer.Settings(), audio,        vk_context,
          using_vulkan, ui_started, camera.yaw, options.vr_scale,     options.title};
}

VrRenderStage Application::VrRender() {
  return {xr,
          vr_rig,
          window,
          gl_renderer,
          vk_context,
          vk_renderer,
          scene,
          camera,
          context,
          player.eye_height,
          using_vulkan,
          ui_started,
          frame_begun,
          [this] { SyncVkRendererSettings(); },
          [this](const std::string& path) { PresentVulkan(path); }};
}

}  // namespace qs

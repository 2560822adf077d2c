// Switching the graphics settings to VR values when VR starts and back when it stops (or around a
// settings save in VR). The desktop values VR overrides are kept in a copy between the two.
// Main thread only.
#pragma once

namespace qs {

struct GraphicsSettings;

// The application's VR graphics choice, saved beside the settings ("vr_scale", "vr_graphics").
struct VrGraphicsChoice {
  float vr_scale = 1.0f;  // VR render-resolution scale
  bool light = true;      // light VR graphics; false for "full"
};

// The desktop values of the fields VR changes, taken when VR graphics are applied.
struct DesktopGraphicsCopy {
  bool held = false;  // a copy is held: VR graphics are in force
  bool light = true;  // VR was asked for light graphics
  int aa = 0;
  float render_scale = 1.0f;
  bool ssr = false;
  bool motion_blur = false;
  bool dof = false;
  bool vrs = false;
  bool occlusion = false;
  bool volumetrics = false;
  bool gi = false;
  bool contact_shadows = false;
  bool ssao = false;
  int shadow_resolution = 0;
  float shadow_distance = 0.0f;
};

// Copies the desktop values (unless a copy is already held, which is kept) and forces the VR values:
// MSAA, full render scale, mirrors on, and VRS, SSR, depth of field, occlusion and motion blur off;
// light graphics also drop SSAO, contact shadows, GI and volumetrics, cap the shadows at 1024 texels
// and 60 m and use fast shadows with a light cut-off of 0.03.
void ApplyVrGraphics(GraphicsSettings& settings, bool light, DesktopGraphicsCopy& copy);

// Puts the copied desktop values back, turns mirrors and fast shadows off and the light cut-off to
// 0.003, and releases the copy; does nothing when no copy is held.
void RestoreDesktopGraphics(GraphicsSettings& settings, DesktopGraphicsCopy& copy);

}  // namespace qs

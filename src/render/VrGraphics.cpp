// VR graphics apply and restore.
#include "render/VrGraphics.h"

#include <algorithm>

#include "render/GraphicsSettings.h"

namespace qs {

// Settings are forced in place, so the copy must be taken before the first overwrite below.
// Mirrors, fast shadows and the light cut-off are changed without being copied.
void ApplyVrGraphics(GraphicsSettings& s, bool light, DesktopGraphicsCopy& copy) {
  // A second apply while VR values are in force must not take them as the desktop values.
  if (!copy.held) {
    copy.aa = s.aa;
    copy.render_scale = s.render_scale;
    copy.ssr = s.ssr;
    copy.motion_blur = s.motion_blur;
    copy.dof = s.dof;
    copy.vrs = s.vrs;
    copy.occlusion = s.occlusion;
    copy.volumetrics = s.volumetrics;
    copy.gi = s.gi;
    copy.contact_shadows = s.contact_shadows;
    copy.ssao = s.ssao;
    copy.shadow_resolution = s.shadow_resolution;
    copy.shadow_distance = s.shadow_distance;
    copy.held = true;
  }
  // Set outside the guard, so a repeated call records the latest choice even though the copied
  // values stay.
  copy.light = light;

  s.aa = kAaMsaa;
  s.render_scale = 1.0f;
  s.vrs = false;
  s.ssr = false;
  s.mirrors = true;
  s.dof = false;
  s.occlusion = false;
  s.motion_blur = false;
  if (light) {
    s.ssao = false;
    s.contact_shadows = false;
    s.gi = false;
    s.volumetrics = false;
    // The cap starts from the copied desktop value: 2048 becomes 1024, while 512 stays 512.
    s.shadow_resolution = std::min(copy.shadow_resolution, 1024);
    s.shadow_distance = std::min(copy.shadow_distance, 60.0f);
    s.fast_shadows = true;
    s.light_cutoff = 0.03f;
  }
}

void RestoreDesktopGraphics(GraphicsSettings& s, DesktopGraphicsCopy& copy) {
  // Without a held copy the fields may be mere defaults, such as a shadow resolution of 0, and
  // would overwrite real settings.
  if (!copy.held) return;
  s.aa = copy.aa;
  s.render_scale = copy.render_scale;
  s.ssr = copy.ssr;
  s.motion_blur = copy.motion_blur;
  s.dof = copy.dof;
  s.vrs = copy.vrs;
  s.occlusion = copy.occlusion;
  s.volumetrics = copy.volumetrics;
  s.gi = copy.gi;
  s.contact_shadows = copy.contact_shadows;
  s.ssao = copy.ssao;
  s.shadow_resolution = copy.shadow_resolution;
  s.shadow_distance = copy.shadow_distance;
  // These three have no field in the copy, so they get fixed values whatever they were before.
  s.mirrors = false;
  s.fast_shadows = false;
  s.light_cutoff = 0.003f;
  // Releasing the copy lets the next apply take fresh desktop values.
  copy.held = false;
}

}  // namespace qs

// The VR layer's small decisions, kept apart from the OpenXR calls so they read (and test) as
// plain rules: eye size and scale, the colour and depth format choices, the SpaceWarp switch, the
// application name's cut and the haptic duration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qs::xr {

// The eye scale a session uses: the wish clamped to 0.5..2.
float ClampEyeScale(float scale);
// One side of an eye image: the recommended size times the scale, rounded, cut to the largest.
int32_t EyeExtent(uint32_t recommended, uint32_t largest, float scale);
// Whether QS_SPACEWARP (null when unset) leaves SpaceWarp on: only exactly "0" turns it off.
bool SpaceWarpSwitch(const char* value);
// The title cut to fit a field of `capacity` bytes with its terminator, never inside a UTF-8
// character.
std::string CutTitle(const std::string& title, size_t capacity);
// A vibration's length in nanoseconds, rounded to the nearest microsecond.
int64_t HapticNanoseconds(float seconds);

struct ColourChoice {
  int64_t format = 0;  // 0: nothing usable offered
  bool srgb = false;
};
// The sRGB twin of a Vulkan colour format (B8G8R8A8 and R8G8B8A8 UNORM), else the format itself.
int64_t SrgbTwin(int64_t vulkanFormat);
// The first of the preference list the runtime offers: Vulkan the renderer format's sRGB twin, then
// the format; OpenGL GL_SRGB8_ALPHA8, then GL_RGBA8.
ColourChoice ChooseColourFormat(bool vulkan, int64_t rendererFormat, const std::vector<int64_t>& offered);
// The SpaceWarp depth format: D24S8, D32, D16, the first offered; 0 when none is.
int64_t ChooseDepthFormat(const std::vector<int64_t>& offered);

}  // namespace qs::xr

// The VR layer's plain rules (see XrChoices.h).
#include "xr/XrChoices.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qs::xr {
namespace {
constexpr int64_t kB8G8R8A8Unorm = 44, kB8G8R8A8Srgb = 50, kR8G8B8A8Unorm = 37, kR8G8B8A8Srgb = 43;
constexpr int64_t kD16 = 124, kD32 = 126, kD24S8 = 129;
constexpr int64_t kGlSrgb8Alpha8 = 0x8C43, kGlRgba8 = 0x8058;

bool Offered(const std::vector<int64_t>& offered, int64_t format) {
  return std::find(offered.begin(), offered.end(), format) != offered.end();
}
}  // namespace

float ClampEyeScale(float scale) { return std::clamp(scale, 0.5f, 2.0f); }

// Adding 0.5 before the cast rounds to nearest: 1000 at 0.7f is just under 700 and would otherwise
// be cut to 699. With 1440 at 1.5 and a largest of 2000, the 2160 is cut to 2000.
int32_t EyeExtent(uint32_t recommended, uint32_t largest, float scale) {
  const int32_t scaled = static_cast<int32_t>(static_cast<double>(recommended) * scale + 0.5);
  return std::min(static_cast<int32_t>(largest), scaled);
}

bool SpaceWarpSwitch(const char* value) { return !(value && std::strcmp(value, "0") == 0); }

std::string CutTitle(const std::string& title, size_t capacity) {
  // Without this, capacity - 1 would wrap round to the largest size_t and the whole title would be
  // returned.
  if (capacity == 0) return "";
  size_t end = std::min(title.size(), capacity - 1);
  // Step back over continuation bytes so the cut falls before a character's first byte.
  if (end < title.size())
    while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
  return title.substr(0, end);
}

int64_t HapticNanoseconds(float seconds) {
  // A float holds about seven digits: cutting 0.04f toward zero would give 39,999,999 ns.
  return std::llround(static_cast<double>(seconds) * 1'000'000.0) * 1000;
}

int64_t SrgbTwin(int64_t format) {
  if (format == kB8G8R8A8Unorm) return kB8G8R8A8Srgb;
  if (format == kR8G8B8A8Unorm) return kR8G8B8A8Srgb;
  return format;
}

// The preference order decides, not the runtime's. For Vulkan, srgb says that the format differs
// from the renderer's own: renderer 44 with 44 and 50 offered gives 50 and true, with 44 alone 44
// and false. A renderer already on 50 is its own twin and gets false.
ColourChoice ChooseColourFormat(bool vulkan, int64_t rendererFormat, const std::vector<int64_t>& offered) {
  const int64_t preferred[2] = {vulkan ? SrgbTwin(rendererFormat) : kGlSrgb8Alpha8,
                                vulkan ? rendererFormat : kGlRgba8};
  for (int64_t format : preferred) {
    if (!Offered(offered, format)) continue;
    return {format, vulkan ? format != rendererFormat : format == kGlSrgb8Alpha8};
  }
  return {};
}

int64_t ChooseDepthFormat(const std::vector<int64_t>& offered) {
  for (int64_t format : {kD24S8, kD32, kD16})
    if (Offered(offered, format)) return format;
  return 0;
}

}  // namespace qs::xr

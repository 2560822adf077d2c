// The renderer-string table behind the GPU tiers. The first rule that applies decides.
#include "render/GpuClass.h"

#include <cstdlib>
#include <initializer_list>

#include "render/QualityPreset.h"

namespace qs {
namespace {

// Plain substring search, case-sensitive, so the callers here lower the text first and keep the
// parts in lower case.
bool ContainsAny(const std::string& text, std::initializer_list<const char*> parts) {
  for (const char* part : parts) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

bool IsLetter(char c) { return c >= 'a' && c <= 'z'; }

// "ati" neither preceded nor followed by a letter, so "Corporation" does not count.
bool HasWordAti(const std::string& vendor) {
  // The search resumes one character past a rejected hit, so a later whole word is still found: in
  // "corporation, ati" the first hit sits between "r" and "o" and fails, the second passes.
  for (size_t at = vendor.find("ati"); at != std::string::npos; at = vendor.find("ati", at + 1)) {
    const bool letterBefore = at > 0 && IsLetter(vendor[at - 1]);
    const bool letterAfter = at + 3 < vendor.size() && IsLetter(vendor[at + 3]);
    if (!letterBefore && !letterAfter) return true;
  }
  return false;
}

}  // namespace

bool IsCpuRasterizer(const std::string& renderer) {
  return ContainsAny(ToLower(renderer), {"llvmpipe", "softpipe", "swrast", "basic render", "gdi generic"});
}

float TextureAnisotropyFor(const std::string& renderer) { return IsCpuRasterizer(renderer) ? 1.0f : 8.0f; }

int ClassifyGpu(const std::string& rendererText, const std::string& vendorText) {
  const std::string renderer = ToLower(rendererText);
  const std::string vendor = ToLower(vendorText);

  // This test comes first because "llvmpipe" matches no vendor rule below and would fall through
  // to strong.
  if (IsCpuRasterizer(renderer)) return kGpuWeak;
  if (ContainsAny(renderer, {"adreno", "mali", "immortalis", "powervr", "xclipse", "apple"})) return kGpuWeak;

  if (renderer.find("intel") != std::string::npos || vendor.find("intel") != std::string::npos) {
    const bool arc = renderer.find("arc") != std::string::npos;
    // The leading space ties the series to the start of a word: "intel(r) arc(tm) a770" holds "
    // a7" and is strong, while "intel(r) arc(tm) graphics" names no series and is middle.
    if (arc && ContainsAny(renderer, {" a3", " a5", " a7", " b5", " b7"})) return kGpuStrong;
    if (arc) return kGpuMiddle;
    return kGpuWeak;
  }

  if (ContainsAny(renderer, {"amd", "radeon"}) || vendor.find("amd") != std::string::npos || HasWordAti(vendor)) {
    if (ContainsAny(renderer, {"680m", "760m", "780m", "880m", "890m", "8050s", "8060s"})) return kGpuMiddle;
    // Names without a model number end here, so "amd radeon(tm) graphics" is weak, while "amd
    // radeon rx 6800" matches neither list and is strong.
    if (ContainsAny(renderer, {"vega", "radeon(tm) graphics", "radeon graphics"})) return kGpuWeak;
    return kGpuStrong;
  }

  if (ContainsAny(renderer, {"geforce mx", " mx1", " mx2", " mx3", " mx4", " mx5"})) return kGpuMiddle;
  return kGpuStrong;
}

bool WantsLeanShading(const std::string& renderer, const std::string& vendor) {
  // A set variable decides alone, without looking at the GPU: "0" keeps full shading even on a
  // weak one.
  if (const char* lean = std::getenv("QS_LEAN")) return std::string(lean) != "0";
  return ClassifyGpu(renderer, vendor) == kGpuWeak;
}

}  // namespace qs

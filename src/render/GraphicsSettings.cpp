// The start value of texture streaming and the names of the named graphics settings.
#include "render/GraphicsSettings.h"

#include <cstdlib>

namespace qs {

// This is the default member initializer of `texture_streaming`, so the environment is read again
// for each GraphicsSettings that is constructed with its defaults.
bool TextureStreamingFromEnvironment() {
  const char* value = std::getenv("QS_TEXTURE_STREAMING");
  // The null test comes first because an unset variable has no text to index. Just the first
  // character counts: "0" and "0x" give false, while "1", "false" and an empty text give true.
  return value != nullptr && value[0] != '0';
}

const char* AntiAliasingName(int aa) {
  if (aa == kAaTaa) return "taa";
  if (aa == kAaMsaa) return "msaa";
  return "off";
}

// "taa" has no branch of its own: it reaches the last return together with unknown text, so a
// caller can't tell a misspelling from a real "taa".
int ParseAntiAliasing(const std::string& text) {
  if (text == "msaa") return kAaMsaa;
  if (text == "off") return kAaOff;
  return kAaTaa;
}

const char* HdrModeName(int mode) {
  if (mode == kHdrHdr10) return "hdr10";
  if (mode == kHdrScRgb) return "scrgb";
  return "off";
}

// "sdr" is accepted on input alone: HdrModeName writes the same mode back as "off".
bool ParseHdrMode(const std::string& text, int& out) {
  if (text == "off" || text == "sdr") {
    out = kHdrOff;
  } else if (text == "hdr10") {
    out = kHdrHdr10;
  } else if (text == "scrgb") {
    out = kHdrScRgb;
  } else {
    return false;
  }
  return true;
}

const char* LowLatencyName(int mode) {
  if (mode == kLowLatencyOn) return "on";
  if (mode == kLowLatencyBoost) return "boost";
  return "off";
}

bool ParseLowLatency(const std::string& text, int& out) {
  if (text == "off") {
    out = kLowLatencyOff;
  } else if (text == "on") {
    out = kLowLatencyOn;
  } else if (text == "boost") {
    out = kLowLatencyBoost;
  } else {
    return false;
  }
  return true;
}

const char* FrameGeneratorName(int generator) {
  if (generator == kFrameGeneratorFsr) return "fsr";
  if (generator == kFrameGeneratorDlss) return "dlss";
  return "auto";
}

int ParseFrameGenerator(const std::string& text) {
  if (text == "fsr") return kFrameGeneratorFsr;
  if (text == "dlss") return kFrameGeneratorDlss;
  return kFrameGeneratorAuto;
}

}  // namespace qs

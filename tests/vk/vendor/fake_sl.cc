// A stand-in Streamline interposer for the tests: it records its calls and answers as told.
#include <cstdio>
#include <cstring>
#include <string>

#include "vk/StreamlineApi.h"
#include "vendor/fake_control.h"

using namespace qs::vk;

namespace {

// One record for the whole library, holding the notes and the answers the test sets.
FakeSlRecord g_record;
// A made-up address, handed out as the token and never followed.
sl::FrameToken* const kToken = reinterpret_cast<sl::FrameToken*>(uintptr_t(0x70));

void Note(const std::string& text) { g_record.calls.push_back(text); }

// The options are noted even when the answer is a failure, so a test can check what was asked for
// in both cases.
sl::Result DlssSetOptions(const sl::ViewportHandle*, const sl::DlssOptions* options) {
  Note("dlss options mode=" + std::to_string(options->mode) + " " + std::to_string(options->outputWidth) + "x" +
       std::to_string(options->outputHeight));
  return g_record.dlssOptionsResult;
}
sl::Result DlssgSetOptions(const sl::ViewportHandle*, const sl::DlssgOptions* options) {
  Note("frame generation options mode=" + std::to_string(options->mode));
  return 0;
}
sl::Result DlssgGetState(const sl::ViewportHandle*, sl::DlssgState* state, const sl::DlssgOptions*) {
  // Gives the number the test put in the record and leaves the other fields alone. It makes no
  // note, so polling the state doesn't disturb a comparison of the calls.
  state->numFramesActuallyPresented = g_record.presented;
  return 0;
}
sl::Result ReflexSetOptions(const sl::ReflexOptions* options) {
  Note("reflex options mode=" + std::to_string(options->mode) + " limit=" + std::to_string(options->frameLimitUs));
  return 0;
}
sl::Result ReflexSleep(const sl::FrameToken*) {
  Note("sleep");
  return 0;
}
// Times are in microseconds: 9000 - 1000 is 8 ms and 17000 - 5000 is 12 ms, while the third report
// spans nearly 5 s. Reports after the third stay as the caller had them.
sl::Result ReflexGetState(sl::ReflexState* state) {
  state->latencyReportAvailable = true;
  state->frameReport[0].simStartTime = 1000;
  state->frameReport[0].gpuRenderEndTime = 9000;    // 8 ms
  state->frameReport[1].simStartTime = 5000;
  state->frameReport[1].gpuRenderEndTime = 17000;   // 12 ms
  state->frameReport[2].simStartTime = 1;
  state->frameReport[2].gpuRenderEndTime = 5000000; // a stale report: not counted
  return 0;
}
sl::Result PclSetMarker(uint32_t marker, const sl::FrameToken*) {
  Note("marker " + std::to_string(marker));
  return 0;
}

}  // namespace

// C linkage keeps the names unmangled, so they can be looked up by name; default visibility
// exports them even from a build that hides symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT FakeSlRecord* fake_sl_record() { return &g_record; }

EXPORT sl::Result slInit(const sl::Preferences* preferences, uint64_t version) {
  // The version passed is checked against the header's constant and goes into the note as words.
  // engineVersion is appended as a C string, so it mustn't be null.
  Note("init features=" + std::to_string(preferences->featureCount) + " flags=" + std::to_string(preferences->flags) +
       " engine=" + preferences->engineVersion + (version == sl::kSdkVersion ? " version ok" : " version wrong"));
  return g_record.initResult;
}
EXPORT sl::Result slShutdown() {
  Note("shutdown");
  return 0;
}
EXPORT sl::Result slIsFeatureSupported(uint32_t feature, const sl::AdapterInfo*) {
  // A feature that is neither DLSS nor frame generation is answered by the reflex flag. The result
  // is 0 for supported and 1 for not.
  bool on = feature == sl::kFeatureDlss ? g_record.dlss
            : feature == sl::kFeatureDlssFrameGeneration ? g_record.frameGeneration
                                                         : g_record.reflex;
  return on ? 0 : 1;
}
EXPORT sl::Result slGetFeatureFunction(uint32_t, const char* name, void** fn) {
  // The feature number is ignored; the name alone picks the function. These functions sit in the
  // unnamed namespace and aren't exported, so callers reach them only through this table.
  const struct {
    const char* name;
    void* fn;
  } table[] = {{"slDLSSSetOptions", reinterpret_cast<void*>(&DlssSetOptions)},
               {"slDLSSGSetOptions", reinterpret_cast<void*>(&DlssgSetOptions)},
               {"slDLSSGGetState", reinterpret_cast<void*>(&DlssgGetState)},
               {"slReflexSetOptions", reinterpret_cast<void*>(&ReflexSetOptions)},
               {"slReflexSleep", reinterpret_cast<void*>(&ReflexSleep)},
               {"slReflexGetState", reinterpret_cast<void*>(&ReflexGetState)},
               {"slPCLSetMarker", reinterpret_cast<void*>(&PclSetMarker)}};
  for (const auto& entry : table) {
    if (std::strcmp(entry.name, name) == 0) {
      *fn = entry.fn;
      return 0;
    }
  }
  // An unknown name leaves the caller's pointer unwritten.
  return 1;
}
// Hands out the same token at each call and ignores the frame index, which may be null.
EXPORT sl::Result slGetNewFrameToken(sl::FrameToken** token, const uint32_t*) {
  Note("token");
  *token = kToken;
  return 0;
}
EXPORT sl::Result slSetConstants(const sl::Constants* c, const sl::FrameToken*, const sl::ViewportHandle*) {
  Note(std::string("constants reset=") + std::to_string(c->reset));
  return 0;
}
EXPORT sl::Result slSetTagForFrame(const sl::FrameToken*, const sl::ViewportHandle*, const sl::ResourceTag* tags,
                                   uint32_t count, VkCommandBuffer) {
  std::string text = "tags";
  // Types are listed in the order given: tags of types 0 and 1 make "tags 0 1", and a count of 0
  // makes just "tags".
  for (uint32_t i = 0; i < count; ++i) text += " " + std::to_string(tags[i].type);
  Note(text);
  return 0;
}
EXPORT sl::Result slEvaluateFeature(uint32_t feature, const sl::FrameToken*, const sl::ViewportHandle* const*,
                                    uint32_t, VkCommandBuffer) {
  // Noted before the answer, so a failed evaluation is still in the list.
  Note("evaluate " + std::to_string(feature));
  return g_record.evaluateResult;
}
// exported under the loader's name, which volk's header gives to a variable here
EXPORT PFN_vkVoidFunction FakeGetInstanceProcAddr(VkInstance, const char*) __asm__("vkGetInstanceProcAddr");
// The label on the declaration above gives this its exported name. It returns null for each name,
// so no Vulkan function can be loaded through it.
PFN_vkVoidFunction FakeGetInstanceProcAddr(VkInstance, const char*) { return nullptr; }

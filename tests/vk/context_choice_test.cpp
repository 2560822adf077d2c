// The device choice on made-up devices (scores, ties, versions, what a refused device lacks, the
// fixed texture array of the older path), the switches, the feature chain's shape, the validation
// message counting and the screenshot pixel conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "vk/DeviceChoice.h"
#include "vk/Picture.h"

namespace qs::vk {
namespace {

using qs::test::LogCapture;

// A made-up GPU: its properties, extensions, and every feature true unless switched off by name.
struct FakeGpu {
  std::string name = "Fake GPU";
  VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
  uint32_t apiVersion = VK_API_VERSION_1_3;
  std::set<std::string> extensions;
  // Feature names as the FeatureChain reports them; ReadFeatures matches them exactly, so a
  // misspelt name would leave the feature on.
  std::set<std::string> missingFeatures;
  // The queue family that can both draw and present, with -1 for none.
  int presentFamily = 0;
  // High enough by default that the texture array tests alone have to think about these limits.
  uint32_t samplers = 1000000, sampledImages = 1000000;
  // Has its own switch, since ReadFeatures sets it directly and not through the named features.
  bool dynamicIndexing = true;
};

// The union of what is required and what the feature groups use at 1.1 and at 1.2, so a device
// made with it lacks nothing at either version until a test erases something. The set drops names
// that both versions ask for.
std::set<std::string> AllExtensions() {
  std::set<std::string> all;
  for (uint32_t v : {VK_API_VERSION_1_1, VK_API_VERSION_1_2}) {
    for (const char* e : RequiredDeviceExtensions(v)) all.insert(e);
    for (int g = 0; g < kFeatureGroupCount; ++g) {
      for (const char* e : GroupExtensions(v, g)) all.insert(e);
    }
  }
  return all;
}

class FakeDevices : public DeviceSource {
 public:
  std::vector<FakeGpu> gpus;
  // Device indices in the order their features were read, which lets a test prove that a device
  // was turned down before that step.
  std::vector<uint32_t> featureQueries;

  uint32_t Count() override { return static_cast<uint32_t>(gpus.size()); }
  VkPhysicalDeviceProperties Properties(uint32_t i) override {
    VkPhysicalDeviceProperties p{};
    // One byte less than the array is copied, and the structure was zeroed above, so a name that
    // is too long is cut but still terminated.
    std::strncpy(p.deviceName, gpus[i].name.c_str(), sizeof(p.deviceName) - 1);
    p.deviceType = gpus[i].type;
    p.apiVersion = gpus[i].apiVersion;
    p.limits.maxPerStageDescriptorSamplers = gpus[i].samplers;
    p.limits.maxPerStageDescriptorSampledImages = gpus[i].sampledImages;
    // Kept far above the other limits so that the total per stage doesn't decide the outcome when
    // a test lowers samplers or images.
    p.limits.maxPerStageResources = 1000000;
    return p;
  }
  bool HasExtension(uint32_t i, const char* name) override { return gpus[i].extensions.count(name) > 0; }
  // Answers like a driver would: it gathers the required features and those of the groups, then
  // sets each to true unless its name is listed as missing.
  void ReadFeatures(uint32_t i, FeatureChain& chain) override {
    featureQueries.push_back(i);
    std::vector<FeatureChain::Feature> all = chain.RequiredFeatures();
    for (int g = 0; g < kFeatureGroupCount; ++g) {
      for (auto& f : chain.GroupFeatures(g)) all.push_back(f);
    }
    // The flag is a pointer into the chain, so although the list is a local copy, this writes to
    // the structures that the caller will read.
    for (auto& [name, flag] : all) *flag = gpus[i].missingFeatures.count(name) ? VK_FALSE : VK_TRUE;
    chain.features2.features.shaderSampledImageArrayDynamicIndexing = gpus[i].dynamicIndexing;
  }
  int PresentingGraphicsFamily(uint32_t i) override { return gpus[i].presentFamily; }
};

// Starts from a fully capable device, so a test states only what it takes away.
FakeGpu Gpu(const std::string& name, VkPhysicalDeviceType type, uint32_t version = VK_API_VERSION_1_3) {
  FakeGpu g;
  g.name = name;
  g.type = type;
  g.apiVersion = version;
  g.extensions = AllExtensions();
  return g;
}

TEST(DeviceChoice, DiscreteBeatsIntegratedAndTiesGoToTheFirst) {
  FakeDevices devices;
  devices.gpus = {Gpu("Integrated", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU),
                  Gpu("First discrete", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU),
                  Gpu("Second discrete", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)};
  // Gives the second discrete GPU a family of its own, so that the family checked below also shows
  // which of the two equals was taken.
  devices.gpus[2].presentFamily = 3;
  DeviceChoiceResult r = ChooseDevice(devices, VK_API_VERSION_1_3, false);
  EXPECT_EQ(r.device, 1);
  EXPECT_EQ(r.family, 0u);
  EXPECT_EQ(r.version, VK_API_VERSION_1_3);
  EXPECT_EQ(r.groups, (GroupFlags{true, true, true, true}));
  EXPECT_EQ(r.fixedTextures, 0u) << "descriptor indexing needs no fixed array";
}

TEST(DeviceChoice, OldDevicesAndDevicesThatCantPresentArePassedOverSilently) {
  FakeDevices devices;
  devices.gpus = {Gpu("Vulkan 1.0", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_API_VERSION_1_0),
                  Gpu("No presenting family", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU),
                  Gpu("Good", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU)};
  // Enough to rule the device out, although it is discrete and complete in everything else.
  devices.gpus[1].presentFamily = -1;
  LogCapture log;
  DeviceChoiceResult r = ChooseDevice(devices, VK_API_VERSION_1_3, false);
  EXPECT_EQ(r.device, 2);
  // Such devices are skipped without a warning, unlike a device that is refused for lacking an
  // extension or a feature.
  EXPECT_TRUE(log.Lines().empty());
  // Removes the one usable device; with just the two unsuitable ones left, the result is -1.
  devices.gpus.pop_back();
  EXPECT_EQ(ChooseDevice(devices, VK_API_VERSION_1_3, false).device, -1);
}

TEST(DeviceChoice, ARefusedDeviceIsNamedWithWhatItLacks) {
  FakeDevices devices;
  FakeGpu noScalar = Gpu("Old GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_API_VERSION_1_1);
  noScalar.extensions.erase("VK_EXT_scalar_block_layout");
  noScalar.missingFeatures = {"depthClamp"};  // never asked: extensions come first
  FakeGpu noFeatures = Gpu("Weak GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
  // Two at once, to check that the warning lists what is missing in full and doesn't stop at the
  // first.
  noFeatures.missingFeatures = {"depthClamp", "shaderDemoteToHelperInvocation"};
  devices.gpus = {noScalar, noFeatures};
  LogCapture log;
  EXPECT_EQ(ChooseDevice(devices, VK_API_VERSION_1_3, false).device, -1);
  // The warning names the extension and not depthClamp, because this device was refused before its
  // features were read.
  EXPECT_TRUE(log.Has("warn ", "Vulkan: Old GPU can't run the renderer: it lacks VK_EXT_scalar_block_layout"));
  EXPECT_TRUE(log.Has("warn ", "Vulkan: Weak GPU can't run the renderer: it lacks depthClamp shaderDemoteToHelperInvocation"));
  EXPECT_EQ(devices.featureQueries, (std::vector<uint32_t>{1})) << "a device missing an extension isn't asked for features";
}

TEST(DeviceChoice, VersionCapDecidesExtensionsAndGroups) {
  FakeDevices devices;
  // The patch number 300 is there to show up if the device's version were passed on as it is.
  FakeGpu gpu = Gpu("Modern", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_MAKE_API_VERSION(0, 1, 4, 300));
  devices.gpus = {gpu};
  DeviceChoiceResult r = ChooseDevice(devices, VK_API_VERSION_1_3, false);
  EXPECT_EQ(r.version, VK_API_VERSION_1_3) << "a 1.4 device is opened as 1.3, patch bits dropped";

  // At 1.2 the demote extension is required and dynamic rendering comes through its extension.
  devices.gpus[0].extensions.erase("VK_KHR_dynamic_rendering");
  r = ChooseDevice(devices, VK_API_VERSION_1_2, false);
  EXPECT_EQ(r.version, VK_API_VERSION_1_2);
  // Losing this extension costs group 1 and nothing else: the device is still accepted, as groups
  // are optional.
  EXPECT_EQ(r.groups, (GroupFlags{true, false, true, true}));
  devices.gpus[0].extensions.erase("VK_EXT_shader_demote_to_helper_invocation");
  LogCapture log;
  EXPECT_EQ(ChooseDevice(devices, VK_API_VERSION_1_2, false).device, -1);
  // A required extension, by contrast, refuses the device. Both names stay erased for the next
  // choice at 1.3, where the same device gets every group again.
  EXPECT_TRUE(log.Has("warn ", "Vulkan: Modern can't run the renderer: it lacks VK_EXT_shader_demote_to_helper_invocation"));
  // At 1.3 none of that matters.
  EXPECT_EQ(ChooseDevice(devices, VK_API_VERSION_1_3, false).groups, (GroupFlags{true, true, true, true}));
}

TEST(DeviceChoice, LegacyTurnsEveryGroupOffAndAMissingFeatureTurnsItsGroupOff) {
  FakeDevices devices;
  devices.gpus = {Gpu("GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)};
  // The last argument asks for the legacy path, which leaves the groups off even though this
  // device supports all of them.
  DeviceChoiceResult r = ChooseDevice(devices, VK_API_VERSION_1_1, true);
  EXPECT_EQ(r.version, VK_API_VERSION_1_1);
  EXPECT_EQ(r.groups, (GroupFlags{false, false, false, false}));
  devices.gpus[0].missingFeatures = {"synchronization2", "descriptorBindingPartiallyBound"};
  r = ChooseDevice(devices, VK_API_VERSION_1_3, false);
  // One missing feature is enough to lose its whole group: descriptorBindingPartiallyBound takes
  // group 0 down and synchronization2 group 2, and the other two are untouched.
  EXPECT_EQ(r.groups, (GroupFlags{false, true, false, true}));
}

TEST(DeviceChoice, TheOlderPathsTextureArrayFitsWhatTheDeviceBinds) {
  FakeDevices devices;
  FakeGpu gpu = Gpu("Small GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
  // Switches off group 0, descriptor indexing, and so forces the path with a texture array of
  // fixed size.
  gpu.missingFeatures = {"runtimeDescriptorArray"};
  struct Case {
    uint32_t samplers, sampledImages;
    bool dynamicIndexing;
    // The smaller of the two limits, less a reserve and capped at kMaxFixedTextures. With 64
    // samplers and 200 images the samplers decide; with 5000 and 300 the images do.
    uint32_t fixedTextures;  // 0: refused
    const char* lacks;
  } cases[] = {
      {1000000, 1000000, true, kMaxFixedTextures, nullptr},
      {64, 200, true, 64 - kFixedTextureReserve, nullptr},  // SwiftShader's limits
      {5000, 300, true, 300 - kFixedTextureReserve, nullptr},
      {16, 128, true, 0, " maxPerStageDescriptorSamplers"},
      {32, 128, false, 0, " shaderSampledImageArrayDynamicIndexing"},  // lavapipe
  };
  for (const Case& c : cases) {
    gpu.samplers = c.samplers;
    gpu.sampledImages = c.sampledImages;
    gpu.dynamicIndexing = c.dynamicIndexing;
    devices.gpus = {gpu};
    // Made anew for each case, so that a warning logged for an earlier one can't satisfy the
    // check.
    LogCapture log;
    DeviceChoiceResult r = ChooseDevice(devices, VK_API_VERSION_1_3, false);
    if (c.lacks) {
      EXPECT_EQ(r.device, -1);
      // The text ends in the limit or the feature that was short, so a refusal for some other
      // reason would fail here.
      EXPECT_TRUE(log.Has("warn ", std::string("Vulkan: Small GPU can't run the renderer: it lacks") + c.lacks))
          << c.samplers;
    } else {
      ASSERT_EQ(r.device, 0) << c.samplers;
      EXPECT_FALSE(r.groups[0]);
      EXPECT_EQ(r.fixedTextures, c.fixedTextures) << c.samplers;
    }
  }
}

TEST(ContextSwitches, ValuesAreMatchedExactly) {
  struct Case {
    const char* api;
    uint32_t want;
  } apis[] = {{"1.1", VK_API_VERSION_1_1}, {"1.2", VK_API_VERSION_1_2}, {"1.2 ", VK_API_VERSION_1_3},
              {"1.4", VK_API_VERSION_1_3}, {"", VK_API_VERSION_1_3}};
  // A value that isn't matched exactly falls back to the 1.3 cap; the trailing space in "1.2 " is
  // enough for that.
  for (const Case& c : apis) {
    setenv("QS_VK_API", c.api, 1);
    EXPECT_EQ(ReadSwitches().apiCap, c.want) << "'" << c.api << "'";
  }
  unsetenv("QS_VK_API");
  struct Headless {
    const char* value;  // null: unset
    bool want;
  } heads[] = {{nullptr, false}, {"0", false}, {"", true}, {"1", true}, {"no", true}};
  for (const Headless& h : heads) {
    if (h.value) setenv("QS_VK_HEADLESS", h.value, 1);
    else unsetenv("QS_VK_HEADLESS");
    // Just an unset variable and "0" mean off. Any other text turns it on, even "no" and the empty
    // string.
    EXPECT_EQ(ReadSwitches().headless, h.want) << (h.value ? h.value : "(unset)");
  }
  setenv("QS_VK_LEGACY", "1", 1);
  setenv("QS_VK_API", "1.2", 1);
  setenv("QS_VK_VALIDATION", "gpu", 1);
  setenv("QS_MULTIVIEW", "0", 1);
  Switches s = ReadSwitches();
  // Legacy wins over the API variable: 1.2 was asked for above, yet the cap drops to 1.1.
  EXPECT_EQ(s.apiCap, VK_API_VERSION_1_1);
  EXPECT_TRUE(s.legacy);
  EXPECT_EQ(s.validation, 2);
  EXPECT_FALSE(s.multiview);
  setenv("QS_VK_VALIDATION", "yes", 1);
  // Unlike the headless switch, an unknown word here means off and not on.
  EXPECT_EQ(ReadSwitches().validation, 0);
  // the later tests of the process start their contexts under these
  for (const char* name : {"QS_VK_LEGACY", "QS_VK_API", "QS_VK_VALIDATION", "QS_MULTIVIEW", "QS_VK_HEADLESS"})
    unsetenv(name);
}

TEST(FeatureChain, ShapeFollowsVersionAndGroups) {
  // Counts the structures linked behind features2, leaving features2 itself out. Reading them as
  // VkBaseOutStructure works because Vulkan's chained structures begin with sType and pNext.
  auto Length = [](FeatureChain& chain) {
    int n = 0;
    for (auto* s = static_cast<VkBaseOutStructure*>(chain.features2.pNext); s; s = s->pNext) ++n;
    return n;
  };
  FeatureChain at13(VK_API_VERSION_1_3, {true, true, true, true});
  EXPECT_EQ(Length(at13), 3);
  EXPECT_TRUE(at13.GroupFeatures(3).empty()) << "dynamic cull mode is core at 1.3";
  EXPECT_EQ(at13.GroupFeatures(0).size(), 7u);
  // Group 2 is off here, so no structure for it is linked in; the count below holds only what the
  // version and the other groups need.
  FeatureChain at12(VK_API_VERSION_1_2, {true, true, false, true});
  EXPECT_EQ(Length(at12), 5);  // 1.1, 1.2, demote, dynamic rendering, extended dynamic state
  FeatureChain at11(VK_API_VERSION_1_1, {false, false, false, false});
  EXPECT_EQ(Length(at11), 4);  // draw parameters, scalar layout, depth-stencil layouts, demote
  // The pointer leads into this very chain object, not a copy, so a value written through it is
  // seen in the chain. The index 3 ties the test to the order in which features are listed.
  EXPECT_EQ(at11.RequiredFeatures()[3].second, &at11.scalarBlockLayout.scalarBlockLayout);
  // Appended structures land at the tail.
  VkPhysicalDeviceMultiviewFeatures extra{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES};
  // The chain links the caller's structure itself, so that structure has to live as long as the
  // chain is used.
  at11.Append(&extra);
  EXPECT_EQ(Length(at11), 5);
  // The tail moves on to the new structure's own link, which is where a further append would
  // continue.
  EXPECT_EQ(at11.tail, &extra.pNext);
}

TEST(ValidationMessages, ARepeatedMessageIsLoggedAtItsFirstAndEveryHundredth) {
  LogCapture log;
  VkDebugUtilsMessengerCallbackDataEXT data{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
  data.messageIdNumber = 1234;
  data.pMessage = "every frame";
  for (int i = 0; i < 250; ++i) {
    // Vulkan expects VK_FALSE from this callback; VK_TRUE would ask for the call that raised the
    // message to be aborted.
    EXPECT_EQ(ValidationMessage(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, 0, &data, nullptr), VK_FALSE);
  }
  // The first message is logged, and two more hundreds are reached within 250, which makes three
  // lines.
  EXPECT_EQ(log.Count("Vulkan validation: every frame"), 3);
  // A new id has a count of its own, so its first message is logged in spite of the 250 before it.
  data.messageIdNumber = 99;
  data.pMessage = "an error";
  ValidationMessage(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, 0, &data, nullptr);
  EXPECT_TRUE(log.Has("error", "Vulkan validation: an error"));
  EXPECT_TRUE(log.Has("warn ", "Vulkan validation: every frame"));
}

TEST(PictureToRgb, EachOutputModeGivesDisplayBytes) {
  // SDR: BGRA swaps red and blue, RGBA doesn't.
  const uint8_t bgra[4] = {10, 20, 30, 255};
  // Four bytes go in and three come out, with alpha dropped. Three different values make a swapped
  // channel visible.
  EXPECT_EQ(PictureToRgb(bgra, VK_FORMAT_B8G8R8A8_UNORM, kOutputSdr, 1, 1, 200), (std::vector<uint8_t>{30, 20, 10}));
  EXPECT_EQ(PictureToRgb(bgra, VK_FORMAT_R8G8B8A8_UNORM, kOutputSdr, 1, 1, 200), (std::vector<uint8_t>{10, 20, 30}));

  // HDR10: a 200-nit white with paper white 200 is full white; black stays black.
  auto PqEncode = [](float nits) {
    // The PQ curve, which maps 0 to 10000 nits onto 0 to 1. 200 nits come out at about 0.58, or
    // roughly 592 of 1023 as a 10-bit code.
    float y = std::pow(nits / 10000.0f, 0.1593017578125f);
    return std::pow((0.8359375f + 18.8515625f * y) / (1 + 18.6875f * y), 78.84375f);
  };
  uint32_t code = static_cast<uint32_t>(std::lround(PqEncode(200) * 1023));
  // The same code in the three colour fields makes a neutral white, so this pixel doesn't depend
  // on the channel order. The two top bits are alpha.
  uint32_t white = code | (code << 10) | (code << 20) | (3u << 30);
  uint32_t blackAndWhite[2] = {0, white};
  std::vector<uint8_t> hdr = PictureToRgb(blackAndWhite, VK_FORMAT_A2B10G10R10_UNORM_PACK32, kOutputHdr10, 2, 1, 200);
  EXPECT_EQ(hdr[0], 0);
  // Bytes 3 to 5 are the second pixel. Rounding to 10 bits can shift the decoded light slightly,
  // hence 254 is accepted as well as 255.
  for (int c = 3; c < 6; ++c) EXPECT_GE(hdr[c], 254) << c;
  // A2R10G10B10 takes red from the high field.
  uint32_t redOnly = code << 20;
  // The code sits at bit 20, which is red in this format but blue in A2B10G10R10, so mixing up the
  // two would light the last byte instead of the first.
  std::vector<uint8_t> red = PictureToRgb(&redOnly, VK_FORMAT_A2R10G10B10_UNORM_PACK32, kOutputHdr10, 1, 1, 200);
  EXPECT_GE(red[0], 254);
  EXPECT_EQ(red[2], 0);

  // scRGB: 1.0 is 80 nits; at paper white 80 that is full; infinity reads as the largest half.
  uint16_t halves[8] = {0x3C00, 0x0000, 0x3800, 0x3C00, 0x7C00, 0x7C00, 0x7C00, 0x3C00};
  // The halves are 1.0, 0.0 and 0.5 in the first pixel and infinity in the second's colours. As
  // 1.0 means 80 nits, a paper white of 80 leaves these values unscaled.
  std::vector<uint8_t> sc = PictureToRgb(halves, VK_FORMAT_R16G16B16A16_SFLOAT, kOutputScRgb, 2, 1, 80);
  EXPECT_EQ(sc[0], 255);
  EXPECT_EQ(sc[1], 0);
  // 0.5 to the power 1 / 2.2 is about 0.73, which gives byte 186.
  EXPECT_EQ(sc[2], static_cast<uint8_t>(std::lround(std::pow(0.5f, 1 / 2.2f) * 255)));
  // The first byte of the second pixel: infinity has to end as full brightness and not spoil the
  // conversion.
  EXPECT_EQ(sc[3], 255);
}

}  // namespace
}  // namespace qs::vk

// The pause menu: its enable rules, ranges and tooltips as a table, the frame-rate limit's
// storing, the controls table's rows, and what the window draws in a headless UI context.
#include "app/core/InputMap.h"
#include "render/GraphicsSettings.h"
#include "render/QualityPreset.h"
#include "ui/Localisation.h"
#include "ui/PauseMenu.h"
#include "ui_frame.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

// Tests the pause menu at two levels. The rule tests call PauseMenuRules, ControlRows and the
// frame-rate functions directly with settings and capabilities, and need no UI context. The
// drawing tests keep a MenuWorld, which owns the values that DrawPauseMenu reaches through
// pointers, open a test::UiFrame, and draw with one PauseMenuState carried from frame to frame.
// They then judge the captured text, the window's geometry and focus, or the returned action.
// Default capabilities stand for OpenGL, and the other device cases are built up from them.
MenuCapabilities OpenGl() { return MenuCapabilities{}; }

// Leaves present_wait at its default, so a low latency tooltip drawn from these capabilities names
// NVIDIA Reflex and not the wait for each frame to be shown.
MenuCapabilities VulkanWithEverything() {
  MenuCapabilities caps;
  caps.vulkan = caps.fsr = caps.xess = caps.dlss = true;
  caps.reflex = caps.hdr10 = caps.scrgb = caps.single_target = true;
  caps.frame_generation = caps.shading_rate_images = true;
  return caps;
}

TEST(PauseMenuRules, AntiAliasingOffDisablesWhatNeedsTaaAndKeepsTheValues) {
  for (int aa : {kAaOff, kAaMsaa, kAaTaa}) {
    SCOPED_TRACE(aa);
    GraphicsSettings settings;
    settings.aa = aa;
    // Everything that depends on TAA is switched on first, so a value cleared by the rules would
    // show up in the checks below.
    settings.ssr = settings.motion_blur = settings.frame_generation = settings.vrs = true;
    settings.upscaler = kUpscalerFsr;
    const GraphicsSettings before = settings;
    const GraphicsMenuRules rules = PauseMenuRules(settings, VulkanWithEverything());
    // MSAA counts as no TAA: of the three modes only kAaTaa leaves the five controls enabled,
    // although the device offers everything.
    const bool taa = aa == kAaTaa;
    EXPECT_EQ(rules.reflections.enabled, taa);
    EXPECT_EQ(rules.motion_blur.enabled, taa);
    EXPECT_EQ(rules.upscaling_group, taa);
    EXPECT_EQ(rules.frame_generation.enabled, taa);
    EXPECT_EQ(rules.vrs.enabled, taa);
    EXPECT_TRUE(rules.reflections.tooltip_when_disabled);
    // The text is the same in all three modes, also while the control is enabled.
    EXPECT_EQ(rules.motion_blur.tooltip, "Needs TAA");
    // Disabling is only a matter of the returned rules. The stored choices stay, so going back to
    // TAA finds them as they were.
    EXPECT_TRUE(settings.ssr && settings.motion_blur && settings.frame_generation && settings.vrs);
    EXPECT_EQ(settings.upscaler, before.upscaler);
  }
}

TEST(PauseMenuRules, OpenGlAndVulkanOfferWhatTheirDevicesHave) {
  struct Case {
    const char* name;
    MenuCapabilities caps;
    // Indexed by upscaler constant, in the same order as upscaler_entries. Entry 0 is offered in
    // all four cases.
    bool upscalers[4];
    const char* fsrTip;
    bool hdr;
    const char* hdrTip;
    bool lowLatency;
    bool boost;
    const char* latencyTip;
  };
  // Vulkan alone changes the reasons, not the offers: the FSR tooltip now names a library file,
  // HDR points to the display settings and low latency to the driver, where OpenGL gives one
  // reason for all three.
  MenuCapabilities bareVulkan;
  bareVulkan.vulkan = true;
  // Present wait by itself enables low latency but not its boost, which in this table comes only
  // with the capabilities that include Reflex.
  MenuCapabilities presentWait = bareVulkan;
  presentWait.present_wait = true;
  const Case cases[] = {
      {"OpenGL", OpenGl(), {true, false, false, false}, "Vulkan only (this is OpenGL)", false,
       "Vulkan only (this is OpenGL)", false, false, "Vulkan only (this is OpenGL)"},
      {"Vulkan without vendor libraries", bareVulkan, {true, false, false, false},
       "Needs amd_fidelityfx_vk.dll next to the game", false,
       "Turn on HDR for this display in Windows' display settings first", false, false,
       "This GPU's driver has no low latency mode"},
      {"Vulkan with present wait", presentWait, {true, false, false, false},
       "Needs amd_fidelityfx_vk.dll next to the game", false,
       "Turn on HDR for this display in Windows' display settings first", true, false,
       "Starts each frame as late as it can, so what you do shows sooner (waiting for each frame to be shown). Boost "
       "keeps the GPU's clocks up. Not with frame generation, nor in VR"},
      {"Vulkan with everything", VulkanWithEverything(), {true, true, true, true}, "", true,
       "For an HDR display: brighter highlights, the rest as before. HDR10 is the usual choice; scRGB is 16-bit. Not "
       "with frame generation, nor in VR",
       true, true,
       "Starts each frame as late as it can, so what you do shows sooner (NVIDIA Reflex). Boost keeps the GPU's clocks "
       "up. Not with frame generation, nor in VR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphicsSettings settings;
    const GraphicsMenuRules rules = PauseMenuRules(settings, c.caps);
    for (int kind = 0; kind < 4; ++kind) EXPECT_EQ(rules.upscaler_entries[kind].enabled, c.upscalers[kind]) << kind;
    EXPECT_EQ(rules.upscaler_entries[kUpscalerFsr].tooltip, c.fsrTip);
    EXPECT_TRUE(rules.upscaler_entries[kUpscalerXess].tooltip_when_disabled);
    EXPECT_EQ(rules.hdr_output.enabled, c.hdr);
    EXPECT_EQ(rules.hdr_output.tooltip, c.hdrTip);
    // Entry 1 of the HDR choices must agree with the control as a whole. The other entries are not
    // compared here.
    EXPECT_EQ(rules.hdr_entries[1], c.hdr);
    EXPECT_EQ(rules.low_latency.enabled, c.lowLatency);
    EXPECT_EQ(rules.low_latency_boost, c.boost);
    EXPECT_EQ(rules.low_latency.tooltip, c.latencyTip);
  }
  // These rules have no column in the table, so they are checked for OpenGL alone. The
  // shading-rate tooltip asks for a GPU series and does not mention Vulkan, unlike the frame
  // generation one.
  const GraphicsMenuRules gl = PauseMenuRules(GraphicsSettings{}, OpenGl());
  EXPECT_FALSE(gl.frame_generation.enabled);
  EXPECT_EQ(gl.frame_generation.tooltip, "AMD FSR 3 frame generation: Vulkan only (this is OpenGL)");
  EXPECT_FALSE(gl.sharp_upscaling_shown);
  EXPECT_FALSE(gl.vrs.enabled);
  EXPECT_EQ(gl.vrs.tooltip, "Needs an NVIDIA RTX / GTX 16 series or newer GPU");
}

TEST(PauseMenuRules, TheRenderScaleRunsFromTheUpscalersMinimum) {
  struct Case {
    int upscaler;
    int min;
    // Goes together with min: a floor of 34 leaves room for the ultra performance entry, while the
    // floor of 50 for kUpscalerTaa rules it out.
    bool ultraPerformance;
  };
  for (const Case& c : {Case{kUpscalerTaa, 50, false}, Case{kUpscalerFsr, 34, true}, Case{kUpscalerXess, 34, true},
                        Case{kUpscalerDlss, 34, true}}) {
    SCOPED_TRACE(c.upscaler);
    GraphicsSettings settings;
    settings.upscaler = c.upscaler;
    // All capabilities are on, so the differences between the cases come from the chosen upscaler
    // and not from a missing library.
    const GraphicsMenuRules rules = PauseMenuRules(settings, VulkanWithEverything());
    EXPECT_EQ(rules.render_scale_min, c.min);
    EXPECT_EQ(rules.render_scale_max, 100);
    EXPECT_TRUE(rules.quality_entries[kUpscaleNative]);
    EXPECT_TRUE(rules.quality_entries[kUpscalePerformance]);
    EXPECT_EQ(rules.quality_entries[kUpscaleUltraPerformance], c.ultraPerformance);
  }
}

TEST(PauseMenuRules, HdrSlidersShowOnlyWithHdrOnAndOffered) {
  GraphicsSettings settings;
  settings.hdr = kHdrHdr10;
  EXPECT_TRUE(PauseMenuRules(settings, VulkanWithEverything()).hdr_sliders_shown);
  // The stored setting still says HDR10 here. The sliders hide because the device doesn't offer
  // it, so settings carried over from a Vulkan run don't bring them up under OpenGL.
  EXPECT_FALSE(PauseMenuRules(settings, OpenGl()).hdr_sliders_shown);
  settings.hdr = kHdrOff;
  EXPECT_FALSE(PauseMenuRules(settings, VulkanWithEverything()).hdr_sliders_shown);
}

TEST(PauseMenuRules, TheFrameRateLimitStoresOneToNineAsOff) {
  struct Case {
    int shown;
    // What is kept for a shown value. The cases 9 and 10 sit on both sides of the boundary: 9 is
    // stored as 0, 10 as itself.
    float stored;
    // Chosen from the shown value, not the stored one: at 5 the slider reads "5 fps" although 0 is
    // what gets stored.
    const char* format;
  };
  for (const Case& c : {Case{0, 0.0f, "Off"}, Case{1, 0.0f, "%d fps"}, Case{5, 0.0f, "%d fps"}, Case{9, 0.0f, "%d fps"},
                        Case{10, 10.0f, "%d fps"}, Case{240, 240.0f, "%d fps"}}) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(StoredFrameRateLimit(c.shown), c.stored);
    EXPECT_STREQ(FrameRateLimitFormat(c.shown), c.format);
  }
  EXPECT_STREQ(FrameRateLimitFormat(static_cast<int>(StoredFrameRateLimit(5))), "Off") << "5 then shows Off";
}

// Keeps the rows' order, so comparing two label lists checks the order of the table as well as its
// contents.
std::vector<std::string> Labels(const std::vector<ControlRow>& rows) {
  std::vector<std::string> labels;
  for (const ControlRow& row : rows) labels.push_back(row.label);
  return labels;
}

TEST(PauseMenuRules, TheDefaultControlsFollowTheFlyRulesAndTheGrapple) {
  const std::vector<std::string> base = {"Forward", "Back", "Left", "Right", "Jump", "Sprint", "Use", "Grab", "Throw"};
  const std::vector<std::string> tail = {"Respawn", "Pause", "View", "Crouch"};
  // Builds the expected list: the fly rows go between the common rows and the tail, and the
  // grapple row comes after everything else.
  auto with = [&](std::vector<std::string> middle, bool grapple) {
    std::vector<std::string> all = base;
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), tail.begin(), tail.end());
    if (grapple) all.push_back("Grapple");
    return all;
  };
  // The first flag adds both fly directions, the second only the way down, and the third the
  // grapple row. An empty script list selects these defaults.
  EXPECT_EQ(Labels(ControlRows({}, true, false, false)), with({"Fly", "Fly up", "Fly down"}, false));
  EXPECT_EQ(Labels(ControlRows({}, false, true, false)), with({"Fly", "Fly down"}, false));
  EXPECT_EQ(Labels(ControlRows({}, false, false, true)), with({}, true));
  const std::vector<ControlRow> rows = ControlRows({}, false, false, true);
  EXPECT_EQ(rows.back().action, InputMap::kGrapple);

  // "nonsense" names no known action, so its row is dropped and three entries give two rows. The
  // labels are the script's own, the actions are looked up from the names.
  const std::vector<HudControl> script = {{"jump", "Leap"}, {"nonsense", "Nothing"}, {"use", "Open"}};
  // All three flags are on to show that a script's list overrides them too.
  const std::vector<ControlRow> scripted = ControlRows(script, true, true, true);
  ASSERT_EQ(scripted.size(), 2u) << "the script's list alone, without the grapple row";
  EXPECT_EQ(scripted[0].label, "Leap");
  EXPECT_EQ(scripted[0].action, InputMap::kJump);
  EXPECT_EQ(scripted[1].action, InputMap::kUse);
}

// The menu drawn for one frame with the settings panel open; returns the text it rendered.
struct MenuWorld {
  // Five entries, matched by the loop in Targets(). Changing the number means changing both.
  float volumes[5] = {1, 1, 1, 1, 1};
  float fov = 70.0f;
  Localisation localisation;
  InputMap input;
  bool third = false, smooth = false;
  float turn = 120.0f;
  GraphicsSettings graphics;
  // Hands out pointers into this object, so the world must stay alive and in place while the
  // targets are in use. The control rows are the exception: they are built anew on each call.
  PauseMenuTargets Targets() {
    PauseMenuTargets t;
    for (int i = 0; i < 5; ++i) t.volumes[i] = &volumes[i];
    t.fov = &fov;
    t.localisation = &localisation;
    t.input = &input;
    t.third_person = &third;
    t.vr_smooth_turn = &smooth;
    t.vr_turn_speed = &turn;
    t.graphics = &graphics;
    t.controls = ControlRows({}, false, false, false);
    return t;
  }
};

// Starts from a new PauseMenuState each time, so nothing about the open panel carries over between
// calls. The world does persist, so a test can change a value in it and draw again.
std::string DrawnText(MenuWorld& world, const MenuCapabilities& caps, bool settingsShown = true) {
  test::UiFrame frame(800.0f, 900.0f);
  PauseMenuState state;
  state.settings_shown = settingsShown;
  for (int i = 0; i < 2; ++i) {  // a fitted window measures its contents in its first frame, unseen
    DrawPauseMenu(state, world.Targets(), caps);
    frame.Next();
  }
  // Created after the two warm-up frames, just before the third draw, whose text is the one
  // returned.
  test::TextCapture capture;
  DrawPauseMenu(state, world.Targets(), caps);
  return capture.Text();
}

// Case-sensitive search through all the drawn text as one string, with no notion of which widget
// drew it. An empty part is always found.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(PauseMenu, TheLanguageComboShowsOnlyWithTwoLanguages) {
  MenuWorld one;
  ASSERT_TRUE(one.localisation.Load(R"({"languages": {"en": "English"}, "strings": {"k": {"en": "x"}}})", ""));
  EXPECT_FALSE(Has(DrawnText(one, OpenGl()), "Language"));
  MenuWorld two;
  ASSERT_TRUE(two.localisation.Load(
      R"({"languages": {"en": "English", "de": "Deutsch"}, "strings": {"k": {"en": "x", "de": "y"}}})", ""));
  // Must follow Load, which brings in the languages. A closed combo draws only its preview, so
  // finding "Deutsch" shows that the chosen language is the one displayed.
  two.localisation.SetLanguage("de");
  const std::string text = DrawnText(two, OpenGl());
  EXPECT_TRUE(Has(text, "Language"));
  EXPECT_TRUE(Has(text, "Deutsch")) << "the preview is the shown language's name";
}

TEST(PauseMenu, InVrTheBindingsAreNamesWithoutButtons) {
  MenuWorld world;
  MenuCapabilities vr = OpenGl();
  vr.vr_running = vr.vr_session = true;
  const std::string inVr = DrawnText(world, vr);
  EXPECT_TRUE(Has(inVr, InputMap::VrControlName(InputMap::kJump)));
  // The key's label may appear nowhere in the drawn text, not just outside the controls table, so
  // a failure prints the whole text to show where it turned up.
  EXPECT_FALSE(Has(inVr, world.input.KeyBindingLabel(InputMap::kForward))) << inVr;
  EXPECT_TRUE(Has(inVr, "Turning"));
  // The same world drawn again: only the capabilities differ, so they alone account for the key
  // labels coming back and the turning options going away.
  const std::string desktop = DrawnText(world, OpenGl());
  EXPECT_TRUE(Has(desktop, world.input.KeyBindingLabel(InputMap::kForward)));
  EXPECT_FALSE(Has(desktop, "Turning")) << "no VR session";
}

TEST(PauseMenu, TheSettingsPanelOpensOnlyOnRequestAndRenamesItsButton) {
  MenuWorld world;
  const std::string closed = DrawnText(world, OpenGl(), false);
  EXPECT_TRUE(Has(closed, "Resume"));
  EXPECT_TRUE(Has(closed, "Restart level"));
  EXPECT_TRUE(Has(closed, "Settings & controls"));
  EXPECT_TRUE(Has(closed, "Quit"));
  EXPECT_FALSE(Has(closed, "Volume"));
  // Only settings_shown differs from the closed draw. The button that read "Settings & controls"
  // now has to offer the way back.
  const std::string open = DrawnText(world, OpenGl(), true);
  EXPECT_TRUE(Has(open, "Hide controls"));
  for (const char* item : {"Volume", "Field of view", "Mouse speed", "Graphics", "Anti-aliasing", "Frame rate limit",
                           "Controls", "Reset controls", "Fullscreen (F11)"})
    EXPECT_TRUE(Has(open, item)) << item;
  // Set explicitly, so the check doesn't depend on the default limit.
  world.graphics.fps_limit = 0.0f;
  EXPECT_TRUE(Has(DrawnText(world, OpenGl()), "Off")) << "the limit slider shows Off";
}

TEST(PauseMenu, TheWindowIsCentredAndWidensWithTheSettings) {
  MenuWorld world;
  for (bool shown : {false, true}) {
    SCOPED_TRACE(shown);
    // Half of 1000 by 1400 gives the centre of 500, 700 expected below.
    test::UiFrame frame(1000.0f, 1400.0f);
    PauseMenuState state;
    state.settings_shown = shown;
    for (int i = 0; i < 3; ++i) {  // the fitted height settles after a frame
      DrawPauseMenu(state, world.Targets(), OpenGl());
      frame.Next();
    }
    // Drawn once more without a Next() after it, so the window is inspected as this frame left it.
    DrawPauseMenu(state, world.Targets(), OpenGl());
    ImGuiWindow* window = ImGui::FindWindowByName("Paused");
    ASSERT_NE(window, nullptr);
    EXPECT_FLOAT_EQ(window->Size.x, shown ? 460.0f : 280.0f);
    // Half a pixel of tolerance, because ImGui puts windows at whole pixels: a height of 701 would
    // want its top at 349.5, and rounding that shifts the centre by 0.5.
    EXPECT_NEAR(window->Pos.x + window->Size.x / 2.0f, 500.0f, 0.5f);
    EXPECT_NEAR(window->Pos.y + window->Size.y / 2.0f, 700.0f, 0.5f);
  }
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

// Taps keys on the open menu, one frame down and one up each, and returns what the menu answered.
PauseMenuAction AfterKeys(const std::vector<ImGuiKey>& keys) {
  MenuWorld world;
  test::UiFrame frame(800.0f, 900.0f);
  // ImGui::GetIO needs a current context, so the UiFrame has to be made first.
  ImGuiIO& io = ImGui::GetIO();
  PauseMenuState state;
  // Opens the menu before any key goes down, so the first key already meets a window with its
  // focus set.
  PauseMenuAction action = DrawPauseMenu(state, world.Targets(), OpenGl()).action;
  for (ImGuiKey key : keys) {
    for (bool down : {true, false}) {
      // ImGui reads KeysDown when a frame begins, so the state is set before Next(). Pressing and
      // releasing within one frame would go unnoticed.
      io.KeysDown[io.KeyMap[key]] = down;
      frame.Next();
      const PauseMenuAction now = DrawPauseMenu(state, world.Targets(), OpenGl()).action;
      // An action is reported in a single frame, and a later None must not wipe it out. With
      // several actions the last one wins.
      if (now != PauseMenuAction::None) action = now;
    }
  }
  return action;
}

TEST(PauseMenu, KeyboardFocusStartsOnResume) {
  {
    // Scoped so that this UiFrame is gone before AfterKeys makes its own.
    MenuWorld world;
    test::UiFrame frame(800.0f, 900.0f);
    PauseMenuState state;
    DrawPauseMenu(state, world.Targets(), OpenGl());
    ImGuiWindow* window = ImGui::FindWindowByName("Paused");
    ASSERT_NE(window, nullptr);
    // GetID hashes the label with the window's own id as seed, so this holds only while the button
    // is labelled exactly "Resume" and sits outside any pushed id.
    EXPECT_EQ(GImGui->NavId, window->GetID("Resume"));
    EXPECT_EQ(GImGui->NavWindow, window);
    EXPECT_TRUE(state.open_last_frame);
  }
  struct Case {
    const char* name;
    std::vector<ImGuiKey> keys;
    PauseMenuAction action;
  };
  // The first arrow key only makes the focus visible and doesn't move it: Up then Space therefore
  // still lands on Resume, and it takes the Down after it to reach Restart.
  const Case cases[] = {
      {"Space alone: the focus is not shown yet", {ImGuiKey_Space}, PauseMenuAction::None},
      {"Up, Space", {ImGuiKey_UpArrow, ImGuiKey_Space}, PauseMenuAction::Resume},
      {"Up, Down, Space", {ImGuiKey_UpArrow, ImGuiKey_DownArrow, ImGuiKey_Space}, PauseMenuAction::Restart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new world, context and menu state, so the focus of one doesn't leak into
    // the next.
    EXPECT_EQ(AfterKeys(c.keys), c.action);
  }
}

}  // namespace
}  // namespace qs

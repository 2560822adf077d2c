// The VR layer on Vulkan through the real OpenXR loader and the test runtime: the hand-over, the
// session's state machine, swapchains and frames, controllers and vibration, on SwiftShader.
#include <gtest/gtest.h>

#include <volk.h>
#include <openxr/openxr.h>

#include "support/LogCapture.h"
#include "support/Png.h"
#include "vk/context_fixture.h"
#include "xr/Xr.h"
#include "xr/XrHeadsetVulkan.h"
#include "xr/XrTestRuntime.h"

namespace qs {
namespace {

using nlohmann::json;
using test::LogCapture;
using test::XrTestRuntime;

// Drives the VR layer through the real loader with a scripted runtime and a headless Vulkan
// context. Start writes the script, lets the runtime take part in making the instance and device,
// then opens the session on them. PollEvents moves the session's state along and waits a frame,
// which RenderFrame draws and ends. Tests compare the log, the recorded OpenXR calls and the saved
// pictures with the script. At the end the session must go before the context whose device it
// uses, and the Vulkan validation count must be zero.
class XrVulkanSession : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::test::UseDriver(vk::test::kSwiftShader, true);
    ctx.headlessSize = {64, 64};
  }
  void TearDown() override {
    xr.EndSession();
    ctx.Shutdown();
    // Read last, so that messages raised while the session and the context are taken down count as
    // well.
    EXPECT_EQ(vk::ValidationMessageCount(), 0u) << "the validation layer reported messages";
  }

  // The runtime's script, then instance, context and session; false where a step failed.
  bool Start(json script, float scale = 1.0f) {
    runtime.Script(std::move(script));
    // This has to come before the context: it sets up the OpenXR side through which the context
    // then creates its Vulkan instance and device.
    if (!xr.StartVulkan("Xr Test")) return false;
    // The object from HeadsetVulkanOf hands instance and device creation to the runtime, so a
    // failure injected there shows up as a failed Init.
    if (!ctx.Init(nullptr, true, HeadsetVulkanOf(xr))) return false;
    // The session is bound to the very handles the context now holds. The swapchain format goes
    // along as the renderer's format, from which the eyes' colour format is chosen.
    return xr.StartVulkanSession(ctx.instance, ctx.physicalDevice, ctx.device, ctx.graphicsFamily,
                                 static_cast<int>(ctx.swapchainFormat), scale);
  }

  // Clears one eye's layer to a colour with dynamic rendering, leaving it as a colour attachment.
  void ClearEye(const Xr::Eye& eye, const float colour[4]) {
    ctx.Immediate([&](VkCommandBuffer cmd) {
      VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      attachment.imageView = eye.view;
      // No barrier is recorded here, so the image has to be in this layout already when the
      // callback gets it.
      attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      // The load operation does the whole clear: nothing is drawn between begin and end, and the
      // store operation keeps the result for the headset.
      attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
      attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      for (int i = 0; i < 4; ++i) attachment.clearValue.color.float32[i] = colour[i];
      VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
      // The area covers the whole eye; pixels outside it would keep their old contents.
      rendering.renderArea = {{0, 0}, {static_cast<uint32_t>(eye.width), static_cast<uint32_t>(eye.height)}};
      rendering.layerCount = 1;
      rendering.colorAttachmentCount = 1;
      rendering.pColorAttachments = &attachment;
      vkCmdBeginRendering(cmd, &rendering);
      vkCmdEndRendering(cmd);
    });
  }

  // Polls until the session runs (at most n frames).
  void PollUntilRunning(int n = 10) {
    // Stopping at the first running poll matters: that poll has already waited a frame, and one
    // more would end it empty and shift the frame numbers the scripts count by.
    for (int i = 0; i < n && !xr.Running(); ++i) xr.PollEvents();
  }

  // Destruction runs from the bottom up, so xr and then the context go while the log and the
  // runtime still exist.
  XrTestRuntime runtime;
  LogCapture log;
  vk::Context ctx;
  Xr xr;
};

TEST_F(XrVulkanSession, StartsThroughTheRuntimeAndShowsTheGame) {
  ASSERT_TRUE(Start({{"eye", {128, 128}}}));
  EXPECT_TRUE(log.Has("info ", "VR: Test Headset on Emberwell test runtime wants Vulkan 1.1 to 1.3"));
  EXPECT_TRUE(log.Has("info ", "VR: SpaceWarp available (motion vectors and depth 64 x 64 per eye)"));
  EXPECT_TRUE(
      log.Has("info ", "VR: 128 x 128 per eye (Vulkan, sRGB; the runtime recommends 128 x 128, scale 1.00)"));
  EXPECT_TRUE(log.Has("info ", "VR: Test Headset on Emberwell test runtime (room-scale play space)"));
  EXPECT_TRUE(log.Has("info ", "VR: CPU and GPU at their sustained high levels (CPU, GPU)"));
  // Having a session and running it are separate states: the start creates it, and polling brings
  // the event that begins it.
  EXPECT_TRUE(xr.HasSession());
  EXPECT_TRUE(xr.RoomScale());
  EXPECT_FALSE(xr.Running()) << "the session runs only once the runtime is ready";
  EXPECT_EQ(xr.AudioDevice(), L"{0.0.0.00000000}.{test-headset-audio}");

  PollUntilRunning();
  EXPECT_TRUE(xr.Running());
  EXPECT_EQ(log.Count("VR: the headset is showing the game"), 1);
  // Focus arrives later than the running state, so it takes one more poll.
  xr.PollEvents();
  EXPECT_TRUE(xr.Focused());
  EXPECT_NEAR(xr.FramePeriod(), 1.0f / 90.0f, 1e-6f);
  EXPECT_NEAR(xr.Head().position[1], 1.62f, 1e-6f);
  EXPECT_TRUE(xr.Head().valid);

  const auto chains = runtime.Records("xrCreateSwapchain");
  // The eyes' shared swapchain and the panel's are both made at the start, before any frame or
  // panel is asked for.
  ASSERT_GE(chains.size(), 2u);
  EXPECT_EQ(chains[0]["array"], 2) << "both eyes are the two layers of one image";
  EXPECT_EQ(chains[0]["width"], 128);
  EXPECT_EQ(chains[1]["width"], 1280) << "the menu panel";
  std::vector<std::string> profiles;
  for (const json& r : runtime.Records("xrSuggestInteractionProfileBindings")) profiles.push_back(r["profile"]);
  EXPECT_EQ(profiles, (std::vector<std::string>{"/interaction_profiles/oculus/touch_controller",
                                                "/interaction_profiles/valve/index_controller",
                                                "/interaction_profiles/khr/simple_controller"}));
}

TEST_F(XrVulkanSession, EachEyeDrawnByTheCallbackReachesTheHeadset) {
  // The runtime saves frame 1, which is the first frame rendered once the session runs.
  ASSERT_TRUE(Start({{"eye", {48, 40}}, {"png", {{"frame", 1}, {"path", runtime.PicturePath()}}}}));
  PollUntilRunning();
  ASSERT_TRUE(xr.Running());
  const float colours[2][4] = {{1, 0, 0, 1}, {0, 0, 1, 1}};
  int calls = 0;
  xr.RenderFrame(
      [&](int eye, Xr::Eye& target) {
        ++calls;
        // Both eyes share one image, so the layer number is what keeps the two clears apart.
        EXPECT_EQ(target.layer, eye);
        EXPECT_EQ(target.width, 48);
        EXPECT_EQ(target.height, 40);
        // The eyes sit 0.064 m apart, half of it to each side of the head's centre; the left one
        // has the negative x.
        EXPECT_NEAR(target.position[0], eye == 0 ? -0.032f : 0.032f, 1e-6f);
        EXPECT_NE(target.srgb_view, nullptr) << "the runtime offers the sRGB twin";
        ClearEye(target, colours[eye]);
      },
      nullptr);
  EXPECT_EQ(calls, 2);
  test::Picture picture;
  ASSERT_TRUE(test::ReadPicture(runtime.PicturePath(), picture));
  EXPECT_EQ(picture.width, 48);
  EXPECT_EQ(picture.height, 40);
  // This is the centre pixel of 48 x 40. Full and zero channels are the same with or without sRGB
  // encoding, so the match can be exact.
  EXPECT_EQ(picture.At(24, 20), (std::array<int, 3>{255, 0, 0})) << "view 0 is the left eye";
  const auto frames = runtime.Records("xrEndFrame");
  ASSERT_FALSE(frames.empty());
  const json& layers = frames.back()["layers"];
  ASSERT_EQ(layers.size(), 1u) << "no panel given: the projection alone";
  EXPECT_EQ(layers[0]["views"], 2);
  EXPECT_EQ(layers[0]["spacewarp"], false) << "SpaceWarp was not wanted";
}

TEST_F(XrVulkanSession, BothEyesWithSpaceWarpAndAPanel) {
  ASSERT_TRUE(Start({{"eye", {32, 32}}}));
  PollUntilRunning();
  const float origin[3] = {0, 0, 0}, identity[4] = {0, 0, 0, 1};
  // The eye-by-eye test above makes no such call and its layer comes out without SpaceWarp; here
  // the projection layer must carry it.
  xr.SetPlaySpace(true, origin, identity, 0.1f, 500.0f);
  Xr::Panel panel;
  panel.width = 1.2f;
  int calls = 0;
  xr.RenderFrame(
      [&](Xr::Eye(&eyes)[2]) {
        // This form of the callback runs once for both eyes, so one call is expected where the
        // other form gives two.
        ++calls;
        EXPECT_NE(eyes[0].motion_image, nullptr);
        EXPECT_NE(eyes[1].depth_layer_view, nullptr);
        EXPECT_EQ(eyes[0].panel, nullptr);
        ASSERT_NE(eyes[1].panel, nullptr) << "the right eye carries the panel";
        EXPECT_EQ(eyes[1].panel->width, 1280);
        EXPECT_EQ(eyes[0].image, eyes[1].image) << "one image, two layers";
      },
      &panel);
  EXPECT_EQ(calls, 1);
  const json layers = runtime.Records("xrEndFrame").back()["layers"];
  // The projection comes first and the panel second; OpenXR composes layers in order, so the panel
  // lies over the game.
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0]["spacewarp"], true);
  EXPECT_EQ(layers[1]["type"], "quad");
  EXPECT_NEAR(layers[1]["size"][0].get<float>(), 1.2f, 1e-6f);
  // Only the width is given. The height follows from the panel's 1280 x 720 pixels: 1.2 * 720 /
  // 1280 = 0.675.
  EXPECT_NEAR(layers[1]["size"][1].get<float>(), 0.675f, 1e-6f);
}

TEST_F(XrVulkanSession, NoPictureWantedEndsTheFrameEmptyWithoutCallbacks) {
  // The timeline turns drawing off from frame 1, the first one the test renders.
  ASSERT_TRUE(Start({{"timeline", {{{"frame", 1}, {"should_render", false}}}}}));
  PollUntilRunning();
  int calls = 0;
  xr.RenderFrame([&](int, Xr::Eye&) { ++calls; }, nullptr);
  EXPECT_EQ(calls, 0);
  // OpenXR wants every begun frame ended, so even a frame without a picture must reach xrEndFrame,
  // with no layers.
  ASSERT_FALSE(runtime.Records("xrEndFrame").empty());
  EXPECT_TRUE(runtime.Records("xrEndFrame").back()["layers"].empty());
}

TEST_F(XrVulkanSession, AFrameLeftOpenIsClosedBeforeTheNextWait) {
  ASSERT_TRUE(Start(json::object()));
  PollUntilRunning();
  // The test compares with this count, so it doesn't depend on how many frames ended while the
  // session was starting.
  const size_t before = runtime.Records("xrEndFrame").size();
  xr.PollEvents();  // the waited frame was never rendered
  const auto frames = runtime.Records("xrEndFrame");
  ASSERT_EQ(frames.size(), before + 1);
  EXPECT_TRUE(frames.back()["layers"].empty());
}

// The check every run of this folder ends with: clean for a run that keeps the frame loop, and
// failing, with the fault named, for one that ends its session inside a frame or hands the runtime
// a malformed record. The test steps in as the app for the one call the session code never makes.
TEST_F(XrVulkanSession, TheValidationCheckFailsARunThatBreaksTheFrameLoop) {
  // One round of the check. The flags build on each other: malformedEnd and endProperly have an
  // effect only when beginAnotherFrame is set.
  struct Case {
    const char* name;
    bool beginAnotherFrame;   // xrBeginFrame after the session's last frame
    bool malformedEnd;        // then xrEndFrame with a record of the wrong type
    bool endProperly;         // then xrEndFrame as it should be
    std::vector<std::string> errors;  // the start of each reported error
  } cases[] = {
      {"every frame ended", false, false, false, {}},
      {"ended inside a frame", true, false, false,
       {"OpenXR frame loop: xrEndSession: the session ended with a frame begun and never ended"}},
      {"a malformed end, then a proper one", true, true, true,
       {"OpenXR validation: [VALID_ERROR | VUID-XrFrameEndInfo-type-type | xrEndFrame]",
        "OpenXR validation: [VALID_ERROR | VUID-xrEndFrame-frameEndInfo-parameter | xrEndFrame]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records and errors from the round before must go first, or the counts below would mix two
    // runs.
    std::remove(runtime.RecordPath().c_str());
    runtime.TakeValidationErrors();
    ASSERT_TRUE(Start({{"eye", {32, 32}}}));
    PollUntilRunning();
    ASSERT_TRUE(xr.Running());
    int drawn = 0;
    xr.RenderFrame([&](int, Xr::Eye&) { ++drawn; }, nullptr);
    EXPECT_EQ(drawn, 2);
    // Kept to show later that the malformed call never got as far as the runtime.
    const size_t ended = runtime.Records("xrEndFrame").size();
    ASSERT_GE(ended, 1u);
    if (c.beginAnotherFrame) {
      const auto sessions = runtime.Records("xrCreateSession");
      ASSERT_FALSE(sessions.empty());
      // The runtime recorded the session handle as a number. The last record belongs to this
      // round, and turning it back into a handle lets the test call OpenXR directly.
      const auto session = reinterpret_cast<XrSession>(sessions.back()["session"].get<uintptr_t>());
      xr.PollEvents();  // the session code waits the next frame
      // The poll above is needed because OpenXR pairs each xrBeginFrame with an xrWaitFrame before
      // it.
      XrFrameBeginInfo begin{XR_TYPE_FRAME_BEGIN_INFO};
      ASSERT_EQ(xrBeginFrame(session, &begin), XR_SUCCESS);
      XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
      // OpenXR refuses a display time of zero or below, so a well-formed record needs a positive
      // one.
      end.displayTime = 1;
      end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
      if (c.malformedEnd) {
        // The copy spoils only the type and leaves the good record for the proper end below.
        XrFrameEndInfo wrong = end;
        wrong.type = XR_TYPE_FRAME_BEGIN_INFO;
        EXPECT_EQ(xrEndFrame(session, &wrong), XR_ERROR_VALIDATION_FAILURE) << "the layer stops it";
        EXPECT_EQ(runtime.Records("xrEndFrame").size(), ended) << "the runtime never saw it";
      }
      // The refused call left the frame open. Without this one the round would also report a
      // session ended inside a frame, as the second case does.
      if (c.endProperly) EXPECT_EQ(xrEndFrame(session, &end), XR_SUCCESS);
    }
    xr.EndSession();
    ctx.Shutdown();
    // The errors are taken out here because they are expected; left behind, they would fail the
    // test in the check that ends each run.
    const std::vector<std::string> errors = runtime.TakeValidationErrors();
    // Equal sizes are required before the loop, which uses one index for both lists.
    ASSERT_EQ(errors.size(), c.errors.size()) << ::testing::PrintToString(errors);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message may vary.
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
  }
}

TEST_F(XrVulkanSession, AHeadsetThatSleepsStopsAndStartsAgain) {
  ASSERT_TRUE(Start({{"timeline", {{{"frame", 3}, {"state", "STOPPING"}}, {{"frame", 6}, {"state", "READY"}}}}}));
  // The pause lies in the middle of the loop and is over by its end, so it has to be noted while
  // it lasts.
  bool stopped = false;
  for (int i = 0; i < 20; ++i) {
    xr.PollEvents();
    if (!xr.Running() && log.Count("VR: the headset stopped showing the game") == 1) stopped = true;
  }
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(xr.Running()) << "READY began the session again";
  // Once for the first start and once after the pause.
  EXPECT_EQ(log.Count("VR: the headset is showing the game"), 2);
  EXPECT_FALSE(xr.Lost());
}

TEST_F(XrVulkanSession, ExitingMarksTheLayerLost) {
  ASSERT_TRUE(Start({{"timeline", {{{"frame", 2}, {"state", "EXITING"}}}}}));
  for (int i = 0; i < 6; ++i) xr.PollEvents();
  // This is what sets an exit apart from a sleep: the stopped session above wasn't lost and could
  // begin again, while this one is over for good.
  EXPECT_TRUE(xr.Lost());
  EXPECT_FALSE(xr.Running());
}

TEST_F(XrVulkanSession, ControllersAreReadWhileFocusedAndEmptiedWhenNot) {
  // Inputs not named here stay at rest: the left hand has no "secondary" and must read false, and
  // the right has no "grip" and so no valid pose.
  const json left = {{"grip", {-0.2, 1.0, -0.3}}, {"aim", {-0.2, 1.1, -0.4}}, {"trigger", 0.7}, {"primary", true},
                     {"stick", {0.5, -0.25}}};
  const json right = {{"squeeze", 0.4}, {"secondary", true}, {"stick_click", true}, {"stick", {1.0, 0.0}}};
  ASSERT_TRUE(Start({{"left", left}, {"right", right}, {"timeline", {{{"frame", 6}, {"state", "VISIBLE"}}}}}));
  // Three polls are enough to gain focus and stay short of frame 6, where the script takes it
  // away.
  for (int i = 0; i < 3; ++i) xr.PollEvents();
  ASSERT_TRUE(xr.Focused());
  const Xr::Hand& l = xr.GetHand(0);
  EXPECT_FLOAT_EQ(l.trigger, 0.7f);
  EXPECT_TRUE(l.primary);
  EXPECT_FALSE(l.secondary);
  EXPECT_FLOAT_EQ(l.stick[0], 0.5f);
  EXPECT_FLOAT_EQ(l.stick[1], -0.25f);
  EXPECT_TRUE(l.grip.valid);
  EXPECT_FLOAT_EQ(l.grip.position[2], -0.3f);
  EXPECT_TRUE(l.aim.valid);
  const Xr::Hand& r = xr.GetHand(1);
  EXPECT_FLOAT_EQ(r.squeeze, 0.4f);
  EXPECT_TRUE(r.secondary);
  EXPECT_TRUE(r.stick_click);
  EXPECT_FLOAT_EQ(r.stick[0], 1.0f) << "the right stick is the turn action";
  EXPECT_FALSE(r.grip.valid) << "an untracked controller keeps its buttons but has no pose";

  // Strength is held between 0 and 1: 1.5 arrives as 1.0, and -0.2 on the next line as 0.0.
  // Neither call is dropped, and 0.05 s becomes 50,000,000 ns.
  xr.Haptic(0, 1.5f, 0.05f);
  xr.Haptic(1, -0.2f, 0.1f);
  auto pulses = runtime.Records("xrApplyHapticFeedback");
  ASSERT_EQ(pulses.size(), 2u);
  EXPECT_EQ(pulses[0]["hand"], "left");
  EXPECT_EQ(pulses[0]["duration_ns"], 50'000'000);
  EXPECT_FLOAT_EQ(pulses[0]["amplitude"].get<float>(), 1.0f);
  EXPECT_EQ(pulses[1]["hand"], "right");
  EXPECT_FLOAT_EQ(pulses[1]["amplitude"].get<float>(), 0.0f);

  for (int i = 0; i < 5 && xr.Focused(); ++i) xr.PollEvents();
  EXPECT_FALSE(xr.Focused());
  // A visible session without focus goes on showing frames; only its input is cut off.
  EXPECT_TRUE(xr.Running());
  EXPECT_FLOAT_EQ(xr.GetHand(0).trigger, 0.0f) << "not focused: empty hands";
  EXPECT_FALSE(xr.GetHand(0).grip.valid);
  EXPECT_FALSE(xr.GetHand(1).secondary);
  xr.Haptic(0, 1.0f, 0.05f);
  EXPECT_EQ(runtime.Records("xrApplyHapticFeedback").size(), 2u) << "vibration is dropped when not focused";
}

TEST_F(XrVulkanSession, TheSimpleControllerGivesClicksAndTheMenuButton) {
  // The script sets more than this controller has. The trigger's 0.7 comes through as a full
  // click, while the primary button and the stick have nothing bound and must stay at rest.
  ASSERT_TRUE(Start({{"profile", "/interaction_profiles/khr/simple_controller"},
                     {"left", {{"trigger", 0.7}, {"secondary", true}, {"primary", true}, {"stick", {1, 1}}}},
                     {"right", {{"secondary", true}}}}));
  for (int i = 0; i < 3; ++i) xr.PollEvents();
  ASSERT_TRUE(xr.Focused());
  EXPECT_FLOAT_EQ(xr.GetHand(0).trigger, 1.0f) << "a click bound to a value";
  EXPECT_TRUE(xr.GetHand(0).secondary) << "the left menu button";
  EXPECT_FALSE(xr.GetHand(0).primary);
  EXPECT_FLOAT_EQ(xr.GetHand(0).stick[0], 0.0f);
  // The right hand's "secondary" is set in the script too, but the menu button is bound on the
  // left only.
  EXPECT_FALSE(xr.GetHand(1).secondary);
}

TEST_F(XrVulkanSession, IndexControllersHaveAAndBOnBothHands) {
  ASSERT_TRUE(Start({{"profile", "/interaction_profiles/valve/index_controller"},
                     {"left", {{"primary", true}}},
                     {"right", {{"secondary", true}}}}));
  for (int i = 0; i < 3; ++i) xr.PollEvents();
  EXPECT_TRUE(xr.GetHand(0).primary);
  EXPECT_TRUE(xr.GetHand(1).secondary);
}

TEST_F(XrVulkanSession, StartsAndSettingsTheRuntimeShapes) {
  // One start with its own runtime script, SpaceWarp variable and scale. The rounds share the
  // fixture, so each must take down its session and context before the next.
  struct Case {
    const char* name;
    json script;
    const char* spaceWarpEnv;  // null: unset
    // The scale is held between 0.5 and 2 before use. 0.3 becomes 0.5, so 256 gives 128; 3.0
    // becomes 2.0, so 200 x 100 gives 400 x 200, and the largest width then cuts it to 240 x 200.
    float scale;
    std::vector<std::string> expectLines;
    // Expected both from SpaceWarpEnabled and for the extension being requested. It stays true in
    // the round with B8G8R8A8_UNORM alone, where the extension is on but the swapchains it needs
    // can't be made.
    bool spaceWarp;
  } cases[] = {
      {"no STAGE", {{"stage", false}}, nullptr, 1.0f,
       {"VR: Test Headset on Emberwell test runtime (seated play space)"}, true},
      {"QS_SPACEWARP 0", json::object(), "0", 1.0f, {}, false},
      {"QS_SPACEWARP 00", json::object(), "00", 1.0f, {}, true},
      {"QS_SPACEWARP empty", json::object(), "", 1.0f, {}, true},
      {"B8G8R8A8_UNORM only", {{"formats", {44}}}, nullptr, 0.3f,
       {"VR: 128 x 128 per eye (Vulkan, RGBA8; the runtime recommends 256 x 256, scale 0.50)",
        "VR: SpaceWarp is off (the runtime offers no RGBA16F or depth swapchain)"},
       true},
      {"largest eye", {{"eye", {200, 100}}, {"max_eye", {240, 4096}}}, nullptr, 3.0f,
       {"VR: 240 x 200 per eye (Vulkan, sRGB; the runtime recommends 200 x 100, scale 2.00)"}, true},
      {"no audio id", {{"extensions", {"XR_KHR_vulkan_enable2"}}}, nullptr, 1.0f, {}, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before Start, because the choice decides which extensions the instance asks for.
    if (c.spaceWarpEnv) setenv("QS_SPACEWARP", c.spaceWarpEnv, 1);
    else unsetenv("QS_SPACEWARP");
    // A line left from an earlier round could otherwise satisfy this one.
    log.Clear();
    ASSERT_TRUE(Start(c.script, c.scale));
    for (const std::string& line : c.expectLines) EXPECT_TRUE(log.Contains(line)) << line;
    EXPECT_EQ(xr.SpaceWarpEnabled(), c.spaceWarp);
    const json extensions = runtime.Records("xrCreateInstance").back()["extensions"];
    EXPECT_EQ(std::find(extensions.begin(), extensions.end(), "XR_FB_space_warp") != extensions.end(), c.spaceWarp);
    if (std::string(c.name) == "no STAGE") EXPECT_FALSE(xr.RoomScale());
    if (std::string(c.name) == "no audio id") EXPECT_TRUE(xr.AudioDevice().empty());
    xr.EndSession();
    ctx.Shutdown();
    std::remove(runtime.RecordPath().c_str());
  }
  unsetenv("QS_SPACEWARP");
}

TEST_F(XrVulkanSession, TheDepthSwapchainTakesD32WithoutD24S8) {
  // The list has D32 (126) and D16 (124) but not D24S8 (129), so the depth choice must fall to its
  // second preference.
  ASSERT_TRUE(Start({{"formats", {50, 44, 97, 126, 124}}}));
  bool d32 = false;
  // The loop looks through all swapchains, so the test doesn't depend on where the depth one comes
  // in the order.
  for (const json& r : runtime.Records("xrCreateSwapchain")) d32 = d32 || r["format"] == 126;
  EXPECT_TRUE(d32);
  EXPECT_TRUE(log.Contains("VR: SpaceWarp available"));
}

TEST_F(XrVulkanSession, FailuresOnTheWayInAreWarnedAndLeaveNothing) {
  runtime.Script({{"fail", {"xrCreateVulkanDeviceKHR"}}});
  // The first step still succeeds: the injected failure lies in device creation, which only Init
  // reaches.
  ASSERT_TRUE(xr.StartVulkan("Xr Test"));
  EXPECT_FALSE(ctx.Init(nullptr, true, HeadsetVulkanOf(xr)));
  EXPECT_TRUE(log.Has("warn ", "VR: xrCreateVulkanDeviceKHR failed (XR_ERROR_RUNTIME_FAILURE)"));
  ctx.Shutdown();
  xr.EndSession();
  EXPECT_FALSE(xr.VulkanReady());

  struct Case {
    // The OpenXR call that the runtime is told to fail; the next field is the warning it must lead
    // to.
    const char* entry;
    const char* line;
    bool vulkanStarts;
  } cases[] = {
      {"xrCreateInstance", "VR: starting VR (xrCreateInstance) failed (-2)", false},  // no instance yet: the number
      {"xrGetSystem", "VR: no headset found by Emberwell test runtime (XR_ERROR_RUNTIME_FAILURE); playing on the desktop",
       false},
      {"xrGetVulkanGraphicsRequirements2KHR", "VR: Vulkan requirements failed (XR_ERROR_RUNTIME_FAILURE)", false},
      {"xrCreateSession", "VR: xrCreateSession failed (XR_ERROR_RUNTIME_FAILURE)", true},
      {"xrCreateActionSet", "VR: xrCreateActionSet failed (XR_ERROR_RUNTIME_FAILURE)", true},
      {"xrAttachSessionActionSets", "VR: xrAttachSessionActionSets failed (XR_ERROR_RUNTIME_FAILURE)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    log.Clear();
    // The validation layer can't pass a runtime's failed instance on: it fails the call itself
    // (XR_ERROR_INITIALIZATION_FAILED, after an internal error of its own), so this one goes without it.
    const bool bare = std::string(c.entry) == "xrCreateInstance";
    if (bare) unsetenv("XR_ENABLE_API_LAYERS");
    EXPECT_FALSE(Start({{"fail", {c.entry}}}));
    // Put back at once, so that the later rounds run with the validation layer again.
    if (bare) setenv("XR_ENABLE_API_LAYERS", test::kXrCoreValidation, 1);
    EXPECT_TRUE(log.Has("warn ", c.line)) << c.line;
    EXPECT_FALSE(xr.HasSession());
    // Checked before EndSession, so a failed start must have undone its own work, even in the
    // rounds where instance and device were already made.
    EXPECT_FALSE(xr.VulkanReady());
    xr.EndSession();
    ctx.Shutdown();
  }

  log.Clear();
  // These names stand for optional parts: one controller profile, the aim poses and the menu
  // panel. All three fail in the same start, and the session must still come up.
  ASSERT_TRUE(Start({{"fail", {"/interaction_profiles/valve/index_controller", "aim_pose_space", "panel_swapchain"}}}));
  EXPECT_TRUE(log.Has("info ", "VR: no bindings for /interaction_profiles/valve/index_controller (XR_ERROR_PATH_UNSUPPORTED)"));
  // One warning for each hand's aim space.
  EXPECT_EQ(log.Count("VR: aim space failed (XR_ERROR_RUNTIME_FAILURE)"), 2);
  EXPECT_TRUE(log.Has("warn ", "VR: xrCreateSwapchain (the menu panel) failed (XR_ERROR_RUNTIME_FAILURE)"));
  EXPECT_TRUE(xr.HasSession()) << "a refused profile, a failed space or panel don't stop the session";
}

// Stands outside the fixture because it needs neither the test runtime nor a Vulkan context.
TEST(XrNoRuntime, OneWarningAndNoInstance) {
  test::TempDir dir;
  setenv("XR_RUNTIME_JSON", (dir / "missing.json").c_str(), 1);
  LogCapture log;
  Xr xr;
  EXPECT_FALSE(xr.StartVulkan("Xr Test"));
  // Counted, not just found: the failed start must say this once and not repeat it.
  EXPECT_EQ(log.Count("VR: no OpenXR runtime installed (Meta Quest Link, SteamVR...); playing on the desktop"), 1);
  EXPECT_FALSE(xr.VulkanReady());
  EXPECT_FALSE(xr.HasSession());
  xr.PollEvents();  // harmless without an instance
}

TEST(XrProjection, IsRightHandedWithClipDepthMinusOneToOne) {
  // The angles are left, right, up and down in radians, 45 degrees each. The tangent of 45 degrees
  // is 1, so both scales are 2 / (1 + 1) = 1, and equal sides leave no sideways shift in m[8].
  const float fov[4] = {-0.7853982f, 0.7853982f, 0.7853982f, -0.7853982f};
  float m[16];
  Xr::Projection(fov, 0.1f, 100.0f, m);
  EXPECT_NEAR(m[0], 1.0f, 1e-5f);
  EXPECT_NEAR(m[5], 1.0f, 1e-5f);
  EXPECT_NEAR(m[8], 0.0f, 1e-5f);
  // This makes the clip w equal to -z, so points ahead of the eye, where z is negative, get a
  // positive w.
  EXPECT_FLOAT_EQ(m[11], -1.0f);
  // A point on the near plane maps to depth -1, one on the far plane to +1.
  auto depth = [&](float z) { return (m[10] * z + m[14]) / -z; };
  // These two depths fix m[10] at about -1.002 and m[14] at about -0.2002. At z = -0.1 that gives
  // (0.1002 - 0.2002) / 0.1 = -1, and at z = -100 it gives (100.2002 - 0.2002) / 100 = 1.
  EXPECT_NEAR(depth(-0.1f), -1.0f, 1e-4f);
  EXPECT_NEAR(depth(-100.0f), 1.0f, 1e-4f);
}

}  // namespace
}  // namespace qs

// The VR layer on OpenGL through the real loader and the test runtime, on the window's GLX context
// (llvmpipe under Xvfb): one swapchain per eye, framebuffers for the callbacks, the picture.
#include <gtest/gtest.h>

#include "app/core/GlLoader.h"
#include "app/core/Window.h"
#include "support/LogCapture.h"
#include "support/Png.h"
#include "xr/Xr.h"
#include "xr/XrTestRuntime.h"

namespace qs {
namespace {

using nlohmann::json;

// Runs the VR layer against a scripted runtime, using the OpenGL context of a real window. Start
// hands over the script, opens the session and polls until it runs; a test then renders a frame
// and compares the log, the runtime's records and the saved picture with what it expects. The
// session depends on the window's context, so TearDown ends it before the window goes.
class XrOpenGlSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ASSERT_TRUE(window.Create(64, 64, "Xr Test", false, false, false, true));
  }
  // GoogleTest calls this even after SetUp skipped the test, so both calls must also cope with
  // nothing having been started.
  void TearDown() override {
    xr.EndSession();
    window.Destroy();
  }

  bool Start(json script) {
    // The script has to be in place before the start, because it also decides which extensions and
    // formats the runtime offers.
    runtime.Script(std::move(script));
    if (!xr.StartOpenGl(window.handle, "Xr Test", 1.0f)) return false;
    // Opening the session isn't enough: it runs once the runtime's state events have been polled.
    // The limit of ten makes a runtime that never gets ready a failure, not a hang.
    for (int i = 0; i < 10 && !xr.Running(); ++i) xr.PollEvents();
    return xr.Running();
  }

  // Members are destroyed in reverse order, so xr goes before the window, the log and the runtime.
  test::XrTestRuntime runtime;
  test::LogCapture log;
  Window window;
  Xr xr;
};

TEST_F(XrOpenGlSession, EachEyeClearedByTheCallbackReachesTheHeadset) {
  ASSERT_TRUE(Start({{"eye", {96, 80}}, {"png", {{"frame", 1}, {"path", runtime.PicturePath()}}}}));
  EXPECT_TRUE(log.Has("info ", "VR: 96 x 80 per eye (sRGB; the runtime recommends 96 x 80, scale 1.00)"));
  EXPECT_FALSE(xr.SpaceWarpEnabled()) << "SpaceWarp is never enabled with OpenGL";
  // Green and magenta share no channel, so swapped eyes would show as (255, 0, 255) in the picture
  // of view 0.
  const float colours[2][3] = {{0, 1, 0}, {1, 0, 1}};
  int calls = 0;
  xr.RenderFrame(
      [&](int eye, Xr::Eye& target) {
        ++calls;
        // Inside a lambda a failed ASSERT leaves only the lambda: this eye stays undrawn and the
        // test goes on.
        ASSERT_NE(target.framebuffer, 0u);
        EXPECT_EQ(target.image, nullptr);
        EXPECT_EQ(target.width, 96);
        glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
        glViewport(0, 0, target.width, target.height);
        glClearColor(colours[eye][0], colours[eye][1], colours[eye][2], 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
      },
      nullptr);
  EXPECT_EQ(calls, 2);
  test::Picture picture;
  ASSERT_TRUE(test::ReadPicture(runtime.PicturePath(), picture));
  EXPECT_EQ(picture.width, 96);
  EXPECT_EQ(picture.height, 80);
  EXPECT_EQ(picture.At(48, 40), (std::array<int, 3>{0, 255, 0})) << "view 0 is the left eye";

  const auto chains = runtime.Records("xrCreateSwapchain");
  // The eyes' swapchains come first, with one layer each, unlike the single two-layer image used
  // on Vulkan.
  ASSERT_GE(chains.size(), 3u);
  EXPECT_EQ(chains[0]["array"], 1);
  EXPECT_EQ(chains[1]["array"], 1);
  const json extensions = runtime.Records("xrCreateInstance").at(0)["extensions"];
  EXPECT_EQ(std::find(extensions.begin(), extensions.end(), "XR_FB_space_warp"), extensions.end());
}

TEST_F(XrOpenGlSession, OnlyRgba8OfferedIsAPlainChoice) {
  // 0x8058 is OpenGL's RGBA8. With no sRGB format on offer the session still starts, and the log
  // names the plain format.
  ASSERT_TRUE(Start({{"formats", {0x8058}}}));
  EXPECT_TRUE(log.Has("info ", "VR: 256 x 256 per eye (RGBA8; the runtime recommends 256 x 256, scale 1.00)"));
}

TEST_F(XrOpenGlSession, APanelWithADrawFunctionIsDrawnAndShown) {
  ASSERT_TRUE(Start({{"eye", {32, 32}}}));
  Xr::Panel panel;
  panel.width = 1.2f;
  int drawn = 0;
  panel.draw = [&](uint32_t framebuffer, int width, int height) {
    ++drawn;
    EXPECT_NE(framebuffer, 0u);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
  };
  // This form of the callback gets both eyes at once. It draws nothing, since only the panel
  // matters here.
  xr.RenderFrame([](Xr::Eye(&)[2]) {}, &panel);
  EXPECT_EQ(drawn, 1);
  const json layers = runtime.Records("xrEndFrame").back()["layers"];
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[1]["type"], "quad");
}

TEST_F(XrOpenGlSession, NoOpenGlExtensionIsWarned) {
  // Everything but OpenGL: the loader keeps the first list it read while no instance exists, and a
  // shorter one would refuse the extensions later tests in this process ask for.
  runtime.Script({{"extensions",
                   {"XR_KHR_vulkan_enable2", "XR_FB_space_warp", "XR_EXT_performance_settings",
                    "XR_OCULUS_audio_device_guid"}}});
  EXPECT_FALSE(xr.StartOpenGl(window.handle, "Xr Test", 1.0f));
  EXPECT_TRUE(log.Has("warn ", "VR: the VR runtime doesn't support OpenGL games; playing on the desktop"));
  EXPECT_FALSE(xr.HasSession());
}

}  // namespace
}  // namespace qs

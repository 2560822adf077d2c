// The application's start-up, frame and shut-down order, seen through its trace in a real OpenGL
// run on Mesa's llvmpipe (under xvfb-run), and what construction alone must not do.
#include "app/Application.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qs {
namespace {

// The index of the first step with that name at or after `from`; -1 when there is none.
int Find(const std::vector<std::string>& steps, const std::string& name, int from = 0) {
  for (int i = std::max(from, 0); i < static_cast<int>(steps.size()); ++i)
    if (steps[i] == name) return i;
  return -1;
}

// Every name appears, in this order, from `from` on.
void ExpectInOrder(const std::vector<std::string>& steps, const std::vector<std::string>& names, int from = 0) {
  int at = from;
  for (const std::string& name : names) {
    int found = Find(steps, name, at);
    ASSERT_GE(found, 0) << name << " missing after step " << at;
    at = found + 1;
  }
}

class ApplicationRun : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QS_USER_DIR", m_user.path().c_str(), 1);
    setenv("QS_AUDIO_NULL", "1", 1);
  }
  test::TempDir m_user;
};

TEST_F(ApplicationRun, ConstructionAloneOpensNothing) {
  {
    Application app;
  }
  EXPECT_FALSE(Window::GlfwActive());
  EXPECT_TRUE(std::filesystem::is_empty(m_user.path())) << "no log file or folder is made";
}

TEST_F(ApplicationRun, StartUpFramesAndShutDownRunInTheirOrder) {
  QS_SKIP_WITHOUT_DISPLAY();
  AppOptions options;
  options.use_vulkan = false;
  options.width = 320;
  options.height = 240;
  options.screenshot_path = (m_user / "frames.png").string();  // a fixed number of frames, then the end
  options.frames = 3;
  std::vector<std::string> steps;
  Application app;
  app.SetTrace([&](const char* step) { steps.push_back(step); });
  ASSERT_EQ(app.Run(options), 0);

  ExpectInOrder(steps, {"log", "window", "opengl", "audio", "ui", "plugins", "settings", "StartScene", "level"});
  const int firstFrame = Find(steps, "Frame");
  ASSERT_GT(firstFrame, Find(steps, "StartScene")) << "frames run after the level started";
  ExpectInOrder(steps,
                {"Frame", "Input", "Scripts", "Plugins", "Cinematics", "World", "Navigation", "Physics", "Particles",
                 "Network", "Audio", "Render", "HUD and menus", "Present", "Frame"},
                firstFrame);
  const int shutdown = Find(steps, "shutdown");
  ASSERT_GT(shutdown, firstFrame);
  ExpectInOrder(steps, {"shutdown", "audio down", "renderer down", "window down"}, shutdown);
  EXPECT_EQ(Find(steps, "Frame", shutdown), -1) << "no frame after shut-down began";
  EXPECT_EQ(app.Context().upscalers, std::vector<std::string>{"taa"}) << "an OpenGL run offers TAA alone";
  glm::vec4 colour;
  EXPECT_FALSE(app.Context().spacewarp_sampler(0, {0.5f, 0.5f}, colour)) << "per-view read-back is Vulkan's only";
}

}  // namespace
}  // namespace qs

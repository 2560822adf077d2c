// What a script reads of the GPU's pass times: the passes the newest timed frame ran, on both
// renderers; path tracing switched on shows its pass, switched off leaves it.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/ScriptLog.h"
#include "support/SwiftShader.h"

#include <gtest/gtest.h>

#include <string>

namespace qs {
namespace {

// Prints the pass names render_stats().gpu holds at the frames asked, path tracing on from frame 2
// to frame 30.
constexpr const char* kScript = R"lua(
local frame = 0
local function passes(tag)
  local names = {}
  for name, ms in pairs(render_stats().gpu) do names[#names + 1] = name end
  table.sort(names)
  print(tag .. ' [' .. table.concat(names, '|') .. ']')
end
function on_update()
  frame = frame + 1
  if frame == 2 then graphics{path_tracing = true} end
  if frame == 28 then passes('tracing') end
  if frame == 30 then graphics{path_tracing = false} end
  if frame == 56 then passes('after') end
  if frame == 57 then quit() end
end
)lua";

// Finds the first printed line that starts with the tag, a space and an opening bracket, and cuts
// off the tag and the space: "after [a|b]" gives "[a|b]". With no such line the result is an empty
// string, so a caller needs one check that expects text to be present.
std::string Printed(const std::string& log, const std::string& tag) {
  for (const std::string& line : test::PrintedLines(log))
    if (line.rfind(tag + " [", 0) == 0) return line.substr(tag.size() + 1);
  return "";
}

TEST(GpuTimes, APassSwitchedOffLeavesTheTimesScriptsRead) {
  test::DisplayHold hold;
  test::TempDir dir;
  test::LevelBuilder level;
  level.AddNode({.name = "Box", .mesh = level.AddMesh({test::CubePrimitive()}), .translation = {0, 1, -3}});
  level.SetSceneExtras(R"({"qs_player": false})");
  ASSERT_TRUE(level.Write(dir / "box.glb"));
  test::WriteText(dir / "passes.lua", kScript);
  for (const bool vulkan : {false, true}) {
    SCOPED_TRACE(vulkan ? "Vulkan" : "OpenGL");
    test::PlayerRunOptions options;
    options.args = {vulkan ? "--vulkan" : "--opengl", "--size", "160", "90", "--script", (dir / "passes.lua").string(),
                    "--timeout", "300", (dir / "box.glb").string()};
    options.env = {{"QS_AUDIO_NULL", "1"}, {"QS_LEAN", "0"}};
    if (vulkan) {
      options.env["VK_ICD_FILENAMES"] = test::kSwiftShaderIcd;
      options.unsetEnv = {"QS_SINGLE_TARGET", "QS_MSAA", "QS_VK_LEGACY", "QS_SHADER_DIR"};
    }
    // The two rounds share the level and the script but not the user folder, so nothing the OpenGL
    // run leaves there can reach the Vulkan run.
    options.userDir = dir / (vulkan ? "vk-user" : "gl-user");
    options.workingDir = dir.path();
    options.timeLimitSeconds = 300;
    const test::PlayerRun run = test::RunPlayer(options);
    ASSERT_EQ(run.exitCode, 0) << run.standardError << run.log;
    // Each line is printed 26 updates after its switch: on at 2 and read at 28, off at 30 and read
    // at 56.
    const std::string tracing = Printed(run.log, "tracing"), after = Printed(run.log, "after");
    EXPECT_NE(tracing.find("path tracing"), std::string::npos) << tracing << "\n" << run.log;
    EXPECT_EQ(after.find("path tracing"), std::string::npos) << after;
    // An empty string would satisfy the check above. This one fails on it, so the two together
    // show that the line was printed and only the switched-off pass left it.
    EXPECT_NE(after.find("sky + opaque"), std::string::npos) << "the passes that still run stay: " << after;
  }
}

}  // namespace
}  // namespace qs

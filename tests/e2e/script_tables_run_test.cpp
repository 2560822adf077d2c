// Runs of the real player on the built-in test level with a script that drives the input, player,
// camera and ui tables one step per frame, and a screenshot of a scripted menu.
#include "support/PlayerRunner.h"
#include "support/ScriptLog.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace qs {
namespace {

// One step per frame; a step returning false runs again in the next frame. The menu is drawn in
// every frame of the steps from 14 on, so its button has the focus before Enter comes.
const char* kSteps = R"lua(
local t0, y0
local steps = {
  function() input.simulate("jump") end,
  function() print("jump1", tostring(input.down("jump")), tostring(input.pressed("jump"))) end,
  function() print("jump2", tostring(input.down("jump")), tostring(input.pressed("jump")))
    input.simulate("jump", false); input.simulate("Look"); print("after Look") end,
  function() look(0, 0) end,
  function() local f = camera.forward(); print(string.format("forward %.3f %.3f %.3f", f.x, f.y, f.z))
    move_player(0, 1); t0 = time.now; y0 = player.position.y end,
  function() if time.now - t0 < 1.0 then return false end
    move_player(nil); print(string.format("walked %.2f", player.position.y - y0)); t0 = time.now end,
  -- Once it has had half a second to come to rest, the player stays put (long frames slide further).
  function() if time.now - t0 < 0.5 then return false end; y0 = player.position.y; t0 = time.now end,
  function() if time.now - t0 < 0.5 then return false end
    print(string.format("after stop %.2f", player.position.y - y0)) end,
  function() end,
  function() set_checkpoint(vec3(5, -10, 0)); respawn() end,
  function() end,
  function() print(string.format("x %.2f", player.position.x)) end,
  function() print("view", camera.view("side")); print("ortho", camera.ortho(0), camera.ortho(false))
    print("behind", camera.to_screen(camera.position() - camera.forward() * 5)) end,
  function() look(0, 0); camera.kick(5); t0 = time.now end,
  function() if time.now - t0 < 1.0 then return false end
    print(string.format("pitch after kick %.2f", math.deg(math.asin(camera.forward().z)))) end,
  function() end,
  function() ui.simulate("key", "enter") end,
  function() ui.simulate("key", "enter", false) end,
  function() local r = ui.rect("Go"); print("rect width", r[3])
    ui.simulate("pad", "zz"); ui.controls{{"Jump it", "Jump"}} end,
  function() end, function() end, function() end,
  function() quit() end,
}
local at = 1
print("on_start button", tostring(ui.button("Go")))
function on_update(dt)
  if at >= 15 and at <= 22 then
    ui.menu("Test", function() if ui.button("Go") then print("clicked") end end)
  end
  if steps[at] and steps[at]() ~= false then at = at + 1 end
end
)lua";

// The number after a printed prefix, or NaN when the line is missing.
double Printed(const std::vector<std::string>& lines, const std::string& prefix) {
  // Only a match at the very start of a line counts, and the first such line wins. atof reads from
  // just behind the prefix and stops at the first character that is not part of a number.
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size());
  // NaN makes every comparison false, so a line the script never printed fails EXPECT_GT,
  // EXPECT_LT and EXPECT_NEAR alike instead of passing as 0.
  return std::nan("");
}

// Compares whole lines, unlike Printed: a line with anything before or after the text is not
// counted.
int Count(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const std::string& l : lines) n += l == line;
  return n;
}

// The run is over before anything is checked. The script leaves its findings as printed lines, and
// the expectations below follow the order of its steps.
TEST(ScriptTablesRun, EachStepOfTheScriptActsInItsOwnFrame) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  test::WriteText(dir / "t.lua", kSteps);
  test::PlayerRunOptions run;
  // The script ends the run itself with quit() in its last step; the timeout bounds a run in which
  // a waiting step keeps returning false.
  run.args = {"--opengl", "--size", "640", "480", "--script", (dir / "t.lua").string(), "--timeout", "120"};
  run.env["QS_AUDIO_NULL"] = "1";
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  const std::vector<std::string> lines = test::ScriptLines(result.log);
  auto has = [&](const std::string& line) { return Count(lines, line) > 0; };

  // Values printed by one call stand two spaces apart in these lines, while text from
  // string.format keeps its single spaces. This button is asked for while the script loads,
  // outside any menu, and gives false.
  EXPECT_TRUE(has("on_start button  false")) << result.log;
  // The key simulated in one frame is down and newly pressed in the next. One frame later it is
  // still down but no longer pressed, since nothing has released it yet.
  EXPECT_TRUE(has("jump1  true  true")) << result.log;
  EXPECT_TRUE(has("jump2  true  false")) << result.log;
  // An unknown key is reported by a log line and does not abort the step: the print behind it in
  // the same function still runs.
  EXPECT_TRUE(has("Script input.simulate: unknown key \"Look\"")) << result.log;
  EXPECT_TRUE(has("after Look")) << "the script goes on";

  // A tiny negative x is printed with its sign by %.3f, so both spellings of zero are accepted.
  EXPECT_TRUE(has("forward 0.000 1.000 0.000") || has("forward -0.000 1.000 0.000")) << result.log;
  EXPECT_GT(Printed(lines, "walked "), 1.0) << result.log;
  EXPECT_LT(std::abs(Printed(lines, "after stop ")), 0.2) << "move_player(nil) stops the player";
  // The respawn gets an empty step before the position is read; 5 is the x of the checkpoint set
  // just before it.
  EXPECT_NEAR(Printed(lines, "x "), 5.0, 0.05) << result.log;

  // A refused name leaves the view alone: the call logs this line and still returns the current
  // view.
  EXPECT_TRUE(has("Script camera.view: use \"first\" or \"third\", not \"side\"")) << result.log;
  EXPECT_TRUE(has("view  first")) << result.log;
  EXPECT_NEAR(Printed(lines, "ortho  "), 0.01, 1e-6) << result.log;
  // Both ortho results come from one print, so the line must begin with the prefix and end in nil.
  // The size test comes first because size() - 5 would wrap round on a shorter line.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("ortho  ", 0) == 0 && l.size() > 4 &&
                                                           l.compare(l.size() - 5, 5, "  nil") == 0; }),
            lines.end())
      << "camera.ortho(false) gives nil";
  // The point lies 5 units behind the camera, where it has no place on the screen, so both
  // coordinates are nil.
  EXPECT_TRUE(has("behind  nil  nil")) << result.log;
  // The script works out the pitch as the arcsine of the forward vector's z, one second after a
  // kick from level: 5 up less the 3 given back leaves 2.
  EXPECT_NEAR(Printed(lines, "pitch after kick "), 2.0, 0.05) << "a kick of 5 gives back 3 degrees";

  // Enter goes down in one step and up in the next while the menu is drawn in each frame, and the
  // button must answer that one press once.
  EXPECT_EQ(Count(lines, "clicked"), 1) << result.log;
  EXPECT_TRUE(has("rect width  360.0")) << result.log;
  EXPECT_TRUE(has("Script ui.simulate: unknown pad \"zz\"")) << result.log;
  // Action names are case-sensitive: "jump" works in the first step, "Jump" is refused here.
  EXPECT_TRUE(has("Script ui.controls: each entry is {\"Label\", \"action\"}; unknown action \"Jump\"")) << result.log;
}

TEST(ScriptTablesRun, AScriptedMenuShowsItsDarkBackgroundOverTheSky) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  test::WriteText(dir / "menu.lua", R"lua(
    function on_update()
      ui.menu("Paused", function()
        ui.text("A menu drawn by a script")
        ui.button("Resume")
        ui.button("Quit")
      end)
    end)lua");
  const std::string png = (dir / "menu.png").string();
  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "640", "480", "--script", (dir / "menu.lua").string(), "--screenshot", png,
              "--frames", "6"};
  run.env["QS_AUDIO_NULL"] = "1";
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  int w = 0, h = 0, n = 0;
  // The last argument asks for three channels whatever the file holds, so the offsets below can
  // count 3 bytes a pixel; n receives the file's own channel count.
  unsigned char* pixels = stbi_load(png.c_str(), &w, &h, &n, 3);
  ASSERT_NE(pixels, nullptr) << result.log;
  // The plain mean of the three channels. Rows are stored top first without padding: in a picture
  // 640 wide, pixel (2, 1) starts at byte (640 + 2) * 3 = 1926.
  auto luminance = [&](int x, int y) {
    const unsigned char* p = pixels + (static_cast<size_t>(y) * w + x) * 3;
    return (p[0] + p[1] + p[2]) / 3.0;
  };
  // How far blue stands above the mean of red and green: any grey gives 0, and (100, 150, 220)
  // gives 220 - 125 = 95.
  auto blueness = [&](int x, int y) {
    const unsigned char* p = pixels + (static_cast<size_t>(y) * w + x) * 3;
    return p[2] - (p[0] + p[1]) / 2.0;
  };
  // The window's centre stands at (0.5 W, 0.55 H); the median of a patch there skips the thin
  // strokes of the text that may cross it.
  std::vector<double> patch;
  // The patch is 21 by 21 pixels, 441 values, around (320, 264) in a 640 by 480 picture.
  for (int dy = -10; dy <= 10; ++dy)
    for (int dx = -10; dx <= 10; ++dx) patch.push_back(luminance(w / 2 + dx, static_cast<int>(h * 0.55) + dy));
  // Only the middle element needs its sorted place: index 220 of 441, with 220 values on either
  // side.
  std::nth_element(patch.begin(), patch.begin() + patch.size() / 2, patch.end());
  const double centre = patch[patch.size() / 2];
  EXPECT_LT(centre, 90.0) << "the menu's dark background at the centre";
  // The two top corners, (3, 3) and (636, 3), lie outside the menu. They are measured against the
  // centre, so a picture that is dark all over fails too.
  for (auto [x, y] : {std::pair{3, 3}, std::pair{w - 4, 3}}) {
    EXPECT_GT(luminance(x, y), centre + 40.0) << "the sky at the corner " << x << "," << y;
    EXPECT_GT(blueness(x, y), 10.0) << "the sky is blue at " << x << "," << y;
  }
  stbi_image_free(pixels);
}

}  // namespace
}  // namespace qs

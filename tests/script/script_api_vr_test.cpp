// The `vr` table over the game context's VR block: its resting values on the desktop, a tracked
// block in the script frame, the hands' model choice and the haptic queue with its bound.
#include "script_system_fixture.h"

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// The tests set up the game context's VR block, run a short Lua text through Run and check either
// the printed lines or what the calls left in the context. Run starts scripting at once, so the
// block must be filled before it is called. It adds to the list of script files and does not
// replace it, so a test that runs a second text clears script_files first.
class ScriptVrTest : public ScriptSystemTest {
 protected:
  void Run(const std::string& text) {
    AddFile("t.lua", text);
    scripts.Start(context);
  }
};

// The names "Left" and "x" show that a name other than the exact text "left" reads the right hand.
// Adding 0 matters because the turn into script axes negates one component, and %g would print a
// negated zero as -0.
const char* kDescribe = R"lua(
local function v(p) return string.format("(%g %g %g)", p.x + 0, p.y + 0, p.z + 0) end  -- no -0
local h = vr.head()
print(vr.active(), v(h.position), v(h.forward), v(h.up), vr.aim_hand())
for _, name in ipairs({"left", "Left", "right", "x"}) do
  local t = vr.hand(name)
  print(name, t.active, v(t.position), v(t.forward), v(t.up), v(t.aim_position), v(t.aim_forward), t.trigger,
        t.grip, t.primary, t.secondary, t.stick_click, t.stick_x, t.stick_y, t.holding)
end
)lua";

TEST_F(ScriptVrTest, OnTheDesktopEverythingRests) {
  Run(kDescribe);
  const std::string resting = "false  (0 0 0)  (0 1 0)  (0 0 1)  (0 0 0)  (0 1 0)  0.0  0.0  false  false  false  0.0  0.0  false";
  EXPECT_EQ(Printed(), (Lines{"false  (0 0 0)  (0 1 0)  (0 0 1)  right", "left  " + resting, "Left  " + resting,
                              "right  " + resting, "x  " + resting}));
}

TEST_F(ScriptVrTest, ATrackedBlockReadsInTheScriptFrameAndOnlyLeftIsTheLeftHand) {
  // Engine (x, y, z) reads as (x, -z, y) in a script: the head at (1, 2, 3) prints as (1 -3 2),
  // and the left hand at (0.5, 1, -2) as (0.5 2 1).
  context.vr.vr_active = true;
  context.vr.vr_head_position = {1, 2, 3};
  context.vr.vr_head_forward = {0, 0, 1};
  context.vr.vr_aim_hand = 0;
  VrHandState left;
  left.active = true;
  left.position = {0.5f, 1, -2};
  left.aim_forward = {1, 0, 0};
  left.trigger = 0.25f;
  left.primary = true;
  left.stick_y = -1;
  left.holding = true;
  context.vr.vr_hands[0] = left;
  // The right hand stays inactive, yet its grip and stick click must still reach the script: the
  // active flag does not blank the other values.
  context.vr.vr_hands[1].grip = 0.75f;
  context.vr.vr_hands[1].stick_click = true;
  Run(kDescribe);
  const std::string right = "(0 0 0)  (0 1 0)  (0 0 1)  (0 0 0)  (0 1 0)  0.0  0.75  false  false  true  0.0  0.0  false";
  EXPECT_EQ(Printed(), (Lines{"true  (1 -3 2)  (0 -1 0)  (0 0 1)  left",
                              "left  true  (0.5 2 1)  (0 1 0)  (0 0 1)  (0 0 0)  (1 0 0)  0.25  0.0  true  false  "
                              "false  0.0  -1.0  true",
                              "Left  false  " + right, "right  false  " + right, "x  false  " + right}));
}

TEST_F(ScriptVrTest, HandsChoosesAFileTheGlovesOrTheBody) {
  scene.level_folder = "/games/yard";
  struct Case {
    const char* call;
    std::string source;
  } cases[] = {
      {"vr.hands('hands/claws.glb')", "/games/yard/hands/claws.glb"},
      {"vr.hands('/games/yard/h.glb')", "/games/yard/h.glb"},
      {"vr.hands(false)", "gloves"},
      {"vr.hands()", ""},
      {"vr.hands(true)", ""},
      {"vr.hands(4)", ""},
  };
  for (const Case& c : cases) {
    // A value that no case expects, so the cases ending in an empty source prove that the call
    // cleared it and did not merely leave it alone.
    context.vr.vr_hands_source = "before";
    context.script_files.clear();
    Run(c.call);
    EXPECT_EQ(context.vr.vr_hands_source, c.source) << c.call;
  }
  // The log is not cleared between cases, so this one check covers all six calls: even true and 4
  // are accepted quietly.
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ScriptVrTest, HapticQueuesPulsesAndKeepsOnlyTheNewest64) {
  // The order is hand, amplitude, duration. The first call gives neither number and so shows the
  // defaults, 0.5 and 0.1.
  Run("vr.haptic('left') vr.haptic('Left', 0.9, 2) vr.haptic('right', 'x', 0.3)");
  ASSERT_EQ(context.vr.vr_haptics.size(), 3u);
  EXPECT_FLOAT_EQ(context.vr.vr_haptics[0].duration, 0.1f);
  EXPECT_FLOAT_EQ(context.vr.vr_haptics[0].amplitude, 0.5f);
  EXPECT_EQ(context.vr.vr_haptics[0].hand, 0);
  EXPECT_EQ(context.vr.vr_haptics[1].hand, 1) << "only \"left\" is the left hand";
  EXPECT_FLOAT_EQ(context.vr.vr_haptics[1].duration, 2.0f);
  EXPECT_FLOAT_EQ(context.vr.vr_haptics[1].amplitude, 0.9f);
  EXPECT_FLOAT_EQ(context.vr.vr_haptics[2].amplitude, 0.5f) << "a text amplitude counts as absent";
  EXPECT_FLOAT_EQ(context.vr.vr_haptics[2].duration, 0.3f);

  context.vr.vr_haptics.clear();
  context.script_files.clear();
  // Each pulse carries its own number as amplitude, which tells afterwards which ones were kept:
  // of 100 pulses 64 stay, so the front is pulse 37, or 0.37.
  Run("for i = 1, 100 do vr.haptic('right', i / 100) end");
  ASSERT_EQ(context.vr.vr_haptics.size(), 64u);
  EXPECT_FLOAT_EQ(context.vr.vr_haptics.front().amplitude, 0.37f) << "the oldest 36 made way";
  EXPECT_FLOAT_EQ(context.vr.vr_haptics.back().amplitude, 1.0f);

  context.script_files.clear();
  // Two files, so that each raises its own error: one passes a number as the hand, the other
  // passes nothing.
  AddFile("a.lua", "vr.haptic(1)");
  Run("vr.hand()");
  EXPECT_EQ(Errors().size(), 2u) << "the hand's name must be a text";
}

}  // namespace
}  // namespace qs::test

// The Entity sprite and particle members on a 4 x 2 sheet: frames counted from 1 and clamped,
// play_sprite's forms and clamps with the flip-book update running after it, the strict integer
// setters, colour and alpha clamps, and emit's count rule and cap.
#include "script_system_fixture.h"

#include "anim/AnimationOptions.h"
#include "render/RenderComponents.h"

#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// Sets up three entities that scripts find by name: a sheet of 4 x 2 = 8 frames at 12 per second,
// a particle emitter, and one with neither component. Tests write a component's fields directly
// through S(), run a script, then read the fields back, so both the script's view and the stored
// values are checked.
class ScriptSpritesTest : public ScriptSystemTest {
 protected:
  ScriptSpritesTest() {
    sheet = scene.CreateEntity("sheet");
    Sprite sprite;
    sprite.grid = {4, 2};
    sprite.fps = 12.0f;
    scene.registry.Emplace<Sprite>(sheet, sprite);
    fountain = scene.CreateEntity("fountain");
    scene.registry.Emplace<ParticleEmitter>(fountain);
    scene.CreateEntity("bare");
  }
  // Runs one script (the earlier ones are dropped) and returns what it printed.
  Lines Run(const std::string& text) {
    context.script_files.clear();
    log.Clear();
    AddFile("t.lua", text);
    scripts.Start(context);
    return Printed();
  }
  Sprite& S() { return scene.registry.Get<Sprite>(sheet); }
  Entity sheet = NullEntity;
  Entity fountain = NullEntity;
};

TEST_F(ScriptSpritesTest, SpriteFrameCountsFromOneClampsToTheSheetAndStopsPlaying) {
  // The stored frame is the script's number minus one, held within 0 to 7: 5 becomes 4, 100
  // becomes 7, and 0 and -3 become 0. The largest 64-bit integer must also end at 7, so the clamp
  // has to come before the value is narrowed to int.
  const struct {
    const char* value;
    int frame;  // 0-based in the component
  } cases[] = {{"1", 0}, {"100", 7}, {"0", 0}, {"-3", 0}, {"5", 4}, {"9223372036854775807", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Set to playing first, so the false printed below is the work of the frame write.
    S().play = true;
    const Lines printed = Run(std::string("local e = find('sheet') e.sprite_frame = ") + c.value +
                              " print(e.sprite_frame, e.sprite_playing)");
    EXPECT_EQ(printed, Lines{std::to_string(c.frame + 1) + "  false"});
    EXPECT_EQ(S().current_frame, c.frame);
  }
}

TEST_F(ScriptSpritesTest, PlaySpriteFormsClampAndPlayBackThroughTheFlipBookUpdate) {
  struct Case {
    const char* call;
    int first, count;  // 0-based first frame and count after the call
    bool loop;
    float fps;
  };
  // In '7, 5' the start is index 6 and 8 - 6 = 2 frames remain, so 5 becomes 2. At the other end a
  // count of 0 is raised to 1. The three-argument-free forms start from the default Sprite, whose
  // range is one looping frame at index 0.
  const Case cases[] = {
      {"e:play_sprite(3, 4, 12, false)", 2, 4, false, 12.0f},
      {"e:play_sprite(7, 5)", 6, 2, true, 12.0f},          // the count is cut to what the sheet has left
      {"e:play_sprite(20, 3)", 7, 1, true, 12.0f},         // past the sheet: the last frame
      {"e:play_sprite(2, 3.0)", 1, 1, true, 12.0f},        // 3.0 is not an integer: the count stays
      {"e:play_sprite{fps = 24}", 0, 1, true, 24.0f},      // a table keeps what it doesn't name
      {"e:play_sprite{first = 2, count = 0, loop = false}", 1, 1, false, 12.0f},
      {"e:play_sprite()", 0, 1, true, 12.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    S() = Sprite{};
    S().grid = {4, 2};
    S().fps = 12.0f;
    // Frame 5 and time 3 match no expected result, so the checks prove that play_sprite goes back
    // to the first frame and restarts the clock even when called without arguments.
    S().current_frame = 5;
    S().time = 3.0f;
    Run(std::string("local e = find('sheet') ") + c.call);
    EXPECT_EQ(S().first_frame, c.first);
    EXPECT_EQ(S().frame_count, c.count);
    EXPECT_EQ(S().current_frame, c.first);
    EXPECT_EQ(bool(S().loop), c.loop);
    EXPECT_EQ(S().fps, c.fps);
    EXPECT_EQ(S().time, 0.0f);
    EXPECT_TRUE(S().play);
    EXPECT_TRUE(Errors().empty());
  }

  // Frames 3 to 6 at 12 per second, once: it stops on frame 6.
  S() = Sprite{};
  S().grid = {4, 2};
  Run("local e = find('sheet') e:play_sprite(3, 4, 12, false)");
  // One and a half frame times: one whole step takes index 2 to 3, and the extra half keeps the
  // result away from a rounding edge.
  UpdateSprites(scene, 1.5f / 12.0f);
  EXPECT_EQ(S().current_frame, 3);
  EXPECT_TRUE(S().play);
  // Another second is twelve more frames, far past the end. Without looping, playback holds the
  // last index, 2 + 4 - 1 = 5, which the script reads as 6.
  UpdateSprites(scene, 1.0f);
  EXPECT_EQ(S().current_frame, 5);
  EXPECT_EQ(Run("print(find('sheet').sprite_playing, find('sheet').sprite_frame)"), Lines{"false  6"});
}

TEST_F(ScriptSpritesTest, IntegerSettersRefuseFloatsAndOtherSettersClamp) {
  // The calls that should fail are wrapped in pcall, so the script goes on and each outcome lands
  // on its own printed line, seven in all.
  const Lines printed = Run(
      "local e = find('sheet')\n"
      "e.sprite_layer = 2 e.sprite_order = -4\n"
      "print(pcall(function() e.sprite_layer = 2.0 end))\n"
      "print(pcall(function() e:play_sprite(2.5) end))\n"
      "print(e.sprite_layer, e.sprite_order)\n"
      "e.sprite_alpha = 1.5 local a1 = e.sprite_alpha e.sprite_alpha = -1\n"
      "e.sprite_color = vec3(2, -1, 0.5) local c = e.sprite_color\n"
      "print(a1, e.sprite_alpha, c.x, c.y, c.z)\n"
      "e.sprite_flip_x = true e.sprite_lit = true e.sprite_pixelated = true e.sprite_shadows = true\n"
      "print(e.sprite_flip_x, e.sprite_flip_y, e.sprite_lit, e.sprite_pixelated, e.sprite_shadows)\n"
      "print(pcall(function() e.sprite_flip_y = 1 end))\n"
      "e:stop_sprite() print(e.sprite_playing)\n");
  ASSERT_EQ(printed.size(), 7u);
  EXPECT_NE(printed[0].find("false"), std::string::npos);
  // Even 2.0 is refused, though its value is whole: the setter goes by Lua's integer subtype, and
  // this wording appears for every float.
  EXPECT_NE(printed[0].find("not a numeric type that fits exactly an integer (number maybe has significant decimals)"),
            std::string::npos)
      << printed[0];
  EXPECT_NE(printed[1].find("not a numeric type that fits exactly an integer"), std::string::npos) << printed[1];
  EXPECT_EQ(printed[2], "2  -4") << "the refused write left the layer as it was";
  // Alpha is held between 0 and 1. Colour parts are only kept from going below zero: the 2 passes
  // through, which leaves room for colours brighter than white.
  EXPECT_EQ(printed[3], "1.0  0.0  2.0  0.0  0.5");
  EXPECT_EQ(printed[4], "true  false  true  true  true");
  EXPECT_EQ(printed[5].rfind("false", 0), 0u);
  EXPECT_EQ(printed[6], "false");
  // The colour was written after the alpha, so this also shows that setting sprite_color leaves
  // alpha untouched.
  EXPECT_EQ(S().color.a, 0.0f);
}

TEST_F(ScriptSpritesTest, EmitAddsTheCountOrTwentyUpToTheMaximum) {
  // Anything that is not an integer, such as 5.0 or '7', counts as no argument and adds 20. A
  // negative count adds nothing. The sum stops at the maximum: 1990 + 50 gives 2000, and the
  // largest 64-bit count must not overflow when added to 5. A negative maximum leaves 0.
  const struct {
    const char* call;
    int pending;  // before
    int maximum;
    int after;
  } cases[] = {
      {"e:emit()", 0, 2000, 20},    {"e:emit(5)", 0, 2000, 5},         {"e:emit(5.0)", 0, 2000, 20},
      {"e:emit('7')", 0, 2000, 20}, {"e:emit(-3)", 10, 2000, 10},      {"e:emit(50)", 1990, 2000, 2000},
      {"e:emit(9223372036854775807)", 5, 2000, 2000}, {"e:emit(10)", 0, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    ParticleEmitter& p = scene.registry.Get<ParticleEmitter>(fountain);
    p.pending = c.pending;
    p.maximum = c.maximum;
    Run(std::string("local e = find('fountain') e.emitting = false ") + c.call);
    // No particle update runs in this test, so pending still holds exactly what emit left there.
    EXPECT_EQ(scene.registry.Get<ParticleEmitter>(fountain).pending, c.after);
    EXPECT_TRUE(Errors().empty());
  }
  scene.registry.Get<ParticleEmitter>(fountain).live = 37;
  EXPECT_EQ(Run("local e = find('fountain') print(e.emitting, e.particle_count)"), Lines{"false  37"});
}

TEST_F(ScriptSpritesTest, EntitiesWithoutTheComponentsReadNeutralAndIgnoreWrites) {
  // Missing components read as zero or false, and sprite_color still returns a vector, so c.x can
  // be read without a nil check. The values written first differ from the neutral ones wherever it
  // matters, as with emitting = true, which reads back false.
  const Lines printed = Run(
      "local e = find('bare')\n"
      "e.sprite_frame = 3 e.sprite_alpha = 1 e.sprite_color = vec3(1, 1, 1) e.sprite_layer = 3 e.emitting = true\n"
      "e:play_sprite(2) e:stop_sprite() e:emit(5)\n"
      "local c = e.sprite_color\n"
      "print(e.sprite_frame, e.sprite_playing, e.sprite_alpha, c.x, c.y, c.z, e.sprite_layer, e.sprite_order)\n"
      "print(e.emitting, e.particle_count, e.sprite_lit)\n");
  EXPECT_EQ(printed, (Lines{"0  false  0.0  0.0  0.0  0.0  0  0", "false  0  false"}));
  EXPECT_TRUE(Errors().empty());
}

}  // namespace
}  // namespace qs::test

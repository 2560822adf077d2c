// The built-in rider script on the recording stand-in: a wall too high is refused, a rail is
// leapt from its take-off distance, the jump action at a walk reins in, and taps on the stick step
// through the gaits the horse has.
#include <cmath>

#include "vehicle_scripts_fixture.h"

namespace qs::test {
namespace {

using RiderScriptTest = VehicleScriptTest;

constexpr const char* kHorseAt6 = R"(
  horse = make_vehicle("horse", 0, 0, 0)
  horse.vehicle.top_speed = 8
  horse.vehicle.gaits = { walk = 1.8, trot = 3.5, canter = 6, gallop = 8 }
  rawset(horse, "speed", 6)
  horse.vehicle.speed = 6
  attach(horse, text_horse, "horse.lua")
  horse.env.on_start(horse)
  horse.env.drive_test(horse, 0.75, 0, 0)
)";

TEST_F(RiderScriptTest, AWallOfTwoMetresIsRefusedWithATossOfTheHeadAndAStop) {
  Do(kHorseAt6);
  Do(R"(
    box(-5, 10, 0, 5, 10.3, 2)
    horse.env.jump(horse)
    run(horse, 0.1, 1 / 30, 8)
    refused_at = nil
    for _, c in ipairs(calls) do
      if c.name == "play_animation" and c[1] == "horse.head.toss.up" then refused_at = c.time end
    end
    run(horse, 0.8, 1 / 30, 8)
    held = true
    for _, c in ipairs(calls) do
      if c.name == "drive" and refused_at and c.time > refused_at + 0.01 and c[3] ~= 1 then held = false end
    end
    stopped = horse.vehicle.speed
    run(horse, 0.4, 1 / 30, 8)
    again = horse.input[1]
  )");
  ASSERT_TRUE(Bool("refused_at ~= nil"));
  EXPECT_EQ(Number("count('leap')"), 0);
  EXPECT_TRUE(Bool("held")) << "full brake while the refusal lasts";
  EXPECT_LT(Number("stopped"), 0.5);
  EXPECT_NEAR(Number("again"), 0.75, 1e-6) << "after a second the test input drives it again";
}

TEST_F(RiderScriptTest, ARailOfOneMetreIsLeaptFromItsTakeOffDistanceWithTheSpringHeight) {
  Do(kHorseAt6);
  Do(R"(
    box(-5, 12, 0, 5, 12.1, 1)
    horse.env.jump(horse)
    leapt_at = nil
    run(horse, 2.5, 1 / 60, 8, function()
      if horse.leapt and not leapt_at then leapt_at = 12 - horse.position.y; leap_speed = horse.vehicle.speed end
    end)
    for _, c in ipairs(calls) do if c.name == "leap" then height = c[1]; pace = c[2] end end
  )");
  ASSERT_EQ(Number("count('leap')"), 1);
  const double pace = Number("pace");
  const double lead = 1.1 / std::max(pace, 2.0);
  const double height = 1.0 + 0.15 + 0.5 * 9.81 * lead * lead;
  const double takeOff = pace * std::sqrt(2 * height / 9.81);
  EXPECT_NEAR(pace, 6.0, 0.05);
  EXPECT_NEAR(Number("height"), height, 1e-3);
  // It waited: the leap came on the frame the rail got within reach, not before.
  const double at = Number("leapt_at");
  EXPECT_LE(at, takeOff + 0.3 + 0.11);
  EXPECT_GT(at, takeOff + 0.3 - 0.11);
}

TEST_F(RiderScriptTest, TheJumpActionAtAWalkReinsInAndTapsStepThroughTheGaits) {
  Do(R"(
    horse = make_vehicle("horse", 0, 0, 0)
    horse.vehicle.top_speed = 9
    horse.vehicle.gaits = { walk = 1.8, trot = 3.5, gallop = 9 }
    attach(horse, text_horse, "horse.lua")
    horse.env.on_start(horse)
    horse.env.mount(horse)
    stick, jump_held = 0, false
    input.move = function() return 0, stick end
    input.pressed = function(a) return a == "jump" and jump_held end
    input.down = function(a) return a == "jump" and jump_held end
    throttles = {}
    for tap = 1, 4 do
      stick = 1; horse.env.on_update(horse, 1 / 30)
      stick = 0; horse.env.on_update(horse, 1 / 30)
      throttles[tap] = horse.input[1]
    end
    rawset(horse, "speed", 1); horse.vehicle.speed = 1
    jump_held = true
    horse.env.on_update(horse, 1 / 30)
    whoa_brake, whoa_throttle = horse.input[3], horse.input[1]
  )");
  // Each tap forward is one gait up, through the gaits the horse has (no canter).
  EXPECT_NEAR(Number("throttles[1]"), 1.8 / 9, 1e-6) << "walk";
  EXPECT_NEAR(Number("throttles[2]"), 3.5 / 9, 1e-6) << "trot";
  EXPECT_NEAR(Number("throttles[3]"), 1.0, 1e-6) << "gallop";
  EXPECT_NEAR(Number("throttles[4]"), 1.0, 1e-6) << "a fourth tap changes nothing";
  EXPECT_EQ(Number("count('leap')"), 0);
  EXPECT_EQ(Number("whoa_brake"), 1);
  EXPECT_EQ(Number("whoa_throttle"), 0);
}

}  // namespace
}  // namespace qs::test

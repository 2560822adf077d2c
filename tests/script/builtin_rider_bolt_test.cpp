// The built-in rider script's bolting on the recording stand-in: where a shot horse runs, how far
// it gallops before it trots and stands, when it refuses to bolt, backing off what stops it, and
// the rails it leaps on its own.
#include <cmath>
#include <string>

#include "vehicle_scripts_fixture.h"

namespace qs::test {
namespace {

using RiderBoltTest = VehicleScriptTest;

// A standing horse at the origin facing +y, with four gaits up to 8 m/s; `fixed` replaces the
// random draw of the distance to run.
std::string Horse(double fixed) {
  return "math.random = function() return " + std::to_string(fixed) + R"( end
    horse = make_vehicle("horse", 0, 0, 0)
    horse.vehicle.top_speed = 8
    horse.vehicle.gaits = { walk = 1.8, trot = 3.5, canter = 6, gallop = 8 }
    attach(horse, text_horse, "horse.lua")
    horse.env.on_start(horse)
  )";
}

TEST_F(RiderBoltTest, AShotHorseRunsAwayFromTheShotToTheSideWithTheMostRoomThenStands) {
  struct Case {
    const char* what;
    const char* shot;
    double x, y;  // the way it should run
  };
  const Case cases[] = {
      {"from the point given", "horse.env.spook(horse, vec3(0, -10, 0))", 0, 1},
      {"from the nearest of the players",
       "net.players = { { position = vec3(30, 0, 0) }, { position = vec3(-6, 0, 0) } }; horse.env.spook(horse)", 1, 0},
      {"from the local player when there are no others", "player.position = vec3(0, 8, 0); horse.env.spook(horse)", 0,
       -1},
      {"a hit only spooks it", "horse.env.damage(horse, 50, true, vec3(10, 0, 0))", -1, 0},
      // Straight away is into the wall; along it one way is open, the other shut 14 m off.
      {"beside a wall",
       "box(2, -40, 0, 2.5, 40, 3); box(-40, -14, 0, 1.9, -13.5, 3); horse.env.spook(horse, vec3(-10, 0, 0))", 0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Do(Horse(0.5));
    Do(c.shot);
    Do(R"(
      emptied = horse.env.prompt == ""
      interacted = horse.env.on_interact(horse) or game.driving
      run(horse, 18, 1 / 30, 8)
      went = horse.position
    )");
    EXPECT_TRUE(Bool("emptied")) << "no mounting a bolting horse";
    EXPECT_FALSE(Bool("interacted"));
    EXPECT_GT(Number("went:length()"), 20.0);
    EXPECT_GT(Number("went:normalized():dot(vec3(" + std::to_string(c.x) + ", " + std::to_string(c.y) + ", 0))"), 0.98);
    EXPECT_LT(Number("math.abs(horse.vehicle.speed)"), 0.1) << "it stands at the end";
    EXPECT_TRUE(Bool("horse.env.prompt == 'Mount'"));
  }
}

TEST_F(RiderBoltTest, ItGallopsTwentyToThirtyMetresLessWhenShutInAndTenMoreWhenShotAgainThenTrots) {
  struct Case {
    const char* what;
    double random;
    const char* scene;
    bool again;  // shot again 1.5 s into the run
    double gallop;  // metres from the start where it drops to a trot
    bool ends;      // 6 m on it stands (a horse shut in runs out of time instead)
  };
  const Case cases[] = {
      {"the shortest draw", 0, "", false, 20, true},
      // 30 m of room less 8 caps the draw of 25.
      {"the middle draw, capped by the room", 0.5, "", false, 22, true},
      {"shot again while running", 0, "", true, 30, true},
      {"in a pen 20 m across", 0,
       "box(-10.5, -10.5, 0, 10.5, -10, 2); box(-10.5, 10, 0, 10.5, 10.5, 2); "
       "box(-10.5, -10.5, 0, -10, 10.5, 2); box(10, -10.5, 0, 10.5, 10.5, 2)",
       false, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Do(c.scene);
    Do(Horse(c.random));
    Do(std::string("again = ") + (c.again ? "true" : "false"));
    Do(R"(
      horse.env.spook(horse, vec3(0, -10, 0))
      galloped, dropped, trot, ended = false, nil, nil, nil
      run(horse, 18, 1 / 30, 8, function()
        if again and math.abs(clock - 1.5) < 0.01 then horse.env.spook(horse, vec3(0, -10, 0)) end
        local t = horse.input[1]
        if t == 1 then galloped = true end
        if galloped and not dropped and t > 0 and t < 1 then dropped, trot = horse.position:length(), t end
        if dropped and not ended and horse.input[3] == 1 then ended = horse.position:length() end
      end)
    )");
    ASSERT_TRUE(Bool("dropped ~= nil"));
    // One frame at a gallop is 0.27 m.
    EXPECT_NEAR(Number("dropped"), c.gallop + 0.27, 0.35);
    EXPECT_NEAR(Number("trot"), 3.5 / 8, 1e-9) << "its second gait";
    ASSERT_TRUE(Bool("ended ~= nil")) << "the bolt ends";
    if (c.ends) EXPECT_NEAR(Number("ended"), c.gallop + 6 + 0.15, 0.3);
  }
}

TEST_F(RiderBoltTest, ARiddenDrivenOrDistantHorseDoesNotBolt) {
  struct Case {
    const char* what;
    const char* setup;
  };
  const Case cases[] = {
      {"ridden here", "horse.env.mount(horse)"},
      {"driven by someone", "horse.vehicle.driver = 7"},
      {"owned by another machine", "net.mine = function() return false end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Do(Horse(0.5));
    Do(c.setup);
    Do(R"(
      horse.env.spook(horse, vec3(0, -10, 0))
      run(horse, 3)
      ran = 0
      for _, call in ipairs(calls) do if call.name == "drive" and call[1] > 0 then ran = ran + 1 end end
    )");
    EXPECT_EQ(Number("ran"), 0);
    EXPECT_LT(Number("horse.position:length()"), 1e-9);
  }
}

TEST_F(RiderBoltTest, StoppedDeadByWhatItCannotSeeItBacksOffTurningTowardItsNewWay) {
  // A kerb below every ray: the horse runs into it facing its way and stops.
  Do(Horse(0.5));
  Do(R"(
    box(-20, 6, 0, 20, 6.3, 0.25)
    horse.env.spook(horse, vec3(0, -10, 0))
    backs = {}
    run(horse, 6, 1 / 30, 8, function()
      if horse.input[1] < 0 then backs[#backs + 1] = { time = clock, steer = horse.input[2], yaw = horse.yaw } end
    end)
    first, last = backs[1], backs[#backs]
    for i = 2, #backs do if backs[i].time - backs[i - 1].time > 0.05 then last = backs[i - 1]; break end end
  )");
  ASSERT_TRUE(Bool("first ~= nil")) << "it backs";
  EXPECT_GT(Number("first.time"), 1.7) << "not before 1.2 s into the bolt and 0.5 s stuck";
  EXPECT_NEAR(Number("last.time - first.time"), 0.9, 0.05);
  // Facing straight on, the new way is 110 degrees to its right: it turns right as it backs.
  EXPECT_EQ(Number("first.steer"), 1);
  EXPECT_LT(Number("last.yaw - first.yaw"), -60.0);
}

TEST_F(RiderBoltTest, BoltingItLeapsARailSquarelyButNotAWallAboveItsBoltingLeap) {
  struct Case {
    const char* what;
    double height;
    bool leapt;
  };
  const Case cases[] = {{"a 1 m rail", 1.0, true}, {"a 1.5 m wall", 1.5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Do(Horse(0.5));
    Do("box(-20, 15, 0, 20, 15.1, " + std::to_string(c.height) + ")");
    Do(R"(
      horse.env.spook(horse, vec3(0, -10, 0))
      seen_yaw, crossed_yaw = nil, nil
      run(horse, 6, 1 / 30, 8, function()
        -- The bolt's own look ahead sees it from 6.3 m.
        if not seen_yaw and horse.position.y > 15 - 6.3 then seen_yaw = horse.yaw end
        if not crossed_yaw and horse.position.y > 15.1 then crossed_yaw = horse.yaw end
      end)
      for _, call in ipairs(calls) do if call.name == "leap" then height, pace = call[1], call[2] end end
    )");
    if (!c.leapt) {
      EXPECT_EQ(Number("count('leap')"), 0);
      EXPECT_FALSE(Bool("crossed_yaw ~= nil"));
      continue;
    }
    ASSERT_EQ(Number("count('leap')"), 1);
    const double lead = 1.1 / std::max(Number("pace"), 2.0);
    EXPECT_NEAR(Number("height"), c.height + 0.15 + 0.5 * 9.81 * lead * lead, 1e-6);
    ASSERT_TRUE(Bool("crossed_yaw ~= nil")) << "over it";
    EXPECT_NEAR(Number("crossed_yaw - seen_yaw"), 0.0, 3.0) << "no swerving on the run-up to it";
  }
}

}  // namespace
}  // namespace qs::test

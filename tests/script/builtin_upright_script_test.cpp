// The respawn action of the built-in driver and pilot scripts on the recording stand-in: whatever
// way up a vehicle lies, it is put back upright, a little higher, facing the way its nose pointed
// across the ground, and at rest.
#include <string>

#include "vehicle_scripts_fixture.h"

namespace qs::test {
namespace {

using UprightScriptTest = VehicleScriptTest;

TEST_F(UprightScriptTest, RespawnPutsAVehicleBackUprightAtRestKeepingItsHeading) {
  struct Case {
    const char* what;
    const char* kind;
    const char* script;
    const char* attitude;  // pitch, roll, yaw in degrees
    double lift;
  };
  const Case cases[] = {
      {"a car on its roof", "car", "text_vehicle", "0, 180, 30", 1.2},
      {"a motorbike on its side", "motorbike", "text_vehicle", "0, 90, -150", 1.2},
      {"a tank nose down in a ditch", "tracked", "text_vehicle", "-50, 20, 100", 1.2},
      {"a plane in a banked dive", "plane", "text_aircraft", "-60, 45, -120", 1.5},
      {"a rocket on its back", "rocket", "text_aircraft", "0, 180, 75", 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Do(std::string("v = make_vehicle('") + c.kind + "', 3, 4, 0)\nv.rotation = vec3(" + c.attitude + ")");
    Do(std::string("attach(v, ") + c.script + ", 'script')");
    Do(R"(
      v.vehicle.top_kmh, v.vehicle.takeoff_speed = 300, 30
      v.position = vec3(3, 4, 0.8)
      rawset(v, "speed", 6); rawset(v, "drift", vec3(1, -2, -3)); rawset(v, "spin_now", vec3(40, -90, 10))
      v.env.on_start(v)
      v.env.get_in(v)
      before, nose = v.position, vec3(v.forward.x, v.forward.y, 0):normalized()
      input.pressed = function(a) return a == "respawn" end
      v.env.on_update(v, 1 / 30)
      input.pressed = function() return false end
      moved = v.position - before
      now = vec3(v.forward.x, v.forward.y, 0)
    )");
    EXPECT_NEAR(Number("v.up.z"), 1.0, 1e-9) << "upright";
    EXPECT_NEAR(Number("now:length()"), 1.0, 1e-9) << "level";
    EXPECT_GT(Number("now:dot(nose)"), 1 - 1e-9) << "facing as its nose did";
    EXPECT_NEAR(Number("moved:length()"), c.lift, 1e-9);
    EXPECT_NEAR(Number("moved.z"), c.lift, 1e-9);
    EXPECT_NEAR(Number("v.velocity:length()"), 0.0, 1e-9);
    EXPECT_NEAR(Number("v.spin:length()"), 0.0, 1e-9) << "no turning left to tip it over again";
  }
}

}  // namespace
}  // namespace qs::test

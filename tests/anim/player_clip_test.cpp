// The player body's clip choice: jump, crouch, idle, walk and run with the rates that keep the
// feet in step, at the speeds where one gives way to the next.
#include <gtest/gtest.h>

#include "anim/PlayerClip.h"

namespace qs::test {
namespace {

TEST(PlayerClip, ChoosesTheClipAndRateFromTheMotion) {
  struct Case {
    float speed;
    bool airborne, jumpClip, crouching, crouchWalkClip;
    const char* name;
    float rate;
  };
  const std::vector<Case> cases = {
      {0.0f, true, true, false, false, "player_jump", 1.0f},
      {3.0f, true, false, false, false, "", 0.4f},  // no jump clip: keep the current one, slowed
      {0.2f, false, true, true, true, "player_crouch", 1.0f},
      {1.1f, false, true, true, true, "player_crouch_walk", 0.6f},  // 0.5 clamped up
      {2.2f, false, true, true, true, "player_crouch_walk", 1.0f},
      {5.0f, false, true, true, true, "player_crouch_walk", 1.5f},
      {2.0f, false, true, true, false, "player_walk", 2.0f / 1.4f},  // crouching without its clip
      {0.39f, false, true, false, false, "player_idle", 1.0f},
      {0.4f, false, true, false, false, "player_walk", 0.6f},
      {1.4f, false, true, false, false, "player_walk", 1.0f},
      {6.0f, false, true, false, false, "player_walk", 1.7f},
      {6.25f, false, true, false, false, "player_run", 1.9f},
      {7.0f, false, true, false, false, "player_run", 1.9f},
  };
  for (const Case& c : cases) {
    const PlayerClipChoice choice =
        ChoosePlayerClip(c.speed, c.airborne, 1.4f, 2.6f, c.jumpClip, c.crouching, c.crouchWalkClip);
    EXPECT_EQ(choice.name, c.name) << c.speed;
    EXPECT_NEAR(choice.rate, c.rate, 1e-5f) << c.speed << " " << c.name;
  }
  EXPECT_NEAR(ChoosePlayerClip(8.0f, false, 1.4f, 5.0f, false, false, false).rate, 1.6f, 1e-5f);
  EXPECT_NEAR(ChoosePlayerClip(6.5f, false, 1.4f, 10.0f, false, false, false).rate, 0.8f, 1e-5f);
}

}  // namespace
}  // namespace qs::test

// The replay while idle: it never touches the live frame and hands out fresh seeds.
#include <gtest/gtest.h>

#include <set>

#include "app/core/InputMap.h"
#include "app/core/Window.h"
#include "bench/Replay.h"

namespace qs {
namespace {

TEST(Replay, AnIdleReplayLeavesTheFrameAlone) {
  Replay replay;
  EXPECT_FALSE(replay.Active());
  EXPECT_EQ(replay.Mode(), Replay::kOff);

  Window window;
  InputMap input;
  bool overrideRan = false;
  input.pad_hook = [&](InputMap::PadState&) { overrideRan = true; };
  float dt = 0.037f;
  replay.FrameInput(window, input, dt);
  EXPECT_EQ(dt, 0.037f) << "only playback replaces the time step";
  EXPECT_FALSE(input.pad_hook) << "a left-over gamepad override must not outlive the replay";
  EXPECT_FALSE(overrideRan);

  float clock = 12.5f;
  std::set<uint32_t> seeds;
  for (int i = 0; i < 4; ++i) seeds.insert(replay.LevelStarted("level.glb", "{}", clock));
  EXPECT_EQ(clock, 12.5f) << "only playback sets the clock";
  EXPECT_GT(seeds.size(), 1u) << "each level start gets a fresh seed";

  replay.CheckSync(0x1234);
  replay.Finish();  // harmless while idle
  EXPECT_EQ(replay.Mode(), Replay::kOff);
}

}  // namespace
}  // namespace qs

// The grapple's rope from gameplay's side: attaching hooks the physics rope at the point's
// distance, pull mode reels it, releasing lets go with a hop.
#include <gtest/gtest.h>

#include <glm/glm.hpp>

#include "anim/Grapple.h"
#include "audio/AudioSystem.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"

namespace qs {
namespace {

// Builds a world holding only a character at height 10 and checks what Grapple does to the physics
// rope and the character. Each test sets its options, calls Reset to connect the grapple to scene,
// physics and audio, attaches directly without firing a hook, and steps the physics once to see
// the effect.
struct GrappleLevel {
  Scene scene;
  PhysicsWorld physics;
  AudioSystem audio;
  Grapple grapple;
  PhysicsWorld::CharacterInput input;
  GrappleLevel() {
    physics.Build(scene);
    physics.CreateCharacter(glm::vec3(0.0f, 10.0f, 0.0f), scene.CreateEntity("Player", Transform{}));
  }
};

TEST(GrappleAttachTest, AttachHooksAtTheDistanceAndPullModeReels) {
  for (const char* mode : {"swing", "pull"}) {
    GrappleLevel level;
    level.grapple.settings.mode = mode;
    level.grapple.settings.speed = 12.0f;
    level.grapple.Reset(level.scene, level.physics, level.audio, "");
    // The character stands at 10, so the rope starts at 11.3 and the anchor at 21.3 is exactly 10
    // m away.
    level.grapple.Attach(glm::vec3(0.0f, 21.3f, 0.0f), NullEntity, -1);
    EXPECT_EQ(level.grapple.state, Grapple::kAttached);
    EXPECT_TRUE(level.physics.IsGrappling());
    EXPECT_NEAR(level.physics.GrappleLength(), 10.0f, 1e-4f) << "from 1.3 m above the feet";
    ASSERT_EQ(level.grapple.rope_points.size(), 1u);
    level.physics.Step(1.0f / 60.0f, level.scene, level.input);
    const float reeled = 10.0f - level.physics.GrappleLength();
    // One step in pull mode takes in 12 / 60 = 0.2 m; swing mode leaves the length alone.
    EXPECT_NEAR(reeled, std::string(mode) == "pull" ? 12.0f / 60.0f : 0.0f, 1e-4f) << mode;
  }
}

TEST(GrappleAttachTest, ReleaseWithAHopLiftsTheCharacterAndEndsIdle) {
  GrappleLevel level;
  level.grapple.settings.hop = 4.0f;
  level.grapple.Release(true);  // not attached: nothing reaches the physics world
  level.grapple.Reset(level.scene, level.physics, level.audio, "");
  level.grapple.Attach(glm::vec3(0.0f, 30.0f, 0.0f), NullEntity, -1);
  level.grapple.Reel(3.0f);
  level.grapple.Release(true);
  EXPECT_EQ(level.grapple.state, Grapple::kIdle);
  EXPECT_TRUE(level.grapple.rope_points.empty());
  EXPECT_FALSE(level.physics.IsGrappling());
  level.physics.Step(1.0f / 60.0f, level.scene, level.input);
  // The hop gives 4 m/s upward, and the single step takes off 9.81 / 60, leaving about 3.84.
  EXPECT_NEAR(level.physics.CharacterVelocity().y, 4.0f - 9.81f / 60.0f, 1e-3f);
}

}  // namespace
}  // namespace qs

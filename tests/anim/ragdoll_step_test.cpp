// The ragdoll step against a recording fake of its neighbours: got-up characters reset every
// agent of their tree and hear "on_got_up", and on the host get-ups and limp poses go out as
// object events (ten a second while moving, once after settling, never for an unreplicated one).
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "anim/RagdollStep.h"
#include "anim/anim_fixture.h"
#include "nav/NavComponents.h"
#include "net/NetComponents.h"
#include "scene/Scene.h"

namespace qs::test {
namespace {

// Stands in for the ragdolls, navigation, hooks and network around the step, so that a test
// decides what they answer and reads back what the step did. A test sets the answer fields, calls
// Run on the fixture and checks the recorded calls in the order they came. Scene, fake and step
// live as long as one test, so the pose timer and the settled set carry over between runs, and the
// recorded lists grow until a test clears them.
class FakeRagdollServices final : public RagdollServices {
 public:
  bool UpdateRagdolls(Scene&, float) override { return posed; }
  std::vector<Entity> TakeGotUp() override { return std::exchange(got_up, {}); }
  // Handing over the list leaves it empty, so a test can tell from the field that the step did
  // ask.
  std::vector<Ragdolls::GetUpStart> TakeGetUpStarts() override { return std::exchange(starts, {}); }
  // The count check keeps operator[] from adding entries for entities the test never set up; those
  // answer 0.
  int32_t RagdollState(Entity e) override { return state.count(e) ? state[e] : 0; }
  bool IsLimp(Entity e) override { return settled.count(e) && settled[e]; }
  bool WritePose(const Scene&, Entity e, nlohmann::json& pose) override {
    // The entity's own index is the x value, so a pose sent for the wrong entity would show in the
    // event.
    pose["p"] = {float(EntityIndex(e)), 0, 0};
    return true;
  }
  void ResetAgent(Scene&, Entity e) override { resets.push_back(e); }
  void CallEntityHook(Entity e, const std::string& hook) override { hooks.emplace_back(e, hook); }
  bool IsConnected() override { return connected; }
  bool IsHost() override { return host; }
  void SendObjectEvent(Entity e, const nlohmann::json& event) override { sent.emplace_back(e, event); }

  // What the ragdolls answer.
  bool posed = false;
  std::vector<Entity> got_up;
  std::vector<Ragdolls::GetUpStart> starts;
  std::map<Entity, int32_t> state;
  std::map<Entity, bool> settled;
  bool connected = true, host = true;
  // What the step did.
  std::vector<Entity> resets;
  std::vector<std::pair<Entity, std::string>> hooks;
  std::vector<std::pair<Entity, nlohmann::json>> sent;
};

class RagdollStepTest : public ::testing::Test {
 protected:
  void Run(float dt = 1.0f / 60.0f) { step.Run(scene, services, dt); }
  // Counts over everything recorded so far, so expected values are running totals; get-up events
  // lack the key and don't count.
  size_t PosesOf(Entity e) const {
    size_t n = 0;
    for (const auto& [to, event] : services.sent) n += to == e && event.contains("ragdoll_pose");
    return n;
  }

  Scene scene;
  FakeRagdollServices services;
  RagdollStep step;
};

TEST_F(RagdollStepTest, AGotUpCharacterResetsEveryAgentOfItsTreeAndHearsOnGotUp) {
  const Entity body = scene.CreateEntity("Body");
  // The agent sits two levels below the root: a search of the root and its direct children would
  // miss it.
  const Entity torso = AddChild(scene, "Torso", body);
  const Entity walker = AddChild(scene, "Walker", torso);
  scene.registry.Emplace<NavAgent>(walker);
  const Entity gone = scene.CreateEntity("Gone");
  scene.registry.Emplace<NavAgent>(gone);
  // Destroyed before the step runs, yet listed below as got up, so the step has to check validity
  // before it touches an entity.
  scene.registry.Destroy(gone);
  services.got_up = {body, gone};
  Run();
  EXPECT_EQ(services.resets, std::vector<Entity>{walker}) << "the child's agent, not only the root's";
  ASSERT_EQ(services.hooks.size(), 1u) << "a vanished entity is skipped";
  EXPECT_EQ(services.hooks[0], std::make_pair(body, std::string("on_got_up")));
}

TEST_F(RagdollStepTest, PosedBonesRefreshWorldTransformsAtOnce) {
  const Entity bone = scene.CreateEntity("Bone");
  scene.registry.Get<Transform>(bone).position = {1, 2, 3};
  // The local position has changed but nothing was posed, so the world matrix keeps its zero
  // translation: the refresh hangs on UpdateRagdolls returning true.
  Run();
  EXPECT_EQ(glm::vec3(scene.registry.Get<WorldTransform>(bone).world[3]), glm::vec3(0)) << "nothing posed";
  services.posed = true;
  Run();
  EXPECT_EQ(glm::vec3(scene.registry.Get<WorldTransform>(bone).world[3]), glm::vec3(1, 2, 3));
}

TEST_F(RagdollStepTest, TheHostSendsGetUpsOfReplicatedCharactersAndAClientOrNoSessionNothing) {
  const Entity shared = scene.CreateEntity("Shared");
  scene.registry.Emplace<Replicated>(shared);
  const Entity local = scene.CreateEntity("Local");
  struct Case {
    bool connected, host;
    size_t sent;
  };
  for (const Case c : {Case{true, true, 1}, Case{true, false, 0}, Case{false, false, 0}}) {
    services.sent.clear();
    services.connected = c.connected;
    services.host = c.host;
    services.starts = {{shared, "stand_up", 0.4f}, {local, "stand_up", 0.4f}};
    services.state = {{shared, 1}, {local, 1}};
    // 0.2 s is longer than the tenth between poses, so a single step yields both the get-up and a
    // pose: 1 * 2 events on the host, 0 * 2 otherwise.
    Run(0.2f);
    EXPECT_TRUE(services.starts.empty()) << "taken in every case";
    EXPECT_EQ(services.sent.size(), c.sent * 2) << "connected " << c.connected << " host " << c.host;
    if (c.sent) {
      EXPECT_EQ(services.sent[0].first, shared);
      EXPECT_EQ(services.sent[0].second, (nlohmann::json{{"get_up", "stand_up"}, {"blend", 0.4f}}));
      EXPECT_EQ(services.sent[1].first, shared);
      EXPECT_TRUE(services.sent[1].second.contains("ragdoll_pose"));
      EXPECT_EQ(PosesOf(local), 0u) << "a non-replicated ragdoll never sends";
    }
  }
}

TEST_F(RagdollStepTest, ALimpRagdollSendsTenPosesASecondThenOnceSettledAndAgainWhenPushed) {
  const Entity e = scene.CreateEntity("Limp");
  scene.registry.Emplace<Replicated>(e);
  services.state[e] = 1;
  // Frames of 0.03 s: the timer fires every fourth frame; carrying the excess would fire 12 times.
  auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) Run(0.03f);
  };
  // The timer reaches 0.12 s at the fourth frame, passes 0.1 and restarts, which gives 40 / 4 = 10
  // poses in 1.2 s.
  frames(40);
  EXPECT_EQ(PosesOf(e), 10u) << "the timer restarts at 0 each time it fires";
  EXPECT_EQ(services.sent.back().second["ragdoll_pose"]["p"][0], float(EntityIndex(e)));

  services.settled[e] = true;
  frames(40);
  EXPECT_EQ(PosesOf(e), 11u) << "settled: exactly one more";
  services.settled[e] = false;  // pushed
  // Leaving the settled state brings back the steady rate: 12 / 4 = 3 more poses, 11 + 3 = 14.
  frames(12);
  EXPECT_EQ(PosesOf(e), 14u);
  services.settled[e] = true;
  frames(40);
  EXPECT_EQ(PosesOf(e), 15u);

  step.Reset();  // a level start forgets the settled set
  // The ragdoll still counts as settled here, so without the Reset its final pose would be taken
  // as sent and nothing would go out.
  frames(4);
  EXPECT_EQ(PosesOf(e), 16u);
  services.state[e] = 2;  // getting up: not limp
  // With settled cleared too, the state value alone has to keep the step silent.
  services.settled[e] = false;
  frames(40);
  EXPECT_EQ(PosesOf(e), 16u);
}

}  // namespace
}  // namespace qs::test

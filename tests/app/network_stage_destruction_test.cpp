// The destruction step against a recording session and recording breakables: who breaks a
// scripted or impact break, who asks the host, who announces it, and dropped requests.
#include "app/Destruction.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "net/NetComponents.h"
#include "network_stage_fixture.h"

namespace {

using qs::Entity;
using qs::test::NetWorld;

// Runs one UpdateDestruction step at a time and checks which side breaks an object, which asks the
// host and which announces it. A test picks the session's role, fills one of three sources (the
// context's break_requests, the session's incoming list or impactCandidates), runs the step and
// reads broken and the session's requested and broadcast lists. Stage() supplies break functions
// that note the entity and destroy it, so later code meets the same dead handles as after a real
// break. Those functions capture the world, which must therefore outlive the stage.
struct BreakWorld : NetWorld {
  std::vector<Entity> broken;         // what break_object broke, in order
  std::vector<float> times;           // the game time each break was given
  std::vector<Entity> impactCandidates;  // what this frame's impacts would break

  Entity Crate(const std::string& name, bool replicated) {
    const Entity e = scene.CreateEntity(name);
    if (replicated) scene.registry.Emplace<qs::Replicated>(e, qs::Replicated{7});
    return e;
  }
  qs::DestructionStage Stage() {
    qs::DestructionStage stage{session, scene, physics, scripts, context};
    stage.break_object = [this](Entity e, glm::vec3, float, float now) {
      broken.push_back(e);
      times.push_back(now);
      scene.registry.Destroy(e);  // the pieces replace it
      return true;
    };
    // The impacts passed in are ignored; the candidates stand for their result. Each one is still
    // put to allow, so the step's own rule about who decides is what gets tested, and a refused
    // entity stays alive.
    stage.find_breaks = [this](const std::vector<qs::PhysicsWorld::Impact>&, float,
                               const std::function<bool(Entity)>& allow) {
      std::vector<qs::BreakRecord> out;
      for (Entity e : impactCandidates) {
        if (!allow(e)) continue;
        // The returned records name entities that are already destroyed by the time the step sees
        // them, so whatever it needs from their components has to be read while allow is being
        // answered.
        out.push_back({e, glm::vec3(1, 2, 3), 40.0f});
        broken.push_back(e);
        scene.registry.Destroy(e);
      }
      return out;
    };
    return stage;
  }
  bool Broke(Entity e) const { return std::find(broken.begin(), broken.end(), e) != broken.end(); }
  static bool Names(const std::vector<qs::Network::BreakRequest>& list, Entity e) {
    return std::any_of(list.begin(), list.end(), [e](const auto& r) { return r.entity == e; });
  }
};

TEST(Destruction, AScriptsBreakIsDecidedByTheSideThatOwnsTheObject) {
  enum Side { kOffline, kHost, kClient };
  struct Case {
    Side side;
    bool replicated;
    bool breaksHere;
    bool asksHost;
    bool announces;
  };
  // Only a client's replicated crate is left standing and passed to the host. The host breaks its
  // replicated crate and announces it, while offline the same crate breaks with nobody to tell.
  const Case cases[] = {
      {kOffline, false, true, false, false}, {kOffline, true, true, false, false},
      {kHost, false, true, false, false},    {kHost, true, true, false, true},
      {kClient, false, true, false, false},  {kClient, true, false, true, false},
  };
  for (const Case& c : cases) {
    BreakWorld world;
    if (c.side == kHost) world.session.BeHost();
    if (c.side == kClient) world.session.BeClient();
    world.context.game_time = 12.5f;
    const Entity crate = world.Crate("Crate", c.replicated);
    world.context.break_requests.push_back({crate, glm::vec3(0, 1, 0), 30.0f});

    qs::UpdateDestruction(world.Stage());
    const std::string label = "side " + std::to_string(c.side) + (c.replicated ? " replicated" : "");
    EXPECT_EQ(world.Broke(crate), c.breaksHere) << label;
    EXPECT_EQ(BreakWorld::Names(world.session.requested, crate), c.asksHost) << label;
    EXPECT_EQ(BreakWorld::Names(world.session.broadcast, crate), c.announces) << label;
    // The queue must be empty even when the break was only passed on, or the next step would send
    // the request again.
    EXPECT_TRUE(world.context.break_requests.empty()) << label;
    // Comparing the whole list proves both that break_object ran once and that it was given the
    // context's game time.
    if (c.breaksHere) EXPECT_EQ(world.times, std::vector<float>{12.5f}) << label;
  }
}

TEST(Destruction, BreaksAskedOfThisSideAreMadeAndOnlyTheHostAnnouncesThem) {
  for (const bool host : {true, false}) {
    BreakWorld world;
    if (host) world.session.BeHost();
    else world.session.BeClient();
    const Entity crate = world.Crate("Crate", true);
    const Entity gone = world.Crate("Gone", true);
    world.scene.registry.Destroy(gone);
    // The dead entity comes first, so skipping it must not stop the request behind it from being
    // handled.
    world.session.incoming = {{gone, glm::vec3(0), 5.0f}, {crate, glm::vec3(0), 5.0f}};

    qs::UpdateDestruction(world.Stage());
    // A client makes this break although the crate is replicated, unlike a script's request for
    // the same kind of object, which it would hand to the host.
    EXPECT_EQ(world.broken, std::vector<Entity>{crate}) << host;
    EXPECT_EQ(BreakWorld::Names(world.session.broadcast, crate), host) << host;
    EXPECT_TRUE(world.session.requested.empty());
  }
}

TEST(Destruction, ImpactsBreakWhatThisSideDecidesAndReplicatedBreaksAreAnnounced) {
  for (const bool host : {true, false}) {
    BreakWorld world;
    if (host) world.session.BeHost();
    else world.session.BeClient();
    const Entity shared = world.Crate("Shared", true);
    const Entity local = world.Crate("Local", false);
    world.impactCandidates = {shared, local};

    qs::UpdateDestruction(world.Stage());
    // On the client, allow has to refuse the shared crate while still letting the local one break
    // in the same pass.
    EXPECT_EQ(world.Broke(shared), host) << host;
    EXPECT_TRUE(world.Broke(local)) << host;
    EXPECT_EQ(BreakWorld::Names(world.session.broadcast, shared), host) << host;
    EXPECT_FALSE(BreakWorld::Names(world.session.broadcast, local)) << host;
  }
}

TEST(Destruction, RequestsForEntitiesThatAreGoneAreDropped) {
  // The session is left offline, where any living crate would be broken on the spot, so an empty
  // broken list shows that both the destroyed and the null entity were turned away before
  // break_object.
  BreakWorld world;
  const Entity gone = world.Crate("Gone", false);
  world.scene.registry.Destroy(gone);
  world.context.break_requests.push_back({gone, glm::vec3(0), 1.0f});
  world.context.break_requests.push_back({qs::NullEntity, glm::vec3(0), 1.0f});
  qs::UpdateDestruction(world.Stage());
  EXPECT_TRUE(world.broken.empty());
  EXPECT_TRUE(world.context.break_requests.empty());
}

}  // namespace

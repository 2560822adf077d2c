// Who simulates a replicated object: the host's grant, reclaim and seat rules with raw clients,
// a client's takes, returns and grab against a raw host, handing over from a host script, and the
// queries offline and in a session.
#include <gtest/gtest.h>

#include "shared_objects.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

// A host with a floor, a crate (net id 1) and two raw clients, 2 and 3.
struct HostWithClients {
  // The level is started before hosting, and the clients join one after the other: each is
  // welcomed before the next connects, so the first becomes player 2 and the second player 3.
  HostWithClients() {
    host.level.AddFloor();
    crate = host.AddCrate("Crate", 0.0f, 0.0f);
    host.Start();
    port = HostOnFreePort(host.network);
    for (int i = 0; i < 2; ++i) {
      clients.push_back(std::make_unique<RawPeer>(port));
      RawPeer& peer = *clients.back();
      FramesUntil({&host}, [&] { peer.Service(); return !peer.Of("welcome").empty(); }, 30.0f);
    }
  }
  // Valid for ids 2 and 3 only; player 1 is the host and has no raw client.
  RawPeer& Client(int id) { return *clients[id - 2]; }
  void Service() {
    for (auto& c : clients) c->Service();
  }
  // Game time passes on the host (1/60 s frames) while the clients listen.
  void Wait(float seconds) {
    // The condition is never met, so the frames run for the whole time.
    FramesUntil({&host}, [] { return false; }, seconds, [&] { Service(); });
  }
  // The client asks to take the crate; the answer it gets, as the owner it names.
  int Take(int id) {
    RawPeer& peer = Client(id);
    // Owner messages go to every client, so this one may already hold some from an earlier take.
    // Only a message beyond this count is the answer; a refusal also arrives as one, naming the
    // present owner. Without any answer in 10 s the result is 0.
    const size_t before = peer.Of("owner").size();
    peer.SendText(R"({"t":"take","id":1})");
    FramesUntil({&host}, [&] { Service(); return peer.Of("owner").size() > before; }, 10.0f);
    return peer.Of("owner").size() > before ? peer.Of("owner").back()["owner"].get<int>() : 0;
  }

  // Declared before the clients, so the host outlives them when the members are destroyed in
  // reverse order.
  Machine host;
  Entity crate = NullEntity;
  int port = 0;
  std::vector<std::unique_ptr<RawPeer>> clients;
};

TEST(NetOwnership, ASecondClientTakesWhatTheFirstTookByTouchOnlyHalfASecondLaterAndNotWhileHeld) {
  struct Case {
    float after;
    bool heldByFirst;
    int owner;
  };
  // Client 2 takes the crate first. After 0.3 s it is still protected, after 0.6 s only a hold
  // protects it, and after 0.6 s without a hold client 3 gets it.
  for (const Case& c : {Case{0.3f, false, 2}, Case{0.6f, true, 2}, Case{0.6f, false, 3}}) {
    SCOPED_TRACE(testing::Message() << c.after << " s, held " << c.heldByFirst);
    HostWithClients game;
    ASSERT_EQ(game.Take(2), 2);
    EXPECT_FALSE(game.host.physics().IsDynamic(game.crate)) << "client 2 simulates it";
    // The last value of the object entry reports the crate as held by the sender.
    if (c.heldByFirst) game.Client(2).SendSnapshot(ClientSnapshot(0.1f, glm::vec3(0.0f), 0, {{1, {0, 0.5f, 0}, true}}));
    game.Wait(c.after);
    EXPECT_EQ(game.Take(3), c.owner);
    // The host's own record must agree with the answer it sent.
    EXPECT_EQ(game.host.network.OwnerOf(game.crate), c.owner);
  }
}

TEST(NetOwnership, TheHostsTouchReclaimsATakenObjectButNeverAGivenOne) {
  LogCapture log;
  struct Case {
    bool given;
    float touchedAfter;
    int owner;
  };
  // A taken crate resists the host's touch at 0.3 s and yields at 0.6 s. A given one stays with
  // client 2 even after 3 s, so the time limit applies to taken objects only.
  for (const Case& c : {Case{false, 0.3f, 2}, Case{false, 0.6f, 1}, Case{true, 3.0f, 2}}) {
    SCOPED_TRACE(testing::Message() << (c.given ? "given" : "taken") << " " << c.touchedAfter << " s");
    HostWithClients game;
    if (c.given) {
      // Giving needs no request or reply from the client: the owner has changed by the time the
      // call returns, as the assertion below requires.
      game.host.network.Give(game.crate, 2);
    } else {
      ASSERT_EQ(game.Take(2), 2);
    }
    ASSERT_EQ(game.host.network.OwnerOf(game.crate), 2);
    game.Wait(c.touchedAfter);
    game.host.Touch(game.crate);
    // Gives the host frames to act on the touch and the clients time to hear of it.
    game.Wait(0.1f);
    EXPECT_EQ(game.host.network.OwnerOf(game.crate), c.owner);
    if (c.owner == 1) {
      EXPECT_TRUE(game.host.physics().IsDynamic(game.crate)) << "the host simulates it again";
      // Client 3 took no part in the exchange, yet it must learn the new owner.
      EXPECT_EQ(game.Client(3).Of("owner").back(), (nlohmann::json{{"t", "owner"}, {"id", 1}, {"owner", 1}}));
    }
  }
}

TEST(NetOwnership, GiveHandsObjectsOnlyFromTheHostOnlyToPlayersOfTheGame) {
  LogCapture log;
  HostWithClients game;
  const Entity plain = game.host.scene().CreateEntity("Plain");
  game.host.network.Give(plain, 2);
  EXPECT_TRUE(log.Has("warn ", "Multiplayer: net.give needs a replicated object (tick Replicate)"));
  // An unknown player leaves the owner as it was.
  game.host.network.Give(game.crate, 7);
  EXPECT_TRUE(log.Has("warn ", "Multiplayer: net.give: no player 7 in this game"));
  EXPECT_EQ(game.host.network.OwnerOf(game.crate), 1) << "nobody would simulate it";
  game.host.network.Give(game.crate, 3);
  ASSERT_TRUE(FramesUntil({&game.host}, [&] { game.Service(); return !game.Client(2).Of("owner").empty(); }, 10.0f));
  // Client 2 hears about a crate handed to player 3. That this is its first owner message also
  // shows that the two refused calls sent nothing.
  EXPECT_EQ(game.Client(2).Of("owner")[0], (nlohmann::json{{"t", "owner"}, {"id", 1}, {"owner", 3}}));
  game.host.network.Give(game.crate, 0);
  EXPECT_EQ(game.host.network.OwnerOf(game.crate), 1) << "player 0 is the host";

  Machine offline;
  offline.AddCrate("Crate", 0.0f, 0.0f);
  offline.Start();
  // The crate is replicated, so the warning can only come from the missing session.
  offline.network.Give(offline.network.EntityOf(1), 2);
  EXPECT_TRUE(log.Has("warn ", "Multiplayer: net.give only works on the host"));
}

TEST(NetOwnership, ARiderDrivesTheVehicleItSitsInWhenBesideItAndGivesItBackOnLeaving) {
  struct Case {
    const char* what;
    float riderDistance;
    bool vehicle;
    bool hostSeated;
    int owner;
  };
  // Only the first case hands the car over. Each of the others breaks one condition: the distance,
  // the Vehicle component, or a seat the host does not occupy itself.
  const Case cases[] = {{"beside", 2.0f, true, false, 2},
                        {"20 m away", 20.0f, true, false, 1},
                        {"a crate named as a seat", 2.0f, false, false, 1},
                        {"the host's own seat", 2.0f, true, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostWithClients game;
    const Entity car = game.host.scene().CreateEntity("Car");
    game.host.scene().registry.Emplace<Replicated>(car, Replicated{0, "Car", {}, false});
    if (c.vehicle) game.host.scene().registry.Emplace<Vehicle>(car);
    game.host.scene().registry.Get<Transform>(car).position = glm::vec3(10.0f, 0.0f, 0.0f);
    // The car is created with id 0 after the level start; a host frame has to run before it has a
    // net id. Such ids lie at 0x100000 or above, apart from the level's own small ones like the
    // crate's 1.
    game.Wait(0.1f);
    const uint32_t id = game.host.impl().NetIdOf(car);
    ASSERT_GE(id, 0x100000u);
    if (c.hostSeated) game.host.local.seat = id;
    // The car stands at x = 10, so 2 m puts the rider at x = 8 and 20 m at x = -10.
    const glm::vec3 rider(10.0f - c.riderDistance, 0.0f, 0.0f);
    game.Client(2).SendSnapshot(ClientSnapshot(0.1f, rider, id));
    game.Wait(0.2f);
    EXPECT_EQ(game.host.network.OwnerOf(car), c.owner);
    // Driver and owner are separate answers: the rider counts as driver from 20 m away or on a
    // crate too, although the host keeps simulating the object. The host's own seat comes before
    // the client's.
    EXPECT_EQ(game.host.network.DriverOf(car), c.hostSeated ? 1 : 2);
    // Seat 0 means no seat. The host then owns the car in every case, and stays its driver where
    // it sits in it.
    game.Client(2).SendSnapshot(ClientSnapshot(0.2f, rider, 0));
    game.Wait(0.2f);
    EXPECT_EQ(game.host.network.OwnerOf(car), 1) << "out of the seat: back to the host";
    EXPECT_EQ(game.host.network.DriverOf(car), c.hostSeated ? 1 : 0);
  }
}

TEST(NetOwnership, EverythingIsMineOfflineAndTheQueriesAnswerForUnreplicatedEntities) {
  Machine m;
  const Entity crate = m.AddCrate("Crate", 0.0f, 0.0f);
  const Entity plain = m.scene().CreateEntity("Plain");
  m.Start();
  // An owner entry made offline: OwnerOf reports it below, while IsMine ignores it until a session
  // runs.
  m.impl().owners[1] = 3;
  for (Entity e : {crate, plain, NullEntity}) {
    EXPECT_TRUE(m.network.IsMine(e)) << "offline";
    EXPECT_FALSE(m.network.IsPredicted(e));
    EXPECT_EQ(m.network.DriverOf(e), 0);
  }
  // An entity without a net id falls back to player 1.
  EXPECT_EQ(m.network.OwnerOf(plain), 1);
  EXPECT_EQ(m.network.OwnerOf(crate), 3);
  m.local.seat = 1;
  m.network.Update(0.01f, m.local);  // offline: nothing runs, the seat is not even read
  EXPECT_EQ(m.network.DriverOf(crate), 0);
  ASSERT_NE(HostOnFreePort(m.network), 0);
  // The seat is read during a network update, so the driver is known only after a frame.
  m.Frame();
  EXPECT_EQ(m.network.DriverOf(crate), 1) << "the host sits in it";
  EXPECT_FALSE(m.network.IsMine(crate)) << "player 3 owns it";
  EXPECT_TRUE(m.network.IsMine(plain));
  // Negative prediction distances are clamped to 0.
  m.network.SetPrediction(-4.0f);
  EXPECT_EQ(m.network.Prediction(), 0.0f);
}

// A client (player 2) of a raw host, standing at the origin beside a crate 1 m away.
struct ClientOfRawHost {
  ClientOfRawHost() {
    client.level.AddFloor();
    crate = client.AddCrate("Crate", 1.0f, 0.0f);
    client.Start();
    client.local.has_player = true;
    // The result is kept for each test to assert, because a fatal assertion cannot be used in a
    // constructor.
    ok = raw.Welcome(client);
  }
  // The callback runs after the raw host was serviced, so it sees the messages that arrived in the
  // same frame.
  void Frames(float seconds, const std::function<void()>& each = {}) {
    FramesUntil({&client}, [] { return false; }, seconds, [&] {
      raw.Service();
      if (each) each();
    });
  }
  // The host's state of the crate, as a snapshot would leave it.
  void HostState(glm::vec3 position, glm::vec3 velocity = glm::vec3(0.0f)) {
    // Written straight into the client's table, creating the entry if needed. Stamping it with the
    // current clock makes the state fresh, so there is no elapsed time to extrapolate over yet.
    Network::Impl::ObjectState& s = client.impl().states[1];
    s.position = position;
    s.velocity = velocity;
    s.hasVelocities = true;
    s.time = client.impl().clock;
  }
  // The touch flag tells ownership won by touching, which the client later returns, from ownership
  // that was given. Returns once the client has applied the message, or after 10 s.
  void Owner(int owner, bool touch) {
    raw.Send({{"t", "owner"}, {"id", 1}, {"owner", owner}, {"touch", touch}});
    FramesUntil({&client}, [&] { return client.network.OwnerOf(crate) == owner; }, 10.0f);
  }
  Machine client;
  RawHost raw;
  Entity crate = NullEntity;
  bool ok = false;
};

TEST(NetPrediction, ATouchAsksOnceUntilTheHostAnswersOrASecondPasses) {
  struct Case {
    float prediction;
    bool answer;
    size_t takesIn0_9s, takesIn1_2s;
  };
  // Unanswered, the first take blocks others for a second: one by 0.9 s, a second by 1.2 s. A
  // refusal lifts the block at once, so the second take comes early and, being unanswered, a third
  // follows a second later. With prediction at 0 a touch asks for nothing.
  for (const Case& c : {Case{10.0f, false, 1, 2}, Case{10.0f, true, 2, 3}, Case{0.0f, false, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "prediction " << c.prediction << ", answered " << c.answer);
    ClientOfRawHost game;
    ASSERT_TRUE(game.ok);
    game.client.network.SetPrediction(c.prediction);
    game.HostState(glm::vec3(1.0f, 0.5f, 0.0f));
    game.Frames(0.1f);
    ASSERT_EQ(game.client.network.IsPredicted(game.crate), c.prediction > 0.0f);
    bool answered = false;
    auto touchEveryFrame = [&] {
      game.client.Touch(game.crate);
      // Answers the first take only; later ones have to wait out the second.
      if (c.answer && !answered && !game.raw.Of("take").empty()) {
        answered = true;
        game.raw.Send({{"t", "owner"}, {"id", 1}, {"owner", 1}});  // refused
      }
    };
    game.Frames(0.9f, touchEveryFrame);
    EXPECT_EQ(game.raw.Of("take").size(), c.takesIn0_9s);
    // Continues the same session, so the counts are totals over 1.2 s.
    game.Frames(0.3f, touchEveryFrame);
    EXPECT_EQ(game.raw.Of("take").size(), c.takesIn1_2s);
  }
}

TEST(NetPrediction, ACrateTheClientOwnsPushingAnotherAsksForThatOne) {
  ClientOfRawHost game;
  ASSERT_TRUE(game.ok);
  const Entity other = game.client.scene().CreateEntity("Other");
  game.Owner(2, true);
  // Enters a second object under id 7 by hand in each table the client looks at, as if it were
  // replicated and predicted.
  game.client.impl().states[7] = {};
  game.client.impl().predicted[7] = -1.0f;
  game.client.impl().replicated[7] = other;
  game.client.scene().registry.Emplace<Replicated>(other, Replicated{7, "Other", {}, false});
  // The owned crate touches the other object, which justifies a take. The floor pair must add
  // none, since the client does not own the floor.
  game.client.level.world.Internals().contactPairs.push_back({other, game.crate});
  game.client.level.world.Internals().contactPairs.push_back({game.client.scene().FindByName("Floor"), other});
  game.client.impl().ApplyObjectStates(1.0f / 60.0f);
  game.Frames(0.1f);
  ASSERT_EQ(game.raw.Of("take").size(), 1u);
  EXPECT_EQ(game.raw.Of("take")[0]["id"], 7);
}

TEST(NetPrediction, AnObjectTakenByTouchGoesBackAtRestAfterASecondRollingAfterEightHeldNever) {
  struct Case {
    const char* how;
    bool touch;
    float returnedAfterMin, returnedAfterMax;  // a max of 0: never within 10 s
  };
  // Rest returns the crate after one second, constant motion after eight. A crate held or given
  // stays for the full 10 s.
  const Case cases[] = {{"resting", true, 1.0f, 1.2f},
                        {"rolling", true, 7.9f, 8.2f},
                        {"held", true, 0.0f, 0.0f},
                        {"given", false, 0.0f, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ClientOfRawHost game;
    ASSERT_TRUE(game.ok);
    game.Owner(2, c.touch);
    ASSERT_TRUE(game.client.physics().IsDynamic(game.crate)) << "the owner simulates it";
    if (std::string(c.how) == "held") {
      game.client.physics().holdPoint = glm::vec3(1.0f, 1.5f, 0.0f);
      ASSERT_TRUE(game.client.physics().Grab(game.crate));
    }
    const float start = game.client.impl().clock;
    float returnedAt = -1.0f;
    game.Frames(10.0f, [&] {
      // Set anew each frame, or friction would bring the crate to rest and the one second rule
      // would apply.
      if (std::string(c.how) == "rolling") game.client.physics().SetVelocity(game.crate, glm::vec3(0.0f, 0.0f, 0.5f));
      // Touching a given crate must not turn it into one taken by touch, which would then be
      // returned.
      if (std::string(c.how) == "given") game.client.Touch(game.crate);
      // Keeps the time of the first return only, measured from when ownership was granted.
      if (returnedAt < 0.0f && !game.raw.Of("return").empty()) returnedAt = game.client.impl().clock - start;
    });
    if (c.returnedAfterMax == 0.0f) {
      EXPECT_TRUE(game.raw.Of("return").empty()) << "returned after " << returnedAt << " s";
      EXPECT_EQ(game.client.network.OwnerOf(game.crate), 2);
      continue;
    }
    ASSERT_EQ(game.raw.Of("return").size(), 1u);
    EXPECT_GT(returnedAt, c.returnedAfterMin);
    EXPECT_LT(returnedAt, c.returnedAfterMax);
    const nlohmann::json back = game.raw.Of("return")[0];
    EXPECT_EQ(back["id"], 1);
    // Only x is compared, since the rolling crate keeps moving along z after the return was sent.
    EXPECT_NEAR(back["p"][0].get<float>(), game.client.Position(game.crate).x, 0.5f);
    // The test sends no owner message here: the client hands the crate back in its own table
    // without waiting for the host.
    EXPECT_EQ(game.client.network.OwnerOf(game.crate), 1) << "the host owns it again";
    EXPECT_TRUE(game.client.network.IsPredicted(game.crate)) << "and the client goes on predicting it";
  }
}

TEST(NetPrediction, AnOwnerChangeDropsTheClientsGrab) {
  ClientOfRawHost game;
  ASSERT_TRUE(game.ok);
  game.Owner(2, true);
  ASSERT_TRUE(game.client.physics().Grab(game.crate));
  game.Frames(0.1f);
  EXPECT_EQ(game.client.physics().HeldEntity(), game.crate);
  // Handing the crate to player 3 must release it from the hand, but the crate is only 1 m away,
  // so the client goes on simulating it as a prediction.
  game.Owner(3, false);
  EXPECT_EQ(game.client.physics().HeldEntity(), NullEntity);
  EXPECT_TRUE(game.client.network.IsPredicted(game.crate)) << "near the player: still simulated here";
  EXPECT_TRUE(game.client.physics().IsDynamic(game.crate));
}

TEST(NetPrediction, LeavingEmptiesWhatTheClientSimulatesAndKeepsTheLevelsTables) {
  ClientOfRawHost game;
  ASSERT_TRUE(game.ok);
  game.Owner(2, true);
  Network::Impl& n = game.client.impl();
  // Extra entries under an id the level does not have, so that the tables are known to hold
  // something before leaving empties them.
  n.predicted[9] = -1.0f;
  n.states[9] = {};
  ASSERT_EQ(n.claimed.count(1), 1u);
  game.client.network.Leave();
  EXPECT_TRUE(n.claimed.empty() && n.predicted.empty() && n.states.empty() && n.objectBuffers.empty());
  EXPECT_EQ(n.replicated.count(1), 1u) << "the next level start renews the level's tables";
  EXPECT_EQ(n.owners.count(1), 1u);
}

TEST(NetPrediction, AnObjectIsPredictedWithinTenMetresAndMirroredAgainBeyondThirteen) {
  ClientOfRawHost game;
  ASSERT_TRUE(game.ok);
  game.HostState(glm::vec3(1.0f, 0.5f, 0.0f));
  struct Step {
    float playerX;
    bool predicted;
  };
  // The player walks away from the crate (at x = 1) and back.
  for (const Step& s : {Step{-10.0f, false}, Step{-8.5f, true}, Step{-10.0f, true}, Step{-11.9f, true},
                        Step{-12.1f, false}, Step{-9.5f, false}, Step{-8.9f, true}}) {
    SCOPED_TRACE(testing::Message() << "player at " << s.playerX);
    game.client.local.position = glm::vec3(s.playerX, 0.0f, 0.0f);
    // Renewed at each step so that the host's state stays current and only the distance changes.
    game.HostState(glm::vec3(1.0f, 0.5f, 0.0f));
    game.Frames(0.05f);
    EXPECT_EQ(game.client.network.IsPredicted(game.crate), s.predicted);
    EXPECT_EQ(game.client.physics().IsDynamic(game.crate), s.predicted);
  }
}

TEST(NetPrediction, FarFromTheHostsStateTheBodySnapsNearItIsSteered) {
  struct Case {
    float offset;  // the host's state this far along x from the crate
    bool snaps;
    float velocityX;  // after one correction
  };
  const float blend = 1.0f - std::exp(-10.0f / 60.0f);
  // At 2.5 m the body is placed at the state. At 0.5 m it gains 4 * 0.5 m/s times the blend for
  // one 1/60 s frame, about 0.154, so roughly 0.31 m/s. At 0.01 m the error is too small to
  // correct.
  for (const Case& c : {Case{2.5f, true, 0.0f}, Case{0.5f, false, 4.0f * 0.5f * blend}, Case{0.01f, false, 0.0f}}) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset);
    ClientOfRawHost game;
    ASSERT_TRUE(game.ok);
    game.HostState(game.client.Position(game.crate));
    game.Frames(0.5f);  // predicted, and settled on the floor
    ASSERT_TRUE(game.client.network.IsPredicted(game.crate));
    const glm::vec3 at = game.client.Position(game.crate);
    // With velocity and spin cleared, whatever velocity is measured afterwards comes from the
    // single correction below.
    game.client.physics().SetVelocity(game.crate, glm::vec3(0.0f));
    game.client.physics().SetSpin(game.crate, glm::vec3(0.0f));
    game.HostState(at + glm::vec3(c.offset, 0.0f, 0.0f));
    game.client.impl().ApplyObjectStates(1.0f / 60.0f);
    EXPECT_NEAR(game.client.physics().GetVelocity(game.crate).x, c.velocityX, 1e-3f);
    // One frame at about 0.31 m/s moves the steered body some 5 mm, far below the 0.05 m limit,
    // while a snapped one shows the whole offset.
    game.client.level.Frames(1);
    const float moved = game.client.Position(game.crate).x - at.x;
    if (c.snaps) {
      EXPECT_NEAR(moved, c.offset, 0.02f) << "put at the host's state";
    } else {
      EXPECT_LT(moved, 0.05f) << "steered, not put there";
    }
  }
}

}  // namespace
}  // namespace qs::test

namespace qs::test {
namespace {

TEST(NetPrediction, ExtrapolationMovesAndTurnsAStateAtMostHalfASecondAhead) {
  Network::Impl::ObjectState state;
  state.position = glm::vec3(1.0f, 2.0f, 3.0f);
  state.velocity = glm::vec3(2.0f, 0.0f, 0.0f);
  state.spin = glm::vec3(0.0f, 0.0f, 3.14159265f);  // half a turn a second about z
  state.hasVelocities = true;
  struct Case {
    float seconds;
    float x;
    float turned;  // radians about z
  };
  // After 0.25 s: x = 1 + 2 * 0.25 = 1.5 and an eighth of a turn. 2 s is cut to 0.5 s, giving x =
  // 2 and a quarter turn. A negative time counts as 0 and leaves the state unchanged.
  for (const Case& c : {Case{0.25f, 1.5f, 0.785398f}, Case{2.0f, 2.0f, 1.570796f}, Case{-1.0f, 1.0f, 0.0f}}) {
    SCOPED_TRACE(c.seconds);
    const Network::Impl::Pose pose = Network::Impl::Extrapolate(state, c.seconds);
    EXPECT_NEAR(pose.position.x, c.x, 1e-5f);
    EXPECT_NEAR(pose.position.y, 2.0f, 1e-5f);
    const glm::quat expected = glm::angleAxis(c.turned, glm::vec3(0.0f, 0.0f, 1.0f));
    // The absolute value is needed because a quaternion and its negative describe the same
    // rotation.
    EXPECT_NEAR(std::abs(glm::dot(pose.rotation, expected)), 1.0f, 1e-5f);
  }
  // Velocity and spin keep their values, so only the flag can stop the movement.
  state.hasVelocities = false;
  const Network::Impl::Pose still = Network::Impl::Extrapolate(state, 0.4f);
  EXPECT_EQ(still.position, state.position) << "a state without velocities stays as it is";
}

}  // namespace
}  // namespace qs::test

// The message catalogue on one side at a time: packets handed straight to the private state with
// a small level attached, for the guards, the ownership requests, the hardening and the readers.
#include <gtest/gtest.h>

#include "level_side.h"
#include "physics/PhysicsWorld.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

// Gives that many opening brackets and then as many closing ones, so Nested(2) is "[[]]". Put into
// a message's "value" it lies inside the message's own object, which adds a level: Nested(64)
// makes 65 levels in all, Nested(63) makes 64.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A bad packet must leave a warning with its reason, or nothing when it is merely of no interest
// to a host, and in both cases no trace in the state.
TEST(NetProtocol, MalformedPacketsAreDroppedWithTheirReason) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;  // empty: ignored without a line
  };
  // The "welcome" row carries an id of the wrong type and still expects silence, so a kind the
  // host doesn't take has to be passed over before its fields are checked.
  const Case cases[] = {
      {"text that is no JSON", "{not json", "not JSON"},
      {"an array", "[1,2]", "not a JSON object"},
      {"a number", "42", "not a JSON object"},
      {"nested too deeply", R"({"t":"msg","value":)" + Nested(64) + "}", "nested too deeply"},
      {"a kind that is no string", R"({"t":5})", "\"t\" is not a string"},
      {"a mistyped recipient", R"({"t":"msg","to":"all"})", "field \"to\" of \"msg\" has the wrong type"},
      {"a mistyped name", R"({"t":"hello","name":7})", "field \"name\" of \"hello\" has the wrong type"},
      {"a mistyped id", R"({"t":"take","id":"5"})", "field \"id\" of \"take\" has the wrong type"},
      {"a mistyped rope", R"({"t":"rope","pts":{"x":1}})", "field \"pts\" of \"rope\" has the wrong type"},
      {"a client's kind sent to the host", R"({"t":"welcome","id":"x"})", ""},
      {"an unknown kind", R"({"t":"nonsense"})", ""},
      {"no kind", R"({"name":"x"})", ""},
  };
  // Each case needs its own host: all of them come from player 2 at the same clock, so on a shared
  // one the limit of a line a second would swallow every reason after the first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Side host(true);
    host.Text(2, c.text);
    if (c.reason.empty()) {
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_TRUE(log.Has("warn ", "Multiplayer: dropped a packet from player 2: " + c.reason));
    }
    EXPECT_TRUE(host.impl.events.empty());
    // The "take" row names id 5, the crate of the small level. A reader that turned the text "5"
    // into a number would grant it, and the owner would show here.
    EXPECT_TRUE(host.impl.owners.empty());
  }
}

// The clock is set by hand, so the edge of the limit is tested exactly and without waiting. The
// count is kept per player: the flood from player 2 must not hide the first line about player 3.
TEST(NetProtocol, DropLinesComeAtMostOnceASecondPerPlayer) {
  LogCapture log;
  Side host(true);
  for (int i = 0; i < 5; ++i) host.Text(2, "junk");
  host.Text(3, "junk");
  EXPECT_EQ(log.Count("Multiplayer: dropped a packet from player 2: not JSON"), 1);
  EXPECT_EQ(log.Count("Multiplayer: dropped a packet from player 3: not JSON"), 1);
  // The line at clock 0 closes the next second: 0.99 is still inside it, while 1.0 is already out,
  // so a difference of exactly one second lets a line through.
  host.impl.clock = 0.99f;
  host.Text(2, "junk");
  EXPECT_EQ(log.Count("Multiplayer: dropped a packet from player 2: not JSON"), 1);
  host.impl.clock = 1.0f;
  host.Text(2, "junk");
  EXPECT_EQ(log.Count("Multiplayer: dropped a packet from player 2: not JSON"), 2);
}

TEST(NetProtocol, DeepButAllowedNestingAndEmptyPacketsPass) {
  LogCapture log;
  Side host(true);
  host.Text(2, R"({"t":"msg","value":)" + Nested(63) + "}");
  ASSERT_EQ(host.impl.events.size(), 1u) << "64 levels with the message itself";
  // A null pointer with length 0 must be neither read nor reported. Nothing has been logged on
  // this host before, so the limit on drop lines can't be what keeps the log empty.
  host.impl.HandlePacket(2, nullptr, 0);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(NetProtocol, HelloKeepsThirtyTwoBytesAndTheLookWhenNoneIsSent) {
  Side host(true);
  host.impl.remotes[2].look = "knight.glb";
  // 28 letters and two characters of three bytes each. The limit of 32 falls inside the second
  // one, so the name ends after the first, at 31 bytes.
  host.Message(2, {{"t", "hello"}, {"name", std::string(28, 'a') + "\xE2\x82\xAC\xE2\x82\xAC"}});  // 34 bytes
  EXPECT_EQ(host.impl.remotes[2].name, std::string(28, 'a') + "\xE2\x82\xAC") << "cut at a whole character";
  EXPECT_EQ(host.impl.remotes[2].look, "knight.glb");
  // Writing JSON throws on broken UTF-8, so a name cut in the middle of a character would fail
  // here, as it would when the name is sent on.
  EXPECT_NO_THROW((void)Json(host.impl.remotes[2].name).dump());
  host.Message(9, {{"t", "hello"}, {"name", "ghost"}});
  // Asked with count, since remotes[9] would itself create the record that must not exist.
  EXPECT_EQ(host.impl.remotes.count(9), 0u) << "an unknown sender has no record to name";
}

// The steps build on one another: owner, time of the last touch and hold carry over from one take
// to the next, so they can't be reordered freely.
TEST(NetProtocol, TakesAreGrantedOnlyByTheOwnershipRules) {
  Side host(true);
  host.Message(2, {{"t", "take"}, {"id", 5}});
  EXPECT_EQ(host.impl.OwnerOfId(5), 2) << "the host's object, not held by the host";
  EXPECT_FLOAT_EQ(host.impl.clientTouch.at(5), 0.0f);

  // Player 2 asks again for what it owns. Were the touch moved to 0.3, player 3 would be refused
  // at 0.5, only 0.2 s later, and an owner could keep an object for good by repeating its request.
  host.impl.clock = 0.3f;
  host.Message(2, {{"t", "take"}, {"id", 5}});
  EXPECT_FLOAT_EQ(host.impl.clientTouch.at(5), 0.0f) << "taking what one owns changes nothing";

  host.impl.clock = 0.4f;
  host.Message(3, {{"t", "take"}, {"id", 5}});
  EXPECT_EQ(host.impl.OwnerOfId(5), 2) << "touched 0.4 s ago";
  host.impl.heldByClient.insert(5);
  // At 0.6 the half second since the touch at 0 has passed, so only the reported hold can refuse
  // this take.
  host.impl.clock = 0.6f;
  host.Message(3, {{"t", "take"}, {"id", 5}});
  EXPECT_EQ(host.impl.OwnerOfId(5), 2) << "its owner reports holding it";
  host.impl.heldByClient.clear();
  // The clock is set back from 0.6 on purpose, to stand exactly half a second after the touch: the
  // limit itself already counts as free.
  host.impl.clock = 0.5f;
  host.Message(3, {{"t", "take"}, {"id", 5}});
  EXPECT_EQ(host.impl.OwnerOfId(5), 3) << "half a second after the touch";

  for (uint32_t id : {6u, 7u, 99u}) {  // static, under a parent, unknown
    host.Message(2, {{"t", "take"}, {"id", id}});
    EXPECT_EQ(host.impl.OwnerOfId(id), 1) << id;
  }
  host.scene.registry.Destroy(host.crate);
  // Ownership goes back to the host first, so that a wrong grant would show as owner 2.
  host.impl.SetOwner(5, 1, false);
  host.Message(2, {{"t", "take"}, {"id", 5}});
  EXPECT_EQ(host.impl.OwnerOfId(5), 1) << "its entity is gone";
}

TEST(NetProtocol, TheHostKeepsWhatItsOwnPlayerHolds) {
  Side host(true);
  PhysicsWorld physics;
  // The shape has to be set before Build, which makes the body that Grab then needs.
  host.scene.registry.Get<PhysicsBody>(host.crate).shape = 2;  // a box from its mesh
  physics.Build(host.scene);
  host.impl.physics = &physics;
  ASSERT_TRUE(physics.Grab(host.crate));
  host.Message(2, {{"t", "take"}, {"id", 5}});
  EXPECT_EQ(host.impl.OwnerOfId(5), 1) << "held by the host's player";
  physics.Drop(glm::vec3(0.0f));
  // The same request as before, now granted: the hold alone was the reason for the refusal.
  host.Message(2, {{"t", "take"}, {"id", 5}});
  EXPECT_EQ(host.impl.OwnerOfId(5), 2);
}

// A refused return must leave the object with its owner as if nothing had come; only a good one
// from that owner sets it back to 1, the host.
TEST(NetProtocol, ReturnsComeOnlyFromTheOwnerWithFiniteState) {
  LogCapture log;
  Side host(true);
  host.impl.SetOwner(5, 2, false);
  host.Message(3, {{"t", "return"}, {"id", 5}});
  EXPECT_EQ(host.impl.OwnerOfId(5), 2) << "not the owner";
  host.Text(2, R"({"t":"return","id":5,"q":[0,0,0,0]})");
  EXPECT_EQ(host.impl.OwnerOfId(5), 2) << "no rotation";
  EXPECT_TRUE(log.Contains("dropped a packet from player 2"));
  host.impl.clock = 2.0f;
  // Sent as raw text because 1e999 is beyond what a double holds, so it can't be written as a
  // number in the code.
  host.Text(2, R"({"t":"return","id":5,"p":[1e999,0,0]})");
  EXPECT_EQ(host.impl.OwnerOfId(5), 2) << "a position that is not finite";
  // This rotation has length 2 and is taken, unlike the four zeros above: it need not be of unit
  // length, but it must have a direction.
  host.Message(2, {{"t", "return"}, {"id", 5}, {"p", {1, 2, 3}}, {"q", {0, 0, 2, 0}}});
  EXPECT_EQ(host.impl.OwnerOfId(5), 1) << "handed back";
}

// The force is held rather than refused: 200 when none is sent, 1e9 becomes 10000 and -5 becomes
// 0. The point is stricter, with exactly three numbers, since ReadVec3Field would turn two numbers
// into the origin, which lies on the crate and would pass as a hit.
TEST(NetProtocol, BreaksNeedAPointNearTheObjectAndABoundedForce) {
  struct Case {
    const char* name;
    Json message;
    bool requested;
    float force;
  };
  const Case cases[] = {
      {"inside", {{"t", "break"}, {"id", 5}, {"p", {0.5, 0, 0}}}, true, 200.0f},
      {"within a metre of the box", {{"t", "break"}, {"id", 5}, {"p", {1.9, -1.9, 0}}, {"force", 50}}, true, 50.0f},
      {"far away", {{"t", "break"}, {"id", 5}, {"p", {5, 0, 0}}}, false, 0.0f},
      {"a huge force", {{"t", "break"}, {"id", 5}, {"p", {0, 0, 0}}, {"force", 1e9}}, true, 10000.0f},
      {"a negative force", {{"t", "break"}, {"id", 5}, {"p", {0, 0, 0}}, {"force", -5}}, true, 0.0f},
      {"two numbers", {{"t", "break"}, {"id", 5}, {"p", {0, 0}}}, false, 0.0f},
      {"four numbers", {{"t", "break"}, {"id", 5}, {"p", {0, 0, 0, 0}}}, false, 0.0f},
      {"not replicated", {{"t", "break"}, {"id", 42}, {"p", {0, 0, 0}}}, false, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Side host(true);
    host.Message(2, c.message);
    // This has to be an ASSERT: the lines below read the first request and would run past an empty
    // list.
    ASSERT_EQ(host.impl.breakRequests.size(), c.requested ? 1u : 0u);
    if (!c.requested) continue;
    EXPECT_EQ(host.impl.breakRequests[0].entity, host.crate);
    EXPECT_FLOAT_EQ(host.impl.breakRequests[0].force, c.force);
  }
}

TEST(NetProtocol, RopesRelayTheParsedPointsOnly) {
  Side host(true);
  Json pts = Json::array();
  // 210 numbers make 70 points, of which the first 64 are kept. The last of them, index 63, starts
  // at number 63 * 3 = 189.
  for (int i = 0; i < 70 * 3; ++i) pts.push_back(i);
  host.Message(2, {{"t", "rope"}, {"pts", pts}});
  ASSERT_EQ(host.impl.remotes[2].rope.size(), 64u);
  EXPECT_EQ(host.impl.remotes[2].rope[63], glm::vec3(189, 190, 191));
}

// The level number rises from 5 to 6 in the first two messages, and what follows is judged against
// 6, so the order matters.
TEST(NetProtocol, ClientGuardsKeepOtherLevelsAndPathsOut) {
  LogCapture log;
  Side client(false);
  client.impl.levelFile = "arena.glb";

  client.Message(1, {{"t", "level"}, {"file", "maps/other.glb"}, {"seq", 5}});
  EXPECT_EQ(client.impl.levelChange, "") << "a file with a folder part";
  // The file is refused but its number still counts; otherwise the client would go on measuring
  // later messages against the level before.
  EXPECT_EQ(client.impl.hostLevelSeq, 5u);
  client.Message(1, {{"t", "level"}, {"file", "arena.glb"}, {"seq", 6}});
  EXPECT_EQ(client.impl.levelChange, "arena.glb") << "even the level already running";

  client.Message(1, {{"t", "obj"}, {"id", 5}, {"level", 5}, {"ev", {{"break", {0, 0, 0}}}}});
  EXPECT_TRUE(client.impl.breakRequests.empty()) << "an older level's event";
  client.Message(1, {{"t", "obj"}, {"id", 5}, {"level", 6}, {"ev", {{"break", {0, 0, 0}}, {"force", 30}}}});
  ASSERT_EQ(client.impl.breakRequests.size(), 1u);
  EXPECT_FLOAT_EQ(client.impl.breakRequests[0].force, 30.0f);

  // Two reasons to ignore a spawn, one in each message: id 5 is already taken, and level 2 is
  // older than 6 although the id is new.
  client.Message(1,
                 {{"t", "spawn"}, {"id", 5}, {"level", 6}, {"source", "Crate"}, {"p", {0, 0, 0}}, {"q", {0, 0, 0, 1}}});
  client.Message(
      1, {{"t", "spawn"}, {"id", 0x100001}, {"level", 2}, {"source", "Crate"}, {"p", {0, 0, 0}}, {"q", {0, 0, 0, 1}}});
  EXPECT_TRUE(log.Lines().empty()) << "an existing id or an older level creates nothing";
  // One path for each way out of the game's folder: from the root, straight up, up by way of a
  // folder, and by a drive letter.
  for (const char* path : {"/etc/passwd.glb", "../outside.glb", "a/../../b.glb", "C:\\x.glb"}) {
    client.Message(1, {{"t", "spawn"},
                       {"id", 0x100002},
                       {"level", 6},
                       {"source", std::string("model:") + path},
                       {"p", {0, 0, 0}},
                       {"q", {0, 0, 0, 1}}});
    EXPECT_TRUE(log.Has("warn ", std::string("Multiplayer: can't load '") + path + "'")) << path;
  }
  client.Message(
      1,
      {{"t", "spawn"}, {"id", 0x100003}, {"level", 6}, {"source", "Nothing"}, {"p", {0, 0, 0}}, {"q", {0, 0, 0, 1}}});
  EXPECT_TRUE(log.Has("warn ", "Multiplayer: can't spawn 'Nothing' (no object or template of that name)"));
  // None of the refused spawns may leave an entry behind, or later messages for that id would find
  // an object that was never made.
  EXPECT_EQ(client.impl.replicated.size(), 3u);

  client.Message(1, {{"t", "destroy"}, {"id", 50}, {"level", 6}});
  EXPECT_EQ(client.impl.destroyedLevelIds.count(50), 1u) << "a level id, even when not replicated";
  EXPECT_TRUE(client.impl.pendingDestroys.empty());
  client.Message(1, {{"t", "destroy"}, {"id", 5}, {"level", 6}});
  ASSERT_EQ(client.impl.pendingDestroys.size(), 1u);
  EXPECT_EQ(client.impl.pendingDestroys[0].id, 5u);

  client.Message(1, {{"t", "state"}, {"key", "k"}, {"value", nullptr}});
  // Asked with contains, because a null value is kept as a value and must be told apart from a key
  // that was never set.
  EXPECT_TRUE(client.impl.sharedState.contains("k"));
}

// Only the file name is compared, so "arena.glb" matches the full path and asks for nothing,
// whereas a "level" message asks for a change even then. Bad entries inside the lists, such as the
// player "x", the name 7 or the owner pair with "a", are skipped one by one and the rest of the
// welcome still counts.
TEST(NetProtocol, WelcomeRequestsALevelChangeOnlyForAnotherPlainFile) {
  struct Case {
    const char* level;
    const char* change;
  };
  for (const Case& c :
       {Case{"arena.glb", ""}, Case{"cave.glb", "cave.glb"}, Case{"../cave.glb", ""}, Case{"..", ""}, Case{"", ""}}) {
    SCOPED_TRACE(c.level);
    LogCapture log;
    Side client(false);
    client.impl.levelFile = "/games/x/arena.glb";
    // Players the small level starts with would otherwise be counted in the size checked below.
    client.impl.remotes.clear();
    client.Message(1, {{"t", "welcome"},
                       {"id", 3},
                       {"level", c.level},
                       {"seq", 9},
                       {"players", {1, 2, 3, "x"}},
                       {"names", {{"1", "Hostess"}, {"2", 7}, {"x", "nobody"}}},
                       {"owners", {{5, 2}, {6}, {"a", 3}}},
                       {"state", {{"door", "open"}}}});
    EXPECT_EQ(client.impl.levelChange, c.change);
    EXPECT_EQ(client.impl.localId, 3);
    EXPECT_EQ(client.impl.hostLevelSeq, 9u);
    EXPECT_EQ(client.impl.remotes.size(), 2u) << "the host and player 2, not itself";
    EXPECT_EQ(client.impl.remotes[1].name, "Hostess");
    EXPECT_EQ(client.impl.hostNames[1], "Hostess");
    EXPECT_EQ(client.impl.OwnersArray(), Json::array({Json::array({5, 2})}));
    EXPECT_EQ(client.impl.sharedState, Json({{"door", "open"}}));
    ASSERT_EQ(client.impl.events.size(), 1u);
    EXPECT_EQ(client.impl.events[0].kind, NetEvent::kConnected);
    EXPECT_TRUE(log.Has("info ", std::string("Multiplayer: joined as player 3 (host's level: ") + c.level + ")"));
  }
}

// The kinds have a fixed rank, whatever else the event holds: "get_up" beats "auto" where ragdolls
// may be chosen, and the same event gives Auto where they may not. "aset", "atrig" and "agoto"
// together are a single Graph action, and an event that is no object gives None.
TEST(NetProtocol, AnObjectEventTakesItsFirstAction) {
  using A = Impl::ObjectAction;
  struct Case {
    Json ev;
    bool ragdolls;
    A action;
  };
  const Case cases[] = {
      {{{"anim", "wave"}, {"stop", "wave"}}, false, A::Anim},
      {{{"aset", "speed"}, {"atrig", "jump"}, {"agoto", "run"}}, false, A::Graph},
      {{{"aweight", "upper"}}, false, A::Graph},
      {{{"montage", "punch"}, {"stop", "x"}}, false, A::Montage},
      {{{"stop_montage", 0.3}}, false, A::StopMontage},
      {{{"ragdoll", {{"blend", 0.2}}}, {"break", {0, 0, 0}}}, true, A::Ragdoll},
      {{{"ragdoll", {{"blend", 0.2}}}, {"break", {0, 0, 0}}}, false, A::Break},
      {{{"ragdoll_pose", Json::object()}}, true, A::RagdollPose},
      {{{"get_up", "rise"}, {"auto", false}}, true, A::GetUp},
      {{{"get_up", "rise"}, {"auto", false}}, false, A::Auto},
      {{{"stop", "wave"}, {"auto", true}}, false, A::Stop},
      {{{"auto", true}}, false, A::Auto},
      {Json::object(), false, A::None},
      {Json::array({1}), false, A::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ev.dump());
    EXPECT_EQ(Impl::ChooseObjectAction(c.ev, c.ragdolls), c.action);
  }
}

// A vector uses its first three numbers and ignores a fourth; a short, mistyped or absent one
// reads as zero, so a caller that must tell this from a real zero has to check for itself. Of
// seven rope numbers two points remain and the seventh is left over.
TEST(NetProtocol, VectorAndRopeReadersTakeWholeFiniteTriples) {
  struct Case {
    Json message;
    glm::vec3 vec;
    size_t points;
  };
  const Case cases[] = {
      {{{"p", {1, 2, 3}}, {"pts", {1, 2, 3, 4, 5, 6, 7}}}, {1, 2, 3}, 2},
      {{{"p", {1, 2, 3, 4}}, {"pts", {1, 2}}}, {1, 2, 3}, 0},
      {{{"p", {1, 2}}, {"pts", Json::array()}}, {0, 0, 0}, 0},
      {{{"p", {1, "2", 3}}, {"pts", {1, 2, 3, "x", 5, 6}}}, {0, 0, 0}, 1},
      {{{"p", 5}}, {0, 0, 0}, 0},
      {Json::object(), {0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump());
    EXPECT_EQ(Impl::ReadVec3Field(c.message, "p"), c.vec);
    EXPECT_EQ(Impl::ReadRopePoints(c.message).size(), c.points);
  }
}

TEST(NetProtocol, TextChecks) {
  EXPECT_EQ(CutUtf8("abc", 32), "abc");
  // The character fills bytes 3 to 6, so a limit of 4 drops it whole and the result is shorter
  // than the limit.
  EXPECT_EQ(CutUtf8("ab\xF0\x9F\x98\x80", 4), "ab") << "a four-byte character is not split";
  EXPECT_EQ(CutUtf8("ab\xF0\x9F\x98\x80", 6), "ab\xF0\x9F\x98\x80");
  // The three levels are the outer object, the array in "b" and the object in that array.
  EXPECT_EQ(JsonNestingDepth(R"({"a":"[[[[","b":[{}]})", 22), 3) << "brackets inside strings don't count";
  // The escaped quote doesn't end the string, so the two brackets after it are still text and only
  // the outer array counts.
  EXPECT_EQ(JsonNestingDepth(R"(["\"[["])", 8), 1);
  for (const char* good : {"a.glb", "models/a.glb", "models\\a.glb", "a..b.glb"})
    EXPECT_TRUE(IsSafeRelativePath(good)) << good;
  // "m\..\a.glb" would end up inside the folder again and is refused all the same: a ".." part
  // counts wherever it stands and with either slash, while in "a..b.glb" the dots merely belong to
  // a name.
  for (const char* bad : {"", "/a.glb", "\\a.glb", "..", "../a.glb", "m/../../a.glb", "m\\..\\a.glb", "C:a.glb"})
    EXPECT_FALSE(IsSafeRelativePath(bad)) << bad;
}

}  // namespace
}  // namespace qs::test

namespace qs::test {
namespace {

// The physics share of the catalogue: a client's copies of the host's dynamic objects are driven
// kinematically, and a returned object goes on with the client's motion on the host.
TEST(NetProtocol, HostDrivenCopiesTurnKinematicAndAReturnKeepsTheClientsMotion) {
  // The two sides share the setup and then part: the client turns its copy kinematic, the host
  // takes a returned object back.
  for (bool hosting : {false, true}) {
    Side side(hosting);
    PhysicsBody& body = side.scene.registry.Get<PhysicsBody>(side.crate);
    body.shape = 2;  // a box of the crate's mesh bounds
    body.mass = 4.0f;
    PhysicsWorld physics;
    physics.Build(side.scene);
    // Checked first, so that the change seen later on the client comes from MakeAllKinematic and
    // not from a body that was never dynamic.
    ASSERT_TRUE(physics.IsDynamic(side.crate));
    side.impl.physics = &physics;
    if (!hosting) {
      side.impl.MakeAllKinematic();
      EXPECT_FALSE(physics.IsDynamic(side.crate)) << "the host drives it";
      // The copy must keep its body, or things on the client would pass through it.
      EXPECT_TRUE(physics.HasBody(side.crate));
      continue;
    }
    // A return counts only from the owner, so player 2 has to own the crate before it can hand it
    // back.
    side.impl.SetOwner(5, 2, false);
    side.Message(2, {{"t", "return"}, {"id", 5}, {"p", {1, 2, 3}}, {"q", {0, 0, 0, 1}}, {"v", {0, 3, 0}}, {"w", {0, 0, 1}}});
    EXPECT_EQ(side.impl.OwnerOfId(5), 1);
    // Read without a physics step in between, so gravity has not yet changed the 3 m/s upwards
    // that the client sent.
    EXPECT_NEAR(physics.GetVelocity(side.crate).y, 3.0f, 1e-4f);
    EXPECT_NEAR(physics.GetSpin(side.crate).z, 1.0f, 1e-4f);
  }
}

}  // namespace
}  // namespace qs::test

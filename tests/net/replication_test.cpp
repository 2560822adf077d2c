// Replicated entities and their net ids: the level's numbering, objects of streaming cells that
// go and come back, run-time objects numbered and announced by the host, and destroys.
#include <gtest/gtest.h>

#include "shared_objects.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

uint32_t IdOf(Machine& m, Entity e) { return m.scene().registry.Get<Replicated>(e).net_id; }

// With 3 as the level's id count, Door's own 2 is within range and stays, while the first crate's
// 7 is above it and is dropped; new ids then go on from 4 in name order: Barrel 4, the crates 5
// and 6. With a count of 0 even Door's 2 is out of range, so all four are numbered afresh: Barrel
// 1, the crates 2 and 3, Door 4.
TEST(NetIds, TheLevelNumbersItsObjectsByNameThenHandleAndSkipsTemplates) {
  struct Case {
    int netIds;
    uint32_t barrel, firstCrate, secondCrate, given;
  };
  // The Replicated storage holds the later crate first: the tie goes by handle, not by storage.
  for (const Case& c : {Case{3, 4, 5, 6, 2}, Case{0, 1, 2, 3, 4}}) {
    Machine m;
    Scene& scene = m.scene();
    const Entity first = scene.CreateEntity("Crate");
    const Entity second = scene.CreateEntity("Crate");
    const Entity barrel = scene.CreateEntity("Barrel");
    const Entity given = scene.CreateEntity("Door");
    const Entity stencil = scene.CreateEntity("Aaa");
    scene.registry.Emplace<Replicated>(second, Replicated{0, "Crate", {}, false});
    scene.registry.Emplace<Replicated>(barrel, Replicated{0, "Barrel", {}, false});
    scene.registry.Emplace<Replicated>(first, Replicated{7, "Crate", {}, false});  // above the level's ids
    scene.registry.Emplace<Replicated>(given, Replicated{2, "Door", {}, false});
    scene.registry.Emplace<Replicated>(stencil, Replicated{0, "Aaa", {}, false});
    scene.registry.Emplace<Template>(stencil);
    // The two crates tie on name, so the ids expected below hold only if the first one made has
    // the lower handle.
    ASSERT_LT(static_cast<uint32_t>(first), static_cast<uint32_t>(second));
    m.Start(c.netIds);
    EXPECT_EQ(IdOf(m, barrel), c.barrel) << "qs_net_ids " << c.netIds;
    EXPECT_EQ(IdOf(m, first), c.firstCrate);
    EXPECT_EQ(IdOf(m, second), c.secondCrate);
    EXPECT_EQ(IdOf(m, given), c.given);
    EXPECT_EQ(IdOf(m, stencil), 0u) << "a template gets no id";
    // The last level id counts the range given plus what was numbered on top: 3 + 3 new ids = 6,
    // or 0 + 4 = 4.
    EXPECT_EQ(m.impl().lastLevelId, static_cast<uint32_t>(c.netIds == 0 ? 4 : 6));
    EXPECT_EQ(m.network.EntityOf(c.barrel), barrel);
    // Five entities carry Replicated, but the template stays out of the id map as well as without
    // an id.
    EXPECT_EQ(m.impl().replicated.size(), 4u);
    // Run-time ids start from the same base whatever the level used, so the two ranges stay apart.
    EXPECT_EQ(m.impl().nextRuntimeId, 0x100000u);
  }
}

// A cell root with two level objects in it: a crate and a lamp.
struct Cell {
  // The ids are handed in so that a second Cell can be built with the ones the first had, as a
  // reloaded cell would be. CellMember ties both objects to the root, which is what the network's
  // cellOf is checked against.
  Cell(Machine& m, uint32_t crateId, uint32_t lampId) {
    root = m.scene().CreateEntity("Cell");
    m.scene().registry.Emplace<StreamCellRoot>(root);
    crate = m.AddCrate("Box", 0.0f, 0.0f, crateId);
    lamp = m.AddCrate("Lamp", 3.0f, 0.0f, lampId);
    for (Entity e : {crate, lamp}) m.scene().registry.Emplace<CellMember>(e, CellMember{root});
  }
  // The test calls this for the cell it makes after Start, before SyncReplicated looks at the new
  // entities.
  void Load(Machine& m) {
    for (Entity e : {crate, lamp}) m.physics().AddEntity(m.scene(), e);
  }
  // The lamp may already have been destroyed by the network, hence the validity check. Each body
  // is taken out of physics while its entity still exists, and the root goes last. The network's
  // tables are not touched here: they catch up at the next SyncReplicated.
  void Unload(Machine& m) {
    for (Entity e : {crate, lamp}) {
      if (!m.scene().registry.Valid(e)) continue;
      m.physics().RemoveEntity(e);
      m.scene().registry.Destroy(e);
    }
    m.scene().registry.Destroy(root);
  }
  Entity root, crate, lamp;
};

TEST(NetIds, ACellThatGoesAndComesBackBringsItsObjectsUnderTheirIdsWhereTheyWereLeft) {
  for (bool hosting : {true, false}) {
    SCOPED_TRACE(hosting ? "host" : "client");
    Machine m;
    m.level.AddFloor();
    Cell cell(m, 1, 2);
    m.Start(2);
    Network::Impl& n = m.impl();
    // No session is opened: the role and player id are set by hand, and the code below calls the
    // network's steps itself in the order it needs them.
    n.isHost = hosting;
    n.localId = hosting ? 1 : 2;
    ASSERT_EQ(n.cellOf.at(1), cell.root);
    ASSERT_EQ(n.cellOf.at(2), cell.root);

    // The host moves the crate and reports it; then the lamp is destroyed for good.
    m.physics().SetBodyTransform(cell.crate, glm::vec3(4.0f, 0.5f, 1.0f), glm::quat(1, 0, 0, 0));
    m.level.Frames(1);
    m.scene().UpdateWorldTransforms();
    n.WriteHostSnapshot();
    // Entries planted for the crate's id, so that the check after the unload has something to find
    // gone from these two tables.
    n.states[1] = {};
    n.predicted[1] = -1.0f;
    // The host's destroy starts from a script and is noticed by the sync and broadcast. The
    // client's comes as a message carrying the current level number, and the pending destroys are
    // ticked on 0.2 s before the lamp is expected gone.
    if (hosting) {
      m.scripts.DestroyEntity(cell.lamp);
      n.SyncReplicated();
      n.BroadcastSpawnsAndDestroys();
    } else {
      n.HandleMessage(1, {{"t", "destroy"}, {"id", 2}, {"level", n.hostLevelSeq}});
      n.TickPendingDestroys(0.2f);
    }
    ASSERT_FALSE(m.scene().registry.Valid(cell.lamp));
    // This record is what has to outlast the cell: when id 2 turns up again below, its new entity
    // is destroyed too.
    ASSERT_EQ(n.destroyedLevelIds.count(2), 1u);

    cell.Unload(m);
    n.SyncReplicated();
    EXPECT_EQ(n.replicated.count(1), 0u);
    // Counts can't be negative, so a sum of 0 means that none of the four tables still holds the
    // crate.
    EXPECT_EQ(n.states.count(1) + n.predicted.count(1) + n.cellOf.count(1) + n.lastSent.count(1), 0u);
    // Only the host keeps something for an unloaded object, since it must put the crate back
    // itself; a client gets the state from the host.
    EXPECT_EQ(n.parked.count(1), hosting ? 1u : 0u);
    if (hosting) {
      // Broadcasting now, while id 1 is missing from the map, is the moment when an unload could
      // be taken for a destroy.
      n.BroadcastSpawnsAndDestroys();
      EXPECT_EQ(n.destroyedLevelIds.count(1), 0u) << "an unloading cell is no destroy";
    }

    // New entities under the old ids, with the crate at its starting place and not at (4, 0.5, 1),
    // so the position checked below can only come from what the host kept.
    Cell again(m, 1, 2);
    again.Load(m);
    m.scene().UpdateWorldTransforms();
    n.SyncReplicated();
    EXPECT_EQ(n.replicated.at(1), again.crate) << "the same id";
    EXPECT_EQ(n.cellOf.at(1), again.root);
    EXPECT_FALSE(m.scene().registry.Valid(again.lamp)) << "a destroyed level object stays destroyed";
    if (hosting) {
      EXPECT_TRUE(m.physics().IsDynamic(again.crate));
      // The kept state is used up by the return.
      EXPECT_EQ(n.parked.count(1), 0u);
      m.level.Frames(1);
      EXPECT_NEAR(glm::length(m.Position(again.crate) - glm::vec3(4.0f, 0.5f, 1.0f)), 0.0f, 0.01f)
          << "back where it was left";
    } else {
      EXPECT_FALSE(m.physics().IsDynamic(again.crate)) << "the host's snapshots drive it";
      EXPECT_TRUE(m.physics().HasBody(again.crate));
    }
  }
}

TEST(NetIds, TheHostNumbersAndAnnouncesRunTimeObjectsAndTheirDestroys) {
  Machine host;
  const Entity level = host.AddCrate("Crate", 0.0f, 0.0f);
  host.Start();
  const int port = HostOnFreePort(host.network);
  ASSERT_NE(port, 0);
  RawPeer peer(port);
  // The peer is welcomed before anything is spawned, so the spawns it receives are live
  // announcements and not the catch-up a newcomer gets.
  ASSERT_TRUE(FramesUntil({&host}, [&] { peer.Service(); return !peer.Of("welcome").empty(); }, 30.0f));

  // A spawned model with three parts, a copy of the level crate and a template made at run time.
  Registry& registry = host.scene().registry;
  const Entity cart = host.scene().CreateEntity("Cart");
  std::vector<Entity> parts;
  for (const char* name : {"Wheel", "Axle", "Seat"}) {
    parts.push_back(host.scene().CreateEntity(name));
    // The parts are flagged true and listed in the cart's own component. They still need ids, but
    // the cart's spawn carries those in its "parts".
    registry.Emplace<Replicated>(parts.back(), Replicated{0, "", {}, true});
  }
  registry.Emplace<Replicated>(cart, Replicated{0, "model:props/cart.glb", parts, false});
  const Entity copy = host.scripts.SpawnCopy("Crate", glm::vec3(2.0f, 0.5f, 0.0f), glm::quat(1, 0, 0, 0));
  ASSERT_NE(copy, NullEntity);
  const Entity stencil = host.scene().CreateEntity("Stencil");
  registry.Emplace<Replicated>(stencil, Replicated{0, "Stencil", {}, false});
  registry.Emplace<Template>(stencil);
  ASSERT_TRUE(FramesUntil({&host}, [&] { peer.Service(); return peer.Of("spawn").size() >= 2; }, 30.0f));
  // The condition is never met: this just runs on for 0.2 s, so that an unwanted third spawn has
  // time to arrive before they are counted.
  FramesUntil({&host}, [&] { peer.Service(); return false; }, 0.2f);

  // The cart is numbered first, its three parts follow directly, and the copy gets the next id:
  // 0x100000, then 0x100001 to 0x100003, then 0x100004.
  EXPECT_EQ(IdOf(host, cart), 0x100000u);
  for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(IdOf(host, parts[i]), 0x100001u + i);
  EXPECT_EQ(IdOf(host, copy), 0x100004u);
  EXPECT_EQ(IdOf(host, stencil), 0u);
  const std::vector<nlohmann::json> spawns = peer.Of("spawn");
  ASSERT_EQ(spawns.size(), 2u) << "parts and templates are never announced by themselves";
  EXPECT_EQ(spawns[0]["id"], 0x100000);
  EXPECT_EQ(spawns[0]["source"], "model:props/cart.glb");
  EXPECT_EQ(spawns[0]["parts"], nlohmann::json::array({0x100001, 0x100002, 0x100003}));
  EXPECT_EQ(spawns[0]["level"], 1);
  EXPECT_EQ(spawns[1]["id"], 0x100004);
  EXPECT_EQ(spawns[1]["source"], "Crate") << "a copy keeps the source of what it copies";
  EXPECT_NEAR(spawns[1]["p"][0].get<float>(), 2.0f, 1e-4f);

  // Destroys: the copy and the level crate; only the level id is remembered.
  host.scripts.DestroyEntity(copy);
  host.scripts.DestroyEntity(level);
  ASSERT_TRUE(FramesUntil({&host}, [&] { peer.Service(); return peer.Of("destroy").size() >= 2; }, 30.0f));
  // A set, because the order of the two destroys is not part of what is tested.
  std::set<int> destroyed;
  for (const nlohmann::json& d : peer.Of("destroy")) destroyed.insert(d["id"].get<int>());
  EXPECT_EQ(destroyed, (std::set<int>{1, 0x100004}));
  // A newcomer has the crate from the level itself and must be told that it is gone. The destroyed
  // copy needs no record, as it is simply missing from the spawns sent to the newcomer.
  EXPECT_EQ(host.impl().destroyedLevelIds, (std::set<uint32_t>{1}));
  EXPECT_EQ(host.impl().replicated.count(0x100004), 0u);

  // A newcomer learns the run-time objects and the destroyed level id.
  RawPeer late(port);
  // The wait ends at the destroy, so the cart's spawn must have arrived by then, and the copy's
  // must not be there.
  ASSERT_TRUE(FramesUntil({&host}, [&] { late.Service(); return !late.Of("destroy").empty(); }, 30.0f));
  ASSERT_EQ(late.Of("spawn").size(), 1u);
  EXPECT_EQ(late.Of("spawn")[0]["id"], 0x100000);
  EXPECT_EQ(late.Of("destroy")[0]["id"], 1);
}

}  // namespace
}  // namespace qs::test

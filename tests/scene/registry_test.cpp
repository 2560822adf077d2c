// The entity registry on its own: handles and versions, storage order, views, signals, context.
#include "scene/Registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qs::Entity;
using qs::Registry;

// Drives the registry through its public calls with small components, and checks the order of
// entities as closely as the values. The components are separate types because each type has its
// own storage. Storages append at the end, fill a gap with their last element and are walked from
// the back, and most expected lists here follow from these three rules. Listeners write what they
// see into local logs, which shows when a signal comes relative to the change. Every test makes
// its own registry, so indices start at 0.
struct A {
  int v = 0;
};
struct B {
  int v = 0;
};
struct C {
  int v = 0;
};
// An empty component: it carries no value and serves to exclude entities from a view.
struct Tag {};

// Returns a copy, so a later change to the storage doesn't alter a list already taken.
std::vector<Entity> Order(const qs::StorageBase& s) { return s.Entities(); }

TEST(Registry, HandlesCarryIndexAndVersionAndNullIsAllOnes) {
  EXPECT_EQ(static_cast<uint32_t>(qs::NullEntity), 0xFFFFFFFFu);
  Registry reg;
  EXPECT_FALSE(reg.Valid(qs::NullEntity));
  const Entity a = reg.Create();
  const Entity b = reg.Create();
  EXPECT_EQ(qs::EntityIndex(a), 0u);
  EXPECT_EQ(qs::EntityIndex(b), 1u);
  EXPECT_EQ(qs::EntityVersion(a), 0u);

  reg.Destroy(a);
  EXPECT_FALSE(reg.Valid(a)) << "a destroyed handle is dead";
  const Entity again = reg.Create();
  EXPECT_EQ(qs::EntityIndex(again), 0u) << "the released index is reused";
  EXPECT_EQ(qs::EntityVersion(again), 1u) << "with the next version";
  EXPECT_FALSE(reg.Valid(a)) << "the old handle stays dead after reuse";
  EXPECT_TRUE(reg.Valid(again));
  // The two are b and the entity that reuses index 0.
  EXPECT_EQ(reg.Alive(), 2u);
}

TEST(Registry, VersionsWrapWithoutEverMakingTheNullVersion) {
  Registry reg;
  Entity e = reg.Create();
  bool wrapped = false;
  // 5000 rounds on one index are enough to run through all its versions; the check after the loop
  // fails if they aren't.
  for (int i = 0; i < 5000; ++i) {
    reg.Destroy(e);
    e = reg.Create();
    ASSERT_EQ(qs::EntityIndex(e), 0u);
    // The null handle has all bits set, so its version equals the mask. A live entity with that
    // version could be taken for null, so the wrap has to skip it.
    ASSERT_NE(qs::EntityVersion(e), qs::kEntityVersionMask) << "at cycle " << i;
    // Only versions made inside the loop are looked at, so the 0 of the very first handle doesn't
    // count as a wrap.
    if (qs::EntityVersion(e) == 0) wrapped = true;
  }
  EXPECT_TRUE(wrapped);
}

TEST(Registry, EmplaceAppendsAndRemoveMovesTheLastIntoTheGap) {
  Registry reg;
  std::vector<Entity> e;
  for (int i = 0; i < 5; ++i) {
    e.push_back(reg.Create());
    reg.Emplace<A>(e.back(), i);
  }
  // The reference is kept across the removals and additions below, which change the contents of
  // the storage and not the object itself.
  const qs::Storage<A>& s = *reg.FindStorage<A>();
  EXPECT_EQ(Order(s), (std::vector<Entity>{e[0], e[1], e[2], e[3], e[4]}));

  EXPECT_EQ(reg.Remove<A>(e[1]), 1u);
  // e[4] was last and takes slot 1, while the others stay where they are. Removal is cheap this
  // way but doesn't keep the order of insertion.
  EXPECT_EQ(Order(s), (std::vector<Entity>{e[0], e[4], e[2], e[3]}));
  EXPECT_EQ(s.Raw()[1].v, 4) << "the value moved with its entity";
  EXPECT_EQ(reg.Get<A>(e[4]).v, 4);

  EXPECT_EQ(reg.Remove<A>(e[1]), 0u) << "removing a missing component does nothing";
  EXPECT_EQ(reg.Remove<A>(e[3]), 1u) << "removing the last element";
  EXPECT_EQ(Order(s), (std::vector<Entity>{e[0], e[4], e[2]}));

  reg.Emplace<A>(e[1], 11);
  // An entity that gets its component back goes to the end, not to its former slot.
  EXPECT_EQ(Order(s), (std::vector<Entity>{e[0], e[4], e[2], e[1]}));
  EXPECT_EQ(reg.Get<A>(e[1]).v, 11);
  EXPECT_EQ(reg.TryGet<A>(e[3]), nullptr);
  EXPECT_EQ(reg.TryGet<B>(e[0]), nullptr) << "a type never used has no storage and no component";
  EXPECT_EQ(reg.FindStorage<B>(), nullptr);
}

TEST(Registry, StoragesAreMadeOnFirstUseAndClearedNewestFirst) {
  Registry reg;
  const Entity x = reg.Create();
  const Entity y = reg.Create();
  std::vector<std::string> events;
  reg.Emplace<B>(x);  // B's storage is made first
  reg.Emplace<A>(x);
  reg.Emplace<A>(y);
  reg.Emplace<C>(y);
  ASSERT_EQ(reg.Storages().size(), 3u);
  EXPECT_EQ(reg.Storages()[0].get(), reg.FindStorage<B>());
  EXPECT_EQ(reg.Storages()[2].get(), reg.FindStorage<C>());

  // Makes a listener that writes the type's letter and the entity's index. The letter is captured
  // by value because the parameter is gone by the time the signal fires.
  auto record = [&events](const char* type) {
    return [&events, type](Registry& r, Entity e) {
      events.push_back(std::string(type) + std::to_string(qs::EntityIndex(e)));
    };
  };
  reg.OnDestroy<A>().Connect(record("A"));
  reg.OnDestroy<B>().Connect(record("B"));
  reg.OnDestroy<C>().Connect(record("C"));

  reg.Clear();
  // C was made last and holds only y, index 1. A follows with y before x, as it is emptied from
  // the end, and B, the oldest, comes last with x.
  EXPECT_EQ(events, (std::vector<std::string>{"C1", "A1", "A0", "B0"}))
      << "storages in reverse creation order, each from its last element";
  EXPECT_EQ(reg.Alive(), 0u);
  EXPECT_FALSE(reg.Valid(x));
  EXPECT_EQ(reg.Storages().size(), 3u) << "the storages themselves stay";

  events.clear();
  reg.Clear();
  EXPECT_TRUE(events.empty());
  const Entity z = reg.Create();
  reg.Emplace<A>(z);
  EXPECT_TRUE(reg.AllOf<A>(z));
  EXPECT_FALSE((reg.AnyOf<B, C>(z)));
}

TEST(Registry, DestroyRemovesEveryComponentAndLeavesOthersAlone) {
  Registry reg;
  const Entity a = reg.Create();
  const Entity b = reg.Create();
  reg.Emplace<A>(a, 1);
  reg.Emplace<B>(a, 2);
  reg.Emplace<A>(b, 3);
  int destroyedB = 0;
  // The listener reads the component through the registry, so the signal must fire before the
  // value is taken out of its storage.
  reg.OnDestroy<B>().Connect([&](Registry& r, Entity e) {
    EXPECT_EQ(r.Get<B>(e).v, 2) << "the destroy signal comes while the component is still there";
    ++destroyedB;
  });
  reg.Destroy(a);
  EXPECT_EQ(destroyedB, 1);
  EXPECT_EQ(reg.FindStorage<A>()->Size(), 1u);
  EXPECT_EQ(reg.FindStorage<B>()->Size(), 0u);
  EXPECT_EQ(reg.Get<A>(b).v, 3);
  // The handle is stale by now, so this must neither fire the signal again nor touch b.
  reg.Destroy(a);  // already gone: nothing
  EXPECT_EQ(destroyedB, 1);
}

TEST(Registry, ViewsWalkTheSmallestStorageNewestFirstAndHonourExclusions) {
  Registry reg;
  std::vector<Entity> e;
  for (int i = 0; i < 6; ++i) e.push_back(reg.Create());
  for (int i = 0; i < 6; ++i) reg.Emplace<A>(e[i], i);
  // B is filled in the order 4, 1, 3, unlike the order of the indices, so the result shows which
  // storage the view walks. B has three entries against six in A, so it leads, and from its end
  // that gives 3, 1, 4.
  reg.Emplace<B>(e[4], 40);
  reg.Emplace<B>(e[1], 10);
  reg.Emplace<B>(e[3], 30);
  reg.Emplace<Tag>(e[3]);

  std::vector<Entity> seen;
  int sum = 0;
  reg.View<A, B>().Each([&](Entity x, A& a, B& b) {
    seen.push_back(x);
    sum += a.v + b.v;
  });
  EXPECT_EQ(seen, (std::vector<Entity>{e[3], e[1], e[4]})) << "B's order, from its last element";
  EXPECT_EQ(sum, 1 + 10 + 3 + 30 + 4 + 40);

  EXPECT_EQ((reg.View<A, B>(qs::Exclude<Tag>{}).Collect()), (std::vector<Entity>{e[1], e[4]}));
  // A alone leads here: from its end it holds 5, 4, 3, 2, 1, 0, and leaving out the three with a B
  // gives 5, 2, 0.
  EXPECT_EQ(reg.View<A>(qs::Exclude<B>{}).Collect(),
            (std::vector<Entity>{e[5], e[2], e[0]}));

  int onlyComponents = 0;
  // The callback may leave out the entity and take only the components.
  reg.View<B>().Each([&](B& b) { onlyComponents += b.v; });
  EXPECT_EQ(onlyComponents, 80);

  auto view = reg.View<A, B>();
  EXPECT_TRUE(view.Contains(e[4]));
  EXPECT_FALSE(view.Contains(e[0]));
  view.Get<B>(e[4]).v = 41;
  EXPECT_EQ(reg.Get<B>(e[4]).v, 41) << "a view hands out the stored components";
}

TEST(Registry, AViewMayRemoveTheEntityAtHand) {
  Registry reg;
  std::vector<Entity> e;
  for (int i = 0; i < 10; ++i) {
    e.push_back(reg.Create());
    reg.Emplace<A>(e.back(), i);
  }
  int visited = 0;
  reg.View<A>().Each([&](Entity x, A& a) {
    ++visited;
    // Destroying moves the last element into the gap, which is harmless because the walk runs from
    // the end. When the entity with 8 goes, the one with 9 moves into its slot; it has been
    // visited already, and the walk goes on with 7.
    if (a.v % 2 == 0) reg.Destroy(x);
  });
  EXPECT_EQ(visited, 10) << "every entity is visited once";
  EXPECT_EQ(reg.FindStorage<A>()->Size(), 5u);
  reg.View<A>().Each([](A& a) { EXPECT_EQ(a.v % 2, 1); });
}

// A view kept between passes, over several thousand entities: every pass must pair each entity
// with its own components, however the storages were reshuffled since the previous pass.
TEST(Registry, AKeptViewFollowsStoragesReshuffledBetweenPasses) {
  Registry reg;
  std::vector<Entity> e;
  for (int i = 0; i < 5000; ++i) {
    e.push_back(reg.Create());
    reg.Emplace<A>(e.back(), i);
    reg.Emplace<B>(e.back(), i);
  }
  auto view = reg.View<A, B>();
  auto pass = [&] {
    size_t visited = 0;
    bool paired = true;
    view.Each([&](Entity x, A& a, B& b) {
      ++visited;
      // Each value is also the entity's place in e, so one check catches components paired with
      // each other wrongly as well as components handed out with the wrong entity.
      paired = paired && a.v == b.v && e[static_cast<size_t>(a.v)] == x;
    });
    EXPECT_TRUE(paired);
    return visited;
  };
  EXPECT_EQ(pass(), 5000u);
  EXPECT_EQ(pass(), 5000u) << "a second pass over unchanged storages";

  // Same sizes, different order: B's record of e[10] moves to B's end.
  reg.Remove<B>(e[10]);
  // The removal put the last entity into slot 10 of B, and this puts e[10] at the end. The sizes
  // are the same as before while A's order hasn't changed, so a view that compared only sizes
  // would pair the wrong records.
  reg.Emplace<B>(e[10], 10);
  EXPECT_EQ(pass(), 5000u);
  // One storage reshuffled back into step by the same size again, in a block far from the end.
  reg.Remove<A>(e[10]);
  // A now goes through the same swap, so the two storages have the same order again.
  reg.Emplace<A>(e[10], 10);
  EXPECT_EQ(pass(), 5000u);

  // Removing while walking, then a pass over what is left.
  size_t removed = 0;
  view.Each([&](Entity x, A& a, B&) {
    if (a.v % 3 == 0) {
      reg.Destroy(x);
      ++removed;
    }
  });
  // The multiples of 3 from 0 to 4998 number 1667.
  EXPECT_EQ(removed, 1667u);
  EXPECT_EQ(pass(), 5000u - 1667u);
}

TEST(Registry, SignalsFireOnConstructUpdateAndDestroy) {
  Registry reg;
  const Entity e = reg.Create();
  std::vector<std::string> log;
  reg.OnConstruct<A>().Connect([&](Registry& r, Entity x) {
    log.push_back("construct " + std::to_string(r.Get<A>(x).v));
  });
  // The id is kept because it is what Disconnect needs later.
  const size_t updateId = reg.OnUpdate<A>().Connect([&](Registry& r, Entity x) {
    log.push_back("update " + std::to_string(r.Get<A>(x).v));
  });
  reg.OnDestroy<A>().Connect([&](Registry&, Entity) { log.push_back("destroy"); });

  reg.Emplace<A>(e, 1);
  reg.Replace<A>(e, 2);
  // The entity already has an A, so this counts as an update; the same call after the removal
  // below fires construct instead.
  reg.EmplaceOrReplace<A>(e, 3);
  // The signal comes after the function has run, so the listener sees 4.
  reg.Patch<A>(e, [](A& a) { a.v = 4; });
  reg.OnUpdate<A>().Disconnect(updateId);
  // Nobody listens for updates any more, so 5 never reaches the log.
  reg.Replace<A>(e, 5);
  reg.Remove<A>(e);
  reg.EmplaceOrReplace<A>(e, 6);
  EXPECT_EQ(log, (std::vector<std::string>{"construct 1", "update 2", "update 3", "update 4",
                                           "destroy", "construct 6"}));
}

TEST(Registry, AConstructListenerMayAddComponentsOfTheSameType) {
  Registry reg;
  const Entity first = reg.Create();
  const Entity second = reg.Create();
  reg.OnConstruct<A>().Connect([&](Registry& r, Entity x) {
    // The nested Emplace fires this same listener again, for the second entity; without the
    // comparison it would try to add to that entity over and over.
    if (x == first) r.Emplace<A>(second, 2);
  });
  // The listener adds to the same storage before Emplace returns. A reference taken before the
  // signal could point at memory that the storage has since left.
  A& a = reg.Emplace<A>(first, 1);
  EXPECT_EQ(a.v, 1) << "the returned reference is the first entity's, after the storage grew";
  EXPECT_EQ(reg.Get<A>(second).v, 2);
}

TEST(Registry, ContextHoldsOneValuePerTypeAndOutlivesClear) {
  struct Pool {
    int limit = 256;
  };
  Registry reg;
  EXPECT_EQ(reg.Ctx().Find<Pool>(), nullptr);
  // Emplace returns the stored value itself, so the 8 is written into the context and not into a
  // copy.
  reg.Ctx().Emplace<Pool>().limit = 8;
  reg.Create();
  reg.Clear();
  ASSERT_NE(reg.Ctx().Find<Pool>(), nullptr);
  EXPECT_EQ(reg.Ctx().Find<Pool>()->limit, 8);
  EXPECT_EQ(reg.Ctx().Emplace<Pool>().limit, 256) << "emplacing again replaces the value";
  // Erase tells whether there was a value to remove, so the second call below gives false.
  EXPECT_TRUE(reg.Ctx().Erase<Pool>());
  EXPECT_FALSE(reg.Ctx().Contains<Pool>());
  EXPECT_FALSE(reg.Ctx().Erase<Pool>());
}

TEST(Registry, ComponentsOfDeadOrUnknownEntitiesAreNotFound) {
  Registry reg;
  const Entity e = reg.Create();
  reg.Emplace<A>(e, 1);
  reg.Destroy(e);
  const Entity reused = reg.Create();
  // Without the reuse of the index, the lookups below would not test the version check at all.
  ASSERT_EQ(qs::EntityIndex(reused), qs::EntityIndex(e));
  reg.Emplace<A>(reused, 2);
  EXPECT_EQ(reg.TryGet<A>(e), nullptr) << "the old version does not see the new component";
  EXPECT_EQ(reg.TryGet<A>(qs::NullEntity), nullptr);
  // The lookup has to notice that the index lies outside its tables before it reads from them.
  EXPECT_EQ(reg.TryGet<A>(qs::MakeEntity(900000, 0)), nullptr) << "beyond every sparse page";
}

}  // namespace

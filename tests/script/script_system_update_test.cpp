// The frame update: time.now and time.delta, on_update with dt (and self), `after` timers, quit,
// hooks read once at load, and entities destroyed with their scripts.
#include "script_system_fixture.h"

#include "app/core/Profiler.h"

#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// Each test writes small Lua scripts with AddFile or AddScripted, starts the level, steps frames
// and compares the printed lines, in order, with an exact list. Scripts are added before Start,
// since that is where they load and their hooks are read. A plain Frame moves the game time by
// 0.25 s, a step that floats hold exactly, so a due time such as 0.5 is met without rounding.
TEST_F(ScriptSystemTest, OnUpdateRunsEveryFrameWithTheGameTimeAndDt) {
  context.game_time = 10.0f;  // game time is not zeroed at level start
  AddFile("clock.lua",
          "print('top', time.now, time.delta)\n"
          "function on_start() print('start', time.now, time.delta) end\n"
          "function on_update(dt) print(string.format('%.2f %.2f %.2f', time.now, time.delta, dt)) end\n");
  AddScripted("crate", "function on_update(self, dt) print('crate', type(self), dt) end");

  scripts.Start(context);
  Frames(3);

  // Loading and on_start both come before the first frame, so time.now and time.delta are still
  // nil there. Three frames then count on from the context's 10.0, and in each the file's script
  // prints before the entity's.
  EXPECT_EQ(Printed(), (Lines{"top  nil  nil", "start  nil  nil", "10.25 0.25 0.25", "crate  userdata  0.25",
                              "10.50 0.25 0.25", "crate  userdata  0.25", "10.75 0.25 0.25",
                              "crate  userdata  0.25"}));
}

TEST_F(ScriptSystemTest, EachOnUpdateIsAProfilerZoneNamedAfterItsScript) {
  AddFile("clock.lua", "function on_update() end");
  AddFile("quiet.lua", "x = 1");
  scripts.Start(context);

  profiler::SetEnabled(true);
  Frame();
  profiler::NewFrame();
  const std::vector<profiler::SnapshotEntry> zones = profiler::Snapshot(0);
  // The profiler is switched by free functions, outside any one test, so it goes off again here
  // instead of staying on for later tests.
  profiler::SetEnabled(false);

  Lines names;
  for (const profiler::SnapshotEntry& zone : zones) names.push_back(zone.name);
  EXPECT_EQ(names, Lines{"script clock.lua"}) << "a script without on_update opens no zone";
}

TEST_F(ScriptSystemTest, OnlyEntitiesStillAliveGetOnUpdate) {
  const Entity gone = AddScripted("gone", "function on_update() print('gone') end");
  const Entity bare = AddScripted("bare", "function on_update() print('bare') end");

  scripts.Start(context);
  Frame();
  // The entity is destroyed in the registry directly, not through scripts.DestroyEntity, so the
  // script system has to notice by itself on the next frame.
  scene.registry.Destroy(gone);
  scene.registry.Remove<Transform>(bare);
  Frame();

  EXPECT_EQ(Printed(), (Lines{"bare", "gone", "bare"}))
      << "a destroyed entity's script stops; one without a transform is still alive";
}

TEST_F(ScriptSystemTest, AfterRunsOnceWhenTheGameTimeReachesItsDueTime) {
  AddFile("timers.lua",
          "function on_start()\n"
          "  after(0, function() print('zero') end)\n"
          "  after(0.6, function() print('late') end)\n"
          "  after(0.5, function() print('early') end)\n"
          "end\n"
          "function on_update() print('update') end\n");

  scripts.Start(context);
  Frames(4);

  // The frames fall at 0.25, 0.50, 0.75 and 1.00. So zero runs in the first, early in the second,
  // where the time just equals its due time, and late, due at 0.6, in the third.
  EXPECT_EQ(Printed(), (Lines{"zero", "update", "early", "update", "late", "update", "update"}))
      << "due timers run before on_update, once each";
}

TEST_F(ScriptSystemTest, TimersDueTogetherRunInTheOrderTheyWereAdded) {
  AddFile("order.lua",
          "after(2, function() print('a') end)\n"
          "after(1, function() print('b') end)\n"
          "after(0, function() print('outer') after(0, function() print('inner') end) end)\n");

  scripts.Start(context);
  // One frame of 3 s passes the due times 2, 1 and 0 at once; a still runs before b, though it was
  // due later, since the order of adding decides.
  Frame(3.0f);
  Frame();

  EXPECT_EQ(Printed(), (Lines{"a", "b", "outer", "inner"})) << "a timer added by a timer waits a frame";
}

TEST_F(ScriptSystemTest, AfterChecksItsArguments) {
  AddFile("args.lua",
          "print(pcall(after, 'soon', print))\n"
          "print(pcall(after, 1))\n");

  scripts.Start(context);

  EXPECT_EQ(Printed(),
            (Lines{"false  stack index 1, expected number, received string: not a numeric type",
                   "false  stack index 2, expected function, received no value: must be a function or table or a userdata"}));
}

TEST_F(ScriptSystemTest, QuitAsksTheRunToEnd) {
  AddFile("done.lua", "function on_update() if time.now >= 0.5 then quit() end end");

  scripts.Start(context);
  Frame();
  // The first frame ends at 0.25 and the second at 0.5, where the script's condition first holds;
  // quit shows as a flag in the context.
  EXPECT_FALSE(context.level.quit_requested);
  Frame();
  EXPECT_TRUE(context.level.quit_requested);
}

TEST_F(ScriptSystemTest, HooksAreReadOnceAfterLoading) {
  // This on_update appears while on_start runs, after the hooks were read, so it is not called.
  AddFile("late.lua", "function on_start() function on_update() print('late') end end");
  AddFile("swap.lua",
          "function on_update()\n"
          "  print('first')\n"
          "  on_update = function() print('second') end\n"
          "end\n");

  scripts.Start(context);
  Frames(2);

  EXPECT_EQ(Printed(), (Lines{"first", "first"}))
      << "defining or replacing on_update after loading changes nothing the host calls";
}

TEST_F(ScriptSystemTest, AGlobalHookServesScriptsLoadedAfterItThatDefineNone) {
  // rawset writes to the real global table, past the script's own environment, so a script without
  // an on_update finds this one when its hook is looked up. That covers sets.lua itself as well as
  // plain.lua, hence global twice.
  AddFile("sets.lua", "rawset(_G, 'on_update', function() print('global') end)");
  AddFile("plain.lua", "x = 1");
  AddFile("own.lua", "function on_update() print('own') end");

  scripts.Start(context);
  Frame();

  EXPECT_EQ(Printed(), (Lines{"global", "global", "own"}));
}

TEST_F(ScriptSystemTest, DestroyEntityTakesDescendantsAndSilencesTheirScripts) {
  const Entity parent = AddScripted("parent", "function on_update() print('parent') end");
  const Entity child = AddScripted("child", "function on_update() print('child') end");
  // The Parent link is what makes child a descendant, so destroying parent takes it along.
  scene.registry.Emplace<Parent>(child, Parent{parent});
  AddFile("watcher.lua", "function on_update() print('watcher') end");

  scripts.DestroyEntity(parent);
  EXPECT_TRUE(scene.registry.Valid(parent)) << "nothing happens while scripting is stopped";

  scripts.Start(context);
  scripts.DestroyEntity(parent);
  Frame();
  scripts.DestroyEntity(parent);  // a second time finds nothing

  EXPECT_FALSE(scene.registry.Valid(parent));
  EXPECT_FALSE(scene.registry.Valid(child));
  EXPECT_EQ(Printed(), Lines{"watcher"});
}

}  // namespace
}  // namespace qs::test

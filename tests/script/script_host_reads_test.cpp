// What the host reads or calls in a script again and again (the prompt of a usable entity, the
// shared time table, an entity's named hook): a script that overruns there is stopped once, said
// once, and left off, so the frames after cost nothing. And the host's own references at the
// memory cap fail as "not enough memory" in the script.
#include "script_system_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qs::test {
namespace {

class ScriptHostReads : public ScriptSystemTest {
 protected:
  ScriptHostReads() { scripts.SetLimits({.seconds = 0.1, .bytes = 32u * 1024u * 1024u}); }
};

TEST_F(ScriptHostReads, AnOverrunInARepeatedReadStopsOnceAndIsLeftOff) {
  const struct {
    const char* name;
    const char* script;                         // the entity's (Usable's) script
    std::function<void(ScriptSystem&, Entity)> repeat;  // what the host does every frame
    const char* error;
  } cases[] = {
      {"the prompt of a usable entity",
       "local G = _G function on_interact() end\n"
       "setmetatable(_ENV, {__index = function(_, k)\n"
       "  if k == 'prompt' then G.entered = (G.entered or 0) + 1 while true do end end return G[k] end})",
       [](ScriptSystem& s, Entity e) {
         std::string prompt;
         s.Interactable(e, &prompt);
       },
       "Script Usable: prompt ran for more than 0.1 s; stopped"},
      {"the shared time table",
       "_G.time = setmetatable({}, {__newindex = function() _G.entered = (_G.entered or 0) + 1 while true do end end})",
       [](ScriptSystem&, Entity) {}, "Script time: time ran for more than 0.1 s; stopped"},
      {"an entity hook the game calls", "function on_used() _G.entered = (_G.entered or 0) + 1 while true do end end",
       [](ScriptSystem& s, Entity e) { s.CallEntityHook(e, "on_used"); },
       "Script Usable: on_used ran for more than 0.1 s; stopped"},
      {"an event's hook looked up in an environment that loops",
       "local G = _G setmetatable(_ENV, {__index = function(_, k)\n"
       "  if k == 'on_anim_event' then G.entered = (G.entered or 0) + 1 while true do end end return G[k] end})",
       [](ScriptSystem& s, Entity e) { s.OnAnimEvent(e, "step", "walk"); },
       "Script Usable: on_anim_event ran for more than 0.1 s; stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    context.script_files.clear();
    scene.Clear();
    const Entity usable = AddScripted("Usable", c.script);
    AddFile("probe.lua", "function on_update() print('entered', entered) end");
    scripts.Start(context);
    for (int frame = 0; frame < 4; ++frame) {
      c.repeat(scripts, usable);
      Frame();
    }
    const std::vector<std::string> errors = Errors();
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
    EXPECT_EQ(Printed(), std::vector<std::string>(4, "entered  1")) << "entered once, then left off";
    std::string prompt;
    EXPECT_FALSE(scripts.Interactable(usable, &prompt)) << "a stopped script offers no use";
    scripts.Stop();
  }
}

TEST_F(ScriptHostReads, ATimeTableThatMerelyFailsIsStillTriedEveryFrame) {
  AddFile("t.lua", "local n = 0 _G.time = setmetatable({}, {__newindex = function() n = n + 1 error('no') end})\n"
                   "function on_update() print('tried', n) end");
  scripts.Start(context);
  Frames(3);
  EXPECT_EQ(Printed(), (std::vector<std::string>{"tried  1", "tried  2", "tried  3"}));
  EXPECT_EQ(Errors().size(), 1u) << "said once";
}

TEST_F(ScriptHostReads, ReferencesTakenAtTheMemoryCapFailInTheScript) {
  // At the cap every allocation fails, the registry's growth too; a reference must not throw while
  // unwinding from that (which would end the process).
  AddFile("t.lua",
          "local t, results = {}, {}\n"
          "for i = 1, 200 do results[i] = false end\n"
          "pcall(function() while true do t[#t + 1] = {} end end)\n"
          "for i = 1, 200 do results[i] = select(2, pcall(after, 1, print)) end\n"
          "local failed = 0 for i = 1, 200 do if results[i] == 'not enough memory' then failed = failed + 1 end end\n"
          "t = nil collectgarbage() print('refused', failed > 0)");
  AddFile("grow.lua", "for i = 1, 1e9 do after(1e6, print) end");
  scripts.SetLimits({.seconds = 60, .bytes = 16u * 1024u * 1024u});  // filling takes its time
  scripts.Start(context);
  Frame();
  EXPECT_EQ(Printed(), std::vector<std::string>{"refused  true"});
  const std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0], "Script grow.lua: not enough memory");
}

}  // namespace
}  // namespace qs::test

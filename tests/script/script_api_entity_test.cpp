// The Entity members of identity, hierarchy and transform, and vec3: the script frame at the
// border, the parent-cycle refusal, walks that end on cycles made elsewhere, props, call,
// destroy and clone.
#include "script_system_fixture.h"

#include "scene/Transform.h"

#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// Places an entity in the engine frame, with the default rotation and scale. Scripts read the same
// point as (x, -z, y).
Transform At(glm::vec3 position) {
  Transform t;
  t.position = position;
  return t;
}

TEST_F(ScriptSystemTest, Vec3ValuesAndOperators) {
  // Each line of the script prints one group of results, and the last counts how many of six wrong
  // calls raise. Each of those is wrapped in a function so that pcall can catch it without ending
  // the script.
  AddFile("v.lua",
          "print(tostring(vec3(0, 0, 0):normalized()), tostring(vec3(3, 0, 4):normalized()), tostring(vec3(1, 2, 3)))\n"
          "print(tostring(vec3(1, 2, 3) * vec3(2, 2, 2)), tostring(2 * vec3(1, 2, 3)), tostring(vec3(1, 2, 3) * 2))\n"
          "print(tostring(vec3(1, 2, 3):lerp(vec3(3, 2, 1), 2)), tostring(vec3(5)), tostring(vec3.new()), tostring(-vec3(1, 0, 0)))\n"
          "print(vec3(1, 2, 3) == vec3(1, 2, 3), vec3(0/0, 0, 0) == vec3(0/0, 0, 0), vec3(1, 0, 0):dot(vec3(0, 1, 0)))\n"
          "print(tostring(vec3(1, 0, 0):cross(vec3(0, 1, 0))), vec3(0, 3, 4):length(), vec3(1, 1, 1):distance(vec3(1, 1, 3)))\n"
          "local bad = {function() return vec3(1, 2) end, function() return vec3('1') end,\n"
          "  function() local v = vec3() v.x = 'a' end, function() return vec3(1, 2, 3) * 'x' end,\n"
          "  function() return vec3(1, 2, 3):dot(5) end, function() return vec3.new(1) end}\n"
          "local failed = 0 for _, f in ipairs(bad) do if not pcall(f) then failed = failed + 1 end end print(failed)\n");
  scripts.Start(context);
  const Lines printed = Printed();
  ASSERT_EQ(printed.size(), 6u);
  // The zero vector normalises to itself, so scripts get no NaN from a direction of length 0. The
  // second value is (3, 0, 4) divided by its length 5.
  EXPECT_EQ(printed[0], "vec3(0.000, 0.000, 0.000)  vec3(0.600, 0.000, 0.800)  vec3(1.000, 2.000, 3.000)");
  EXPECT_EQ(printed[1], "vec3(2.000, 4.000, 6.000)  vec3(2.000, 4.000, 6.000)  vec3(2.000, 4.000, 6.000)");
  // The lerp factor is not clamped: from 1 to 3 at factor 2 gives 1 + 2 * 2 = 5, and from 3 to 1
  // gives -1. One number fills all three parts in vec3(5), whereas vec3.new(1) is among the calls
  // that raise.
  EXPECT_EQ(printed[2], "vec3(5.000, 2.000, -1.000)  vec3(5.000, 5.000, 5.000)  vec3(0.000, 0.000, 0.000)  vec3(-1.000, -0.000, -0.000)");
  // Equality follows float rules, so a vector that holds a NaN is not equal to another built the
  // same way.
  EXPECT_EQ(printed[3], "true  false  0.0");
  EXPECT_EQ(printed[4], "vec3(0.000, 0.000, 1.000)  5.0  2.0");
  EXPECT_EQ(printed[5], "6") << "wrong counts and types raise Lua errors";
}


// Rounds a vec3 for printing, so float noise and -0 do not show.
const char* kRound =
    "function r(v) local function c(x) return math.floor(x * 100 + 0.5) / 100 end\n"
    "  return c(v.x) .. ' ' .. c(v.y) .. ' ' .. c(v.z) end\n";

TEST_F(ScriptSystemTest, EntityTransformsAreReadAndWrittenInTheScriptFrame) {
  // Engine (1, 3, -2) reads as script (1, 2, 3). Scale swaps its second and third parts but takes
  // no sign, so engine (1, 2, 3) reads as (1, 3, 2).
  const Entity box = scene.CreateEntity("box", At({1, 3, -2}));
  scene.registry.Get<Transform>(box).scale = {1, 2, 3};
  // Reading position gives a copy: setting x on it changes nothing until the whole vector is
  // assigned back. The pitch of 90 takes up to (0, -1, 0) and forward to (0, 0, 1). Turning about
  // that tilted up axis then leaves up alone and takes forward to (-1, 0, 0); a turn about the
  // world's up would have moved up instead.
  AddFile("t.lua", std::string(kRound) +
                       "local e = find('box')\n"
                       "print(r(e.position), r(e.scale), r(e.forward), r(e.right), r(e.up))\n"
                       "e.position.x = 5 print(r(e.position))\n"
                       "local p = e.position p.x = 5 e.position = p e:move(0, 0, 1) print(r(e.position))\n"
                       "e.rotation = vec3(90, 0, 0) print(r(e.rotation), r(e.up), r(e.forward))\n"
                       "e:rotate(0, 0, 90) print(r(e.up), r(e.forward))\n"
                       "e.scale = vec3(1, 3, 2)\n");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"1.0 2.0 3.0  1.0 3.0 2.0  0.0 1.0 0.0  1.0 0.0 0.0  0.0 0.0 1.0", "1.0 2.0 3.0",
                              "5.0 2.0 4.0", "90.0 0.0 0.0  0.0 -1.0 0.0  0.0 0.0 1.0", "0.0 -1.0 0.0  -1.0 0.0 0.0"}))
      << "rotate turns about the entity's own up axis";
  // The script ended at (5, 2, 4), which is engine (x, z, -y) = (5, 4, -2).
  const Transform& t = scene.registry.Get<Transform>(box);
  EXPECT_NEAR(t.position.x, 5.0f, 1e-5f);
  EXPECT_NEAR(t.position.y, 4.0f, 1e-5f);
  EXPECT_NEAR(t.position.z, -2.0f, 1e-5f);
  EXPECT_NEAR(t.scale.y, 2.0f, 1e-4f) << "the rotation keeps the scale; assigning (1, 3, 2) restores it";
  EXPECT_NEAR(t.scale.z, 3.0f, 1e-4f);
}

TEST_F(ScriptSystemTest, AChildPlacedByScriptLandsExactlyThereUnderATurnedScaledParent) {
  // A turn about a slanted axis together with a scale of 2 makes the child's local place differ
  // from its world place in every part. A setter that wrote the world point straight into the
  // local transform would fail here.
  Transform parentPlace = At({2, 0, 0});
  parentPlace.rotation = glm::angleAxis(0.7f, glm::normalize(glm::vec3(0, 1, 1)));
  parentPlace.scale = {2, 2, 2};
  const Entity parent = scene.CreateEntity("parent", parentPlace);
  const Entity child = scene.CreateEntity("child", At({1, 0, 0}));
  scene.registry.Emplace<Parent>(child, Parent{parent});
  // Taken before the script runs, because both the move and the release from the parent must leave
  // the world rotation as it was.
  const glm::quat before = RotationOf(scene.WorldMatrix(child));
  AddFile("t.lua", std::string(kRound) +
                       "local c = find('child') c.position = vec3(4, 5, 6) print(r(c.position))\n"
                       "c:set_parent(nil) print(r(c.position), c.parent)\n");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"4.0 5.0 6.0", "4.0 5.0 6.0  nil"}));
  const glm::quat after = RotationOf(scene.WorldMatrix(child));
  // A quaternion and its negative are the same rotation, so the sign of the dot product is
  // dropped; 1 means no difference.
  EXPECT_NEAR(std::abs(glm::dot(before, after)), 1.0f, 1e-5f) << "its world rotation stays";
  // Releasing a child from a script cuts the tie completely. A leftover DetachedFrom would keep it
  // findable below its old parent.
  EXPECT_FALSE(scene.registry.AllOf<DetachedFrom>(child));
}

TEST_F(ScriptSystemTest, HierarchyMembersFindChildrenByExactName) {
  const Entity car = scene.CreateEntity("car");
  const Entity wheel = scene.CreateEntity("Wheel.001");
  const Entity hub = scene.CreateEntity("Hub");
  const Entity loose = scene.CreateEntity("Loose");
  scene.CreateEntity("Hub");  // elsewhere in the level
  scene.registry.Emplace<Parent>(wheel, Parent{car});
  scene.registry.Emplace<Parent>(hub, Parent{wheel});
  // Loose has no Parent, only the mark of the entity it was detached from. The children list
  // leaves it out, which is why the count below is 1, but find_child still reaches it.
  scene.registry.Emplace<DetachedFrom>(loose, DetachedFrom{car});
  // find_child searches the whole tree below an entity, so it gets to the hub under the wheel, but
  // it wants the full name: Wheel does not match Wheel.001. The entity that it starts from is not
  // a candidate, so the car does not find itself.
  AddFile("t.lua",
          "local car = find('car')\n"
          "print(#car:children(), tostring(car:children()[1]), car:find_child('Wheel'), tostring(car:find_child('Hub')))\n"
          "print(tostring(car:find_child('Loose')), car:find_child('car'), tostring(find('Hub').parent))\n"
          "print(find('Hub'):find_child('Hub'), #find('Loose'):children())");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"1  Entity(Wheel.001)  nil  Entity(Hub)", "Entity(Loose)  nil  nil", "nil  0"}))
      << "the newest Hub has no parent; the detached child still counts as below the car";
}

TEST_F(ScriptSystemTest, SetParentRefusesToMakeAnEntityItsOwnAncestor) {
  const Entity a = scene.CreateEntity("a");
  const Entity b = scene.CreateEntity("b");
  const Entity c = scene.CreateEntity("c");
  scene.registry.Emplace<Parent>(b, Parent{a});
  scene.registry.Emplace<Parent>(c, Parent{b});
  // The chain is c under b under a. Putting a below c would close a loop, and putting a below
  // itself is the shortest loop; both are refused. Moving c directly under a is legal, and
  // afterwards b no longer finds it.
  AddFile("t.lua",
          "local a, b, c = find('a'), find('b'), find('c')\n"
          "a:set_parent(c) a:set_parent(a) print(a.parent)\n"
          "c:set_parent(a) print(tostring(c.parent))\n"
          "print(b:find_child('c'), tostring(a:find_child('c')))");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"nil", "Entity(a)", "nil  Entity(c)"}));
  EXPECT_FALSE(scene.registry.AllOf<Parent>(a));
  // Each refused call must log its own warning, so two are expected. The level is compared with
  // its trailing space, as the log stores it.
  size_t refusals = 0;
  for (const LogCapture::Line& line : log.Lines()) {
    if (line.level == "warn " && line.text == "set_parent: 'a' would become its own ancestor; its parent stays") ++refusals;
  }
  EXPECT_EQ(refusals, 2u);
}

TEST_F(ScriptSystemTest, WalksEndOnAParentCycleMadeOutsideTheScripts) {
  const Entity a = scene.CreateEntity("a");
  const Entity b = scene.CreateEntity("b");
  // The parents are written straight into the registry, which bypasses the check in set_parent.
  // Each walk up or down must then stop by itself when it comes back to an entity it has seen; one
  // that did not would hang the test rather than fail it.
  scene.registry.Emplace<Parent>(a, Parent{b});
  scene.registry.Emplace<Parent>(b, Parent{a});
  scene.registry.Emplace<Script>(b, Script{"b", "function on_interact() print('used') end"});
  // Arguments are evaluated before print runs, so the line from b's on_interact comes out first.
  // The use of a gets there by climbing, since a has no script of its own.
  AddFile("t.lua", "function on_start() local a = find('a') print(a:find_child('none'), use(a), a:clone() ~= nil) end");
  scripts.Start(context);
  scripts.OnAnimEvent(a, "step", "walk");
  // Each entity is a child of the other, so destroying a takes b along with it.
  scripts.DestroyEntity(a);
  EXPECT_FALSE(scene.registry.Valid(a));
  EXPECT_FALSE(scene.registry.Valid(b));
  EXPECT_EQ(Printed(), (Lines{"used", "nil  true  true"}));
}

TEST_F(ScriptSystemTest, PropsAreBuiltOnceFromTheLevelsCustomProperties) {
  const Entity door = scene.CreateEntity("door");
  // Whole numbers in the JSON stay Lua integers, and an object with x, y and z becomes a vec3.
  scene.registry.Emplace<CustomProps>(door, CustomProps{R"({"hp":10,"at":{"x":1,"y":2,"z":3}})"});
  // Text that is not complete JSON gives an empty table instead of an error, so next on it returns
  // nil.
  scene.registry.Emplace<CustomProps>(scene.CreateEntity("broken"), CustomProps{"[1"});
  // The table is made once per entity and not per handle: a second find returns the identical
  // table, and the value 3 written by the script stays.
  AddFile("t.lua",
          "local d = find('door') print(d.props.hp, math.type(d.props.hp), tostring(d.props.at))\n"
          "d.props.hp = 3 print(d.props.hp, rawequal(d.props, find('door').props), next(find('broken').props))");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"10  integer  vec3(1.000, 2.000, 3.000)", "3  true  nil"}));
}

TEST_F(ScriptSystemTest, CallRunsAFunctionOfTheEntitysScript) {
  AddScripted("npc",
              "function greet(self, a, b) return self.name .. a + b, 'second' end\n"
              "function broken() error('boom') end\n"
              "function on_update() print('still running') end");
  // The called function gets its entity as self before the given arguments, hence npc followed by
  // 1 + 2. A call that is not last in an argument list yields one value in Lua, so the second
  // result can't show here. A missing function and a failing one both read as nil.
  AddFile("t.lua",
          "function on_start() local n = find('npc') print(n:call('greet', 1, 2), n:call('missing'), n:call('broken')) end");
  scripts.Start(context);
  Frame();
  EXPECT_EQ(Printed(), (Lines{"npc3  nil  nil", "still running"}));
  // The error is logged once but does not stop the npc's script, whose on_update ran in the frame
  // after it. The rfind from position 0 only tests how the message begins, so text after it
  // doesn't matter.
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_EQ(Errors()[0].rfind("Script npc: npc:2: boom", 0), 0u) << Errors()[0];
}

TEST_F(ScriptSystemTest, DestroyWaitsForTheEndOfTheUpdateAndHandlesStayComparable) {
  const Entity crate = AddScripted("crate", "function on_update(self) print('crate') end");
  // In the first frame the crate is marked twice, still reads as valid and even runs its own
  // on_update afterwards. In the second the entity is gone: the two handles still compare equal,
  // the name is empty, the parent is nil and the children list is an empty table.
  AddFile("t.lua",
          "local c, keep\n"
          "function on_update() if not c then c = find('crate') keep = find('crate') c:destroy() c:destroy()\n"
          "  print(c.valid) else print(tostring(c), c == keep, c.valid, c.name, c.parent, #c:children()) end end");
  scripts.Start(context);
  Frames(2);
  EXPECT_FALSE(scene.registry.Valid(crate));
  EXPECT_EQ(Printed(), (Lines{"true", "crate", "Entity(destroyed)  true  false    nil  0"}));
}

TEST_F(ScriptSystemTest, CloneCopiesTheHierarchyAndStartsItsScripts) {
  // The lamp stands at engine (11, 2, 3) in the world, its own place plus the holder's 10 along x.
  // The clone has no parent but keeps that world place, which a script reads as (11, -3, 2).
  Transform place = At({1, 2, 3});
  place.scale = {2, 2, 2};
  const Entity holder = scene.CreateEntity("holder", At({10, 0, 0}));
  const Entity lamp = scene.CreateEntity("lamp", place);
  scene.registry.Emplace<Parent>(lamp, Parent{holder});
  const Entity bulb = scene.CreateEntity("bulb", At({0, 1, 0}));
  scene.registry.Emplace<Parent>(bulb, Parent{lamp});
  scene.registry.Emplace<Script>(bulb, Script{"bulb", "function on_start(self) print('bulb on', self.parent.name) end"});
  // The lamp is a template, so find can get it while find_all leaves it out. The single lamp that
  // find_all counts is therefore the clone.
  scene.registry.Emplace<Template>(lamp);
  AddFile("t.lua", std::string(kRound) +
                       "local lamp = find('lamp') local copy = lamp:clone()\n"
                       "print('cloned', tostring(copy), copy.parent, r(copy.position))\n"
                       "print(#copy:children(), copy == lamp, #find_all('lamp'))\n"
                       "local moved = spawn('lamp', vec3(0, 0, 5)) print(r(moved.position), r(moved.scale))");
  scripts.Start(context);
  // The first two bulb lines come from the clone and the spawned copy, each inside its call. The
  // last comes from the bulb under the template itself, whose on_start runs after the file's own
  // text. The spawned lamp takes the given place and keeps the template's scale of 2.
  EXPECT_EQ(Printed(), (Lines{"bulb on  lamp", "cloned  Entity(lamp)  nil  11.0 -3.0 2.0", "1  false  1", "bulb on  lamp",
                              "0.0 0.0 5.0  2.0 2.0 2.0", "bulb on  lamp"}))
      << "a copy's script runs on_start before clone returns, once; the copy is no template";
}

TEST_F(ScriptSystemTest, PausedScriptsSkipOnUpdateOnly) {
  AddScripted("a", "function on_update() print('a') end");
  // The pause is set while the file loads, ahead of the first frame, so not a single on_update of
  // the other script gets through.
  AddFile("t.lua", "local a = find('a') a.script_paused = true print(a.script_paused)");
  scripts.Start(context);
  Frame();
  EXPECT_EQ(Printed(), (Lines{"true"}));
}

}  // namespace
}  // namespace qs::test

// The world functions without a running physics world, and level control with "save.json" in
// the test's own user folder.
#include "script_system_fixture.h"

#include "support/PlayerRunner.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// Each test prepares the scene, the context or a save file, starts a Lua text that prints its
// answers, and then compares the printed lines with what is left on disk or in the context.
// QS_USER_DIR points at a temporary folder and the title names the folder inside it, so saves land
// in "World Tests/save.json" there. Both are set in the constructor, before a test starts its
// scripts. SaveText reads that file back from disk, which checks the stored form apart from what
// load answers.
class ScriptWorldTest : public ScriptSystemTest {
 protected:
  ScriptWorldTest() {
    setenv("QS_USER_DIR", user.path().c_str(), 1);
    context.title = "World Tests";
  }
  std::string SaveText() const { return ReadText(user / "World Tests" / "save.json"); }
  TempDir user;
};

TEST_F(ScriptWorldTest, SaveAndLoadRoundTripThroughSaveJson) {
  // Saving nil removes a key: "gone" is first stored as true, then answers the default 5, or nil
  // when no default is given.
  AddFile("t.lua",
          "save('score', 10) save('spot', vec3(1, 2, 3)) save('list', {'a', 'b', 'c'}) save('gone', true) save('gone', nil)\n"
          "print(load('score'), math.type(load('score')), tostring(load('spot')), load('list')[3], load('gone', 5), load('gone'))");
  scripts.Start(context);
  EXPECT_EQ(Printed(), Lines{"10  integer  vec3(1.000, 2.000, 3.000)  c  5  nil"});
  // The keys come out sorted, not in the order they were saved, and the vector keeps the script's
  // own x, y and z as an object. The removed "gone" leaves no trace, not even a null.
  EXPECT_EQ(SaveText(),
            "{\n  \"list\": [\n    \"a\",\n    \"b\",\n    \"c\"\n  ],\n  \"score\": 10,\n  \"spot\": {\n"
            "    \"x\": 1.0,\n    \"y\": 2.0,\n    \"z\": 3.0\n  }\n}");
}

TEST_F(ScriptWorldTest, BrokenOrDeletedSavesCountAsEmpty) {
  WriteText(user / "World Tests" / "save.json", "{not json");
  // The second load comes after delete_save, so the x saved just before must be gone. The final
  // save then starts a new file that holds y alone.
  AddFile("t.lua",
          "print(load('x', 'default')) save('x', 1) delete_save() print(load('x', 'after delete'))\n"
          "save('y', 2)");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"default", "after delete"}));
  EXPECT_EQ(SaveText(), "{\n  \"y\": 2\n}");
  // What the damaged file held is kept beside, said once.
  const std::string path = (user / "World Tests" / "save.json").string();
  EXPECT_EQ(ReadText(path + ".broken"), "{not json");
  EXPECT_EQ(log.Count(path + " is damaged; kept as " + path + ".broken"), 1);
}

TEST_F(ScriptWorldTest, SaveDataFromOutsideIsReadSafely) {
  // Well-formed JSON apart from its depth: 100,000 nested objects, far past the limit of 512
  // levels, with a 1 in the middle.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(100000, '}');
  const struct {
    const char* name;
    std::string file;
    const char* printed;  // load('a', 'default'), math.type(load('big')), load('big') == 2^64, load('k')
    bool warned;
  } cases[] = {
      {"nested 100,000 deep: set aside as empty", deep, "default  nil  false  2", true},
      {"an integer past Lua's range: a float", R"({"big": 18446744073709551615})", "default  float  true  2", false},
  };
  const std::filesystem::path path = user / "World Tests" / "save.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the previous case's scripts before its save file is overwritten, so each case starts
    // from the file written here.
    scripts.Stop();
    log.Clear();
    context.script_files.clear();
    WriteText(path, c.file);
    // Both loads run before the save, so they show what the file held, while load('k') shows that
    // saving works afterwards. The big integer is 2^64 - 1, which as a double rounds to exactly
    // 2^64, hence the comparison that prints true.
    AddFile("t.lua", "local a, big = load('a', 'default'), load('big') save('k', 2)\n"
                     "print(a, math.type(big), big == 2^64, load('k'))");
    scripts.Start(context);
    EXPECT_EQ(Printed(), Lines{c.printed});
    // Compared with the flag and not just expected, so the big integer's case also fails if this
    // warning appears.
    EXPECT_EQ(log.Has("warn ", path.string() + ": JSON nested deeper than 512 levels; ignored"), c.warned);
    // With exceptions switched off, a parse failure gives a discarded value, which the is_object
    // check below catches.
    const nlohmann::json saved = nlohmann::json::parse(SaveText(), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << "the file is valid JSON again";
    EXPECT_EQ(saved.value("k", 0), 2);
  }
}

TEST_F(ScriptWorldTest, SavesThatTheJsonLibraryRefusesRaiseAndKeepTheFile) {
  // Valid JSON, but an array, which can't take a value under a key: save raises and load falls
  // back to its default.
  WriteText(user / "World Tests" / "save.json", "[1, 2]");
  // The first pcall is not last in its argument list and the second stands in extra parentheses,
  // so each is cut to its first result. The byte 255 is not valid UTF-8, which a JSON string can't
  // hold.
  AddFile("t.lua",
          "print(pcall(save, 'k', 1), load('k', 'd'))\n"
          "delete_save() print((pcall(save, 's', '\\255')))");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"false  d", "false"})) << "the first pcall's message follows false";
  // The refused save came after delete_save, so it must not have created a new file.
  EXPECT_FALSE(std::filesystem::exists(user / "World Tests" / "save.json"));
}

TEST_F(ScriptWorldTest, LevelControlLeavesRequestsForTheFrameLoop) {
  scene.name = "Built-in test level";
  // All the calls run in one chunk. Each just records a request and returns, so the later ones are
  // still reached after restart(). The second load_level replaces the spawn too: 7 is not a
  // string, so 'Gate' does not linger.
  AddFile("t.lua", "print(level_name()) restart() load_level('next.glb', 'Gate') load_level('last.glb', 7) quit()");
  scripts.Start(context);
  EXPECT_EQ(Printed(), Lines{"Built-in test level"});
  EXPECT_TRUE(context.level.restart_requested);
  EXPECT_TRUE(context.level.quit_requested);
  EXPECT_EQ(context.level.next_level, "last.glb") << "the last request wins";
  EXPECT_EQ(context.level.next_spawn, "") << "a spawn that is not a string is none";
}

TEST_F(ScriptWorldTest, FindingTimeScaleAndRandomNumbers) {
  const Entity proto = scene.CreateEntity("Crate");
  // The plain "Crate" becomes a template, so find('Crate') answers it while find_all('Crate')
  // counts just the two numbered ones.
  scene.registry.Emplace<Template>(proto);
  scene.CreateEntity("Crate.001");
  scene.CreateEntity("Crate.002");
  scene.CreateEntity("crate small");
  // find wants the whole name, so 'Crate.1' finds nothing, while find_all accepts part of a name
  // and minds upper and lower case. The time scale is held between 0.02 and 4. A random bound that
  // is not a number counts as absent, so random('x') draws from 0 up to 1.
  AddFile("t.lua",
          "print(find('Crate').valid, #find_all('Crate'), #find_all(''), #find_all('crate'), find('Nothing'), find('Crate.1'))\n"
          "set_time_scale(10) print(time_scale()) set_time_scale(0) print(string.format('%.2f', time_scale()))\n"
          "local ok = true for i = 1, 200 do\n"
          "  local a, b, c, d = random(), random(5), random(1, 6), random('x')\n"
          "  ok = ok and a >= 0 and a < 1 and b >= 0 and b < 5 and c >= 1 and c < 6 and d >= 0 and d < 1\n"
          "  ok = ok and math.type(c) == 'float' end print(ok)\n"
          "print(raycast(vec3(0, 0, 5), vec3(0, 0, -1)), #find_path(vec3(), vec3(1, 0, 0)), nearest_point(vec3()))");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"true  2  3  1  nil  nil", "4.0", "0.02", "true", "nil  0  nil"}))
      << "templates are found by name but not listed; without physics or navigation the neutral answers";
}

// Bounds as wide as a float goes: every draw lies between them (their difference would be infinite),
// spread over both signs; bounds past a float count as absent.
TEST_F(ScriptWorldTest, RandomAnswersWithinBoundsAsWideAsAFloat) {
  // Comparing a value with itself rules out NaN. The swapped bounds must work as well. Of 400
  // draws about 200 fall on each side of zero, so asking for more than 100 leaves wide room for
  // chance. In the last call -1e39 is dropped, which leaves a draw from 0 up to 2.
  AddFile("t.lua",
          "local inside, below, above = true, 0, 0\n"
          "for i = 1, 400 do\n"
          "  local v, w = random(-3.3e38, 3.3e38), random(3.3e38, -3.3e38)\n"
          "  inside = inside and v == v and v >= -3.3e38 and v <= 3.3e38 and w == w and w >= -3.3e38 and w <= 3.3e38\n"
          "  if v < 0 then below = below + 1 else above = above + 1 end\n"
          "end\n"
          "local x = random(-1e39, 2)\n"
          "print(inside, below > 100, above > 100, x >= 0 and x < 2)");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"true  true  true  true"}));
}

TEST_F(ScriptWorldTest, UseCallsTheNearestAncestorThatListens) {
  const Entity door = AddScripted("door", "function on_interact(self, player) print('door used') end");
  const Entity handle = scene.CreateEntity("handle");
  // The handle has no script of its own, so using it must climb to its parent, the door.
  scene.registry.Emplace<Parent>(handle, Parent{door});
  // A script without on_interact does not count as listening, so using the wall answers false.
  AddScripted("wall", "function on_update() end");
  AddFile("t.lua", "function on_start() print(use(find('handle')), use(find('wall'))) end");
  scripts.Start(context);
  // The hook prints before use returns, so its line comes first.
  EXPECT_EQ(Printed(), (Lines{"door used", "true  false"}));
}

}  // namespace
}  // namespace qs::test

// Level scripts against their files on disk (the once-per-file warning), the script-name rule that
// finds the file, and the built-in vehicle scripts carried in the program.
#include <lua.hpp>

#include <filesystem>

#include "scene/GameplayKeyImport.h"
#include "scene/gameplay_keys_fixture.h"
#include "script/ScriptComponents.h"

namespace qs::test {
namespace {

// Checks how the script text carried in a level is compared with the file on disk, and that the
// built-in vehicle scripts compile. CheckScriptCopy searches the candidate folders, normalises
// both texts and logs a warning when they differ; some tests call it directly, others reach it by
// loading a level. Warning rebuilds the exact log line, so it has to change together with that
// message. Files already warned about are remembered for the whole process, so a path can be
// expected to warn only once.
std::string Warning(const std::filesystem::path& file) {
  return file.string() +
         " has changed since this file was exported: the game runs the older copy inside it. Export it again from "
         "Blender to use the new one.";
}

using ScriptCopyTest = GameplayKeysTest;

// Carriage returns have to go before the end is trimmed. Trimming first would stop at the "\r"
// after "b " and leave that blank behind. The tab case shows that the trim is narrower than
// general whitespace.
TEST_F(ScriptCopyTest, NormalizingDropsCarriageReturnsAndTrailingBlanks) {
  EXPECT_EQ(NormalizeScriptText("a\r\nb \r\n\n  \n"), "a\nb");
  EXPECT_EQ(NormalizeScriptText("  x"), "  x") << "leading blanks stay";
  EXPECT_EQ(NormalizeScriptText("x\t\n"), "x\t") << "only line feeds and spaces are trailing blanks";
  EXPECT_EQ(NormalizeScriptText("\r\n \n"), "");
}

// Each file has its own text, and each step deletes the current winner to uncover the next. The
// order is the level's scripts folder, the parent's scripts folder, then the level folder itself.
TEST_F(ScriptCopyTest, TheFirstCandidateFolderThatHoldsTheFileIsCompared) {
  const std::filesystem::path level = dir / "levels" / "one";
  std::filesystem::create_directories(level / "scripts");
  std::filesystem::create_directories(dir / "levels" / "scripts");
  WriteText(level / "door.lua", "level folder");
  WriteText(dir / "levels" / "scripts" / "door.lua", "parent scripts");
  WriteText(level / "scripts" / "door.lua", "own scripts");

  CheckScriptCopy(level.string(), "door.lua", "different");
  EXPECT_TRUE(log.Has("warn ", Warning(level / "scripts" / "door.lua"))) << "the level's scripts folder wins";
  EXPECT_EQ(log.Lines().size(), 1u);

  log.Clear();
  std::filesystem::remove(level / "scripts" / "door.lua");
  CheckScriptCopy(level.string(), "door.lua", "different");
  EXPECT_TRUE(log.Has("warn ", Warning(dir / "levels" / "scripts" / "door.lua")));

  log.Clear();
  std::filesystem::remove(dir / "levels" / "scripts" / "door.lua");
  CheckScriptCopy(level.string(), "door.lua", "level folder\r\n\n ");
  EXPECT_TRUE(log.Lines().empty()) << "equal but for line endings and trailing blanks";
  // The equal check just before did not use up this file's one warning. Two blanks inside the line
  // do count as a difference.
  CheckScriptCopy(level.string(), "door.lua", "level  folder");
  EXPECT_TRUE(log.Has("warn ", Warning(level / "door.lua")));

  log.Clear();
  std::filesystem::remove(level / "door.lua");
  CheckScriptCopy(level.string(), "door.lua", "anything");
  EXPECT_TRUE(log.Lines().empty()) << "a level shipped without its script files is normal";
}

TEST_F(ScriptCopyTest, NamesThatAreNoLuaFileAreNotChecked) {
  WriteText(dir / "abc", "file");
  WriteText(dir / "note.txt", "file");
  WriteText(dir / "vehicle.lua, built in", "file");
  // Files named abc and note.txt do exist with other text, so the silence comes from the name and
  // not from a missing file. ".lu" is shorter than the extension it would be compared with.
  for (const char* name : {"", "abc", "note.txt", ".lu"}) CheckScriptCopy(dir.path().string(), name, "other");
  CheckScriptCopy(dir.path().string(), "note.txt", "");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ScriptCopyTest, TwoNodesWithTheSameChangedScriptWarnOnceAlsoAcrossReloads) {
  WriteText(dir / "scripts" / "door.lua", "print('new')\n");
  WriteText(dir / "scripts" / "gate.lua", "print('gate')\r\n");
  // The j delimiter is needed because the texts contain a closing bracket followed by a quote,
  // which would end a plain raw string.
  const std::vector<NodeCase> nodes = {
      {"Door", R"j({"qs_script": "print('old')", "qs_script_name": "Door (door.lua)"})j"},
      {"Door2", R"j({"qs_script": "print('old')", "qs_script_name": "Door2 (door.lua)"})j"},
      {"Gate", R"j({"qs_script": "print('gate')", "qs_script_name": "Gate (gate.lua)"})j"},
      {"Trailing", R"j({"qs_script": "print('other')", "qs_script_name": "Door (door.lua) 2"})j"},
  };
  LoadNodes(nodes);
  const std::string warning = Warning(dir / "scripts" / "door.lua");
  EXPECT_EQ(log.Count(warning), 1);
  EXPECT_FALSE(log.Contains("gate.lua has changed")) << "only the line endings differ";
  EXPECT_EQ(Get<Script>(One("Door"))->source, "print('old')") << "the embedded copy is what runs";
  EXPECT_EQ(Get<Script>(One("Trailing"))->name, "Door (door.lua) 2");

  LoadNodes(nodes);
  // The log was not cleared, so this count covers both loads.
  EXPECT_EQ(log.Count(warning), 1) << "never again in this process";
}

TEST(BuiltInScriptsTest, EachVehicleScriptIsCarriedAndCompiles) {
  ASSERT_EQ(BuiltInScripts.size(), 3u);
  for (const char* name : {"aircraft.lua", "horse.lua", "vehicle.lua"}) {
    SCOPED_TRACE(name);
    const std::string_view text = FindBuiltInScript(name);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(0, 4), "--[[") << "each opens with its notes for level makers";
    // A bare state is enough: the text is only compiled and never run, so the globals it uses need
    // not exist.
    lua_State* L = luaL_newstate();
    const int status = luaL_loadbufferx(L, text.data(), text.size(), name, "t");
    // The error text belongs to the Lua state and must be read before lua_close.
    EXPECT_EQ(status, LUA_OK) << (status == LUA_OK ? "" : lua_tostring(L, -1));
    lua_close(L);
  }
  // Lookup wants the full name with its extension; anything else gives an empty text.
  EXPECT_TRUE(FindBuiltInScript("horse").empty());
  EXPECT_TRUE(FindBuiltInScript("zebra.lua").empty());
}

}  // namespace
}  // namespace qs::test

namespace qs::test {
namespace {

TEST_F(ScriptCopyTest, TheSceneScriptIsCheckedAgainstItsFileToo) {
  WriteText(dir / "scripts" / "intro.lua", "print('edited after export')\n");
  LevelBuilder level;
  level.AddNode({.name = "Empty"});
  // Here the name is the bare file name, without the display name and brackets that the nodes
  // above use.
  level.SetSceneExtras(R"j({"qs_scene_script": "print('as exported')", "qs_scene_script_name": "intro.lua"})j");
  ASSERT_TRUE(LoadLevel(level));
  EXPECT_EQ(log.Count(Warning(dir / "scripts" / "intro.lua")), 1);
  EXPECT_EQ(scene.scene_script, "print('as exported')") << "the embedded copy is what runs";
}

}  // namespace
}  // namespace qs::test

// Script file paths against the level's folder.
#include <gtest/gtest.h>

#include "script/ScriptPaths.h"
#include "script_system_fixture.h"
#include "support/PlayerRunner.h"
#include "ui/Localisation.h"

#include <filesystem>

namespace {

// The first test checks how a path is joined to the level's folder as plain text; the rest run
// scripts against real folders to see which files they may reach. ResolveLevelPath leaves a
// leading slash, a drive letter and a network path as they are, and puts the folder before
// anything else. The fixture builds a level with links leading out of it, and its Run replaces the
// script list and starts scripting, so one test can try many calls in turn.
TEST(ScriptPaths, RelativePathsJoinTheLevelFolderAndAbsoluteOnesStay) {
  struct Case {
    const char* folder;
    const char* path;
    const char* expected;
  } cases[] = {
      {"/games/demo", "a/b.wav", "/games/demo/a/b.wav"},
      {"/games/demo/", "a/b.wav", "/games/demo/a/b.wav"},
      {"/games/demo", "/x.wav", "/x.wav"},
      {"/games/demo", "C:\\x.wav", "C:\\x.wav"},
      {"/games/demo", "\\\\server\\x.wav", "\\\\server\\x.wav"},
      {"", "a/b.wav", "a/b.wav"},
  };
  for (const Case& c : cases) EXPECT_EQ(qs::ResolveLevelPath(c.folder, c.path), c.expected) << c.path;
}

}  // namespace

namespace qs::test {
namespace {

namespace fs = std::filesystem;

// A level folder beside a folder it must not reach, with a link from one into the other.
class ScriptFileReach : public ScriptSystemTest {
 protected:
  ScriptFileReach() {
    // Both files define the same key "k" with different texts, so looking it up tells which file
    // was read, if either.
    WriteText(dir / "level" / "lang.json", R"({"default": "en", "strings": {"k": {"en": "level text"}}})");
    WriteText(dir / "outside" / "x.json", R"({"default": "en", "strings": {"k": {"en": "outside text"}}})");
    // One link is a folder and the other a file. Both names lie inside the level, so a check on
    // the path's text alone would let them through.
    fs::create_symlink(dir / "outside", dir / "level" / "out");
    fs::create_symlink(dir / "outside" / "x.json", dir / "level" / "x.json");
    scene.level_folder = (dir / "level").string();
    context.localisation = &localisation;
  }
  void Run(const std::string& text) {
    context.script_files.clear();
    AddFile("t.lua", text);
    scripts.Start(context);
  }
  TempDir dir;
  Localisation localisation;
};

// The music and cue functions, which need an audio system, are in the audio table's tests.
TEST_F(ScriptFileReach, EveryFunctionTakingAPathRefusesFilesOutsideTheLevel) {
  const std::string outside = (dir / "outside" / "x.json").string();
  // The cases cover absolute paths, climbing with "..", both links and a drive letter. Two levels
  // of escaping apply: the four backslashes in the source are two in Lua and one in the path that
  // the error names.
  const struct {
    std::string call;
    std::string what;
    std::string path;
  } cases[] = {
      {"localisation.load('/etc/passwd')", "localisation.load", "/etc/passwd"},
      {"localisation.load('../../x.json')", "localisation.load", "../../x.json"},
      {"localisation.load('" + outside + "')", "localisation.load", outside},
      {"localisation.load('out/x.json')", "localisation.load", "out/x.json"},
      {"localisation.load('x.json')", "localisation.load", "x.json"},
      {"localisation.load('C:\\\\x.json')", "localisation.load", "C:\\x.json"},
      {"ui.image('/usr/share/pixmaps/debian-logo.png')", "ui.image", "/usr/share/pixmaps/debian-logo.png"},
      {"ui.image('out/../../outside/x.json')", "ui.image", "out/../../outside/x.json"},
      {"play_sound('/etc/passwd')", "play_sound", "/etc/passwd"},
      {"spawn_model('/etc/a.glb')", "spawn_model", "/etc/a.glb"},
      {"set_grading{lut = '/etc/lut.png'}", "environment lut", "/etc/lut.png"},
      {"vr.hands('../h.glb')", "vr.hands", "../h.glb"},
  };
  for (const auto& c : cases) {
    log.Clear();
    // The missing 'after' proves that the call raised and ended the chunk, and did not just return
    // a failure.
    Run("print('before') " + c.call + " print('after')");
    EXPECT_EQ(Printed(), std::vector<std::string>{"before"}) << c.call;
    const std::vector<std::string> errors = Errors();
    ASSERT_EQ(errors.size(), 1u) << c.call;
    // The message names the path as the script wrote it, not the resolved one.
    EXPECT_NE(errors[0].find("Script t.lua: " + c.what + ": " + c.path + " is outside the level's folders"),
              std::string::npos)
        << errors[0];
    // The same Localisation serves all the cases and starts without "k", so text read from outside
    // by one call would show here.
    EXPECT_EQ(localisation.Find("k"), nullptr) << "nothing from outside was read: " << c.call;
  }
}

TEST_F(ScriptFileReach, FilesInsideTheLevelStillLoad) {
  const std::string absolute = (dir / "level" / "lang.json").string();
  // The fixture makes no "sub" folder, so the second path works only if its ".." is resolved
  // before the file is opened. The absolute path is accepted because it lies inside the level.
  for (const std::string& path : {std::string("lang.json"), std::string("./sub/../lang.json"), absolute}) {
    log.Clear();
    // The load must answer true and the text must then be found, which shows that the file was
    // read and not merely allowed.
    Run("print(localisation.load('" + path + "'), tr('k'))");
    EXPECT_EQ(Printed(), std::vector<std::string>{"true  level text"}) << path;
    EXPECT_TRUE(Errors().empty()) << path;
  }
}

}  // namespace
}  // namespace qs::test

// The hand-over's second process for real: a copy of the game folder with a staged update, the
// staged player run with "--apply-update" while the old process still lives, then the restart.
#include "launcher/Update.h"
#include "launcher/UpdateArchive.h"
#include "platform/Process.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace qs::update {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::TempDir;
using test::WriteText;

// A game folder holding the player, game.json, x.txt and a level whose scene script quits after a
// second, so the restarted game ends by itself.
void MakeGame(const fs::path& folder, const std::string& version) {
  fs::create_directories(folder);
  fs::copy_file(test::PlayerPath(), folder / "emberwell_player", fs::copy_options::overwrite_existing);
  WriteText(folder / "game.json",
            R"({"title": "Update Run", "launcher": false, "scene": "quit.gltf", "version": ")" + version + "\"}");
  test::LevelBuilder level;
  level.AddNode({.name = "Ground"});
  // The words are joined when the script runs, so "restarted game" in the output proves that the
  // level played; the script's own text, echoed in an error, wouldn't match.
  level.SetSceneExtras(R"js({"qs_scene_script": "after(1, function() print('restarted ' .. 'game') quit() end)"})js");
  ASSERT_TRUE(level.Write(folder / "quit.gltf", test::LevelFormat::Text));
}

// Gives each test version 1.0 in the game folder and 2.0 staged under it. x.txt differs between
// the two and sub/y.txt is in the staged one alone, so these files show whether anything was
// copied.
class UpdateApplyRun : public ::testing::Test {
 protected:
  TempDir top;
  fs::path game, staged;

  void SetUp() override {
    game = top / "game";
    staged = game / "update" / "staged";
    MakeGame(game, "1.0");
    WriteText(game / "x.txt", "old x");
    MakeGame(staged, "2.0");
    WriteText(staged / "x.txt", "new x");
    WriteText(staged / "sub" / "y.txt", "new y");
    // Has to follow the last staged file: the apply step compares the folder with this list and
    // refuses files that were added, changed or removed since.
    ASSERT_TRUE(test::ListStagedFiles(game));
  }

  // The command line of the hand-over: staged root, game folder, the old game's process id and the
  // player to start afterwards. Tests without an old game to wait for pass 0 as the id. The player
  // run is the staged one, since the apply step refuses to work from anywhere else.
  test::PlayerRunOptions ApplyRun(const fs::path& stagedRoot, const fs::path& gameFolder, int pid) {
    test::PlayerRunOptions options;
    options.executable = stagedRoot / "emberwell_player";
    options.args = {"--apply-update", stagedRoot.string(), gameFolder.string(), std::to_string(pid),
                    (gameFolder / "emberwell_player").string()};
    options.env = {{"VK_ICD_FILENAMES", "/nonexistent.json"}};
    options.workingDir = stagedRoot;
    options.timeLimitSeconds = 120;
    return options;
  }
};

TEST_F(UpdateApplyRun, WaitsForTheOldGameThenCopiesAndRestarts) {
  QS_SKIP_WITHOUT_DISPLAY();  // the restarted game opens its window
  // Stands in for the old game: it lives for 3 s, so the look at the folder after 1.5 s falls well
  // inside its life.
  const int old = platform::StartProcess("/bin/sleep", {"sleep", "3"}, {});
  ASSERT_GT(old, 0);
  const auto start = std::chrono::steady_clock::now();
  // RunPlayer returns only when the run is over, so it goes to another thread while this one looks
  // at the game folder midway.
  auto run = std::async(std::launch::async, [&] { return test::RunPlayer(ApplyRun(staged, game, old)); });

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(ReadText(game / "x.txt"), "old x") << "nothing is copied while the old game lives";
  EXPECT_FALSE(fs::exists(game / "sub"));

  const test::PlayerRun result = run.get();
  // The old process is this test's child and stays in the process table until it is reaped here,
  // after the run. The apply step therefore has to get past its wait while the ended process is
  // still listed.
  EXPECT_EQ(platform::WaitForChild(old), 0);
  // The run spans the sleep and then the restarted game's one-second level, so 3 s is a lower
  // bound with room to spare.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_EQ(ReadText(game / "x.txt"), "new x");
  EXPECT_EQ(ReadText(game / "sub" / "y.txt"), "new y");
  EXPECT_NE(ReadText(game / "game.json").find("\"2.0\""), std::string::npos);
  for (const auto& entry : fs::directory_iterator(game))
    EXPECT_EQ(entry.path().string().find(".update-tmp"), std::string::npos) << entry.path();
  // The restarted game (its output shares the run's pipes) played its level and quit.
  EXPECT_NE(result.standardError.find("lua: restarted game"), std::string::npos) << result.standardError;
  // The update folder holds the player that did the copying, so it may outlast the run's output a
  // little; 100 waits of 50 ms allow it 5 s.
  for (int i = 0; i < 100 && fs::exists(game / "update"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(game / "update"));
}

TEST_F(UpdateApplyRun, AFileThatCantBeReplacedWarnsAndRestartsAllTheSame) {
  QS_SKIP_WITHOUT_DISPLAY();  // the restarted game opens its window
  // A folder stands where the update brings a file: every try fails, as with a locked file.
  fs::create_directories(game / "locked.txt" / "inside");
  WriteText(staged / "locked.txt", "new locked");
  // locked.txt joined the staged files after SetUp made the list. Without a new list the whole
  // update would be refused for an unlisted file, and x.txt would stay old.
  ASSERT_TRUE(test::ListStagedFiles(game));
  const test::PlayerRun result = test::RunPlayer(ApplyRun(staged, game, 0));
  EXPECT_EQ(result.exitCode, 1) << result.standardError;
  EXPECT_NE(result.standardError.find("The update couldn't replace every file. If the game doesn't start, download it "
                                      "again from its page."),
            std::string::npos)
      << result.standardError;
  EXPECT_EQ(ReadText(game / "x.txt"), "new x") << "the other files are copied";
  EXPECT_TRUE(fs::is_directory(game / "locked.txt"));
  EXPECT_NE(result.standardError.find("lua: restarted game"), std::string::npos)
      << "the game restarts all the same\n" << result.standardError;
}

TEST_F(UpdateApplyRun, StagedFilesThatArentWholeAreRefusedAndTheOldGameKept) {
  QS_SKIP_WITHOUT_DISPLAY();  // the restarted game opens its window
  struct Case {
    const char* what;
    // Runs after SetUp has made the list, which still describes the whole files. "new x" is 5
    // bytes, so the emptied file fails by size, "0 bytes of 5"; "bad x" is 5 bytes too, so only
    // comparing the contents can tell it apart.
    std::function<void()> spoil;
    const char* why;
  } cases[] = {
      {"a file left empty", [&] { WriteText(staged / "x.txt", ""); }, "x.txt holds 0 bytes of 5"},
      {"a file's bytes changed", [&] { WriteText(staged / "x.txt", "bad x"); }, "x.txt differs from the update's"},
      {"a file gone", [&] { fs::remove(staged / "sub" / "y.txt"); }, "sub/y.txt is missing"},
      {"a file the update hasn't", [&] { WriteText(staged / "z.txt", "z"); }, "z.txt isn't one of the update's files"},
      {"no list", [&] { fs::remove(StagedListPath(game)); }, "the list of staged files is missing or damaged"},
      {"a damaged list", [&] { WriteText(StagedListPath(game), "{\"files\": [{\"path\": 3}]}"); },
       "the list of staged files is missing or damaged"},
  };
  const std::string oldPlayer = ReadText(game / "emberwell_player"), oldJson = ReadText(game / "game.json");
  for (const Case& c : cases) {
    // SetUp overwrites files but deletes none. A z.txt left from an earlier case would be listed
    // as part of the next update and hide what that case is meant to show.
    fs::remove_all(game / "update");
    SetUp();
    c.spoil();
    const test::PlayerRun result = test::RunPlayer(ApplyRun(staged, game, 0));
    // The 1 is the apply step's own result; the old game it restarts still plays and quits as
    // usual.
    EXPECT_EQ(result.exitCode, 1) << c.what << ": " << result.standardError;
    EXPECT_EQ(ReadText(game / "x.txt"), "old x") << c.what;
    EXPECT_FALSE(fs::exists(game / "sub")) << c.what;
    EXPECT_EQ(ReadText(game / "game.json"), oldJson) << c.what;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binaries when they differ.
    EXPECT_TRUE(ReadText(game / "emberwell_player") == oldPlayer) << c.what;
    EXPECT_FALSE(fs::exists(ApplyMarkerPath(game))) << c.what;
    // The restarted (old) game plays, and its log.txt holds the apply's refusal.
    EXPECT_NE(result.standardError.find("lua: restarted game"), std::string::npos) << c.what << result.standardError;
    const std::string line = std::string("error Update: the staged files aren't whole (") + c.why + ")";
    EXPECT_NE(result.log.find(line), std::string::npos) << c.what << "\n" << result.log;
  }
}

TEST_F(UpdateApplyRun, FoldersThatArentThisGamesUpdateAreRefused) {
  // A staged root outside the game folder: the same player files, but not "update/staged".
  const fs::path outside = top / "elsewhere";
  MakeGame(outside, "3.0");
  // A text of its own shows a copy in either direction: the first row could bring "outside x" into
  // the game, the second "new x" into this folder.
  WriteText(outside / "x.txt", "outside x");
  struct Case {
    const char* what;
    fs::path runFrom, stagedRoot, gameFolder;
  } cases[] = {
      {"staged root outside the game", outside, outside, game},
      {"game folder elsewhere", staged, staged, top / "elsewhere"},
      {"run from outside its staged root", outside, staged, game},
  };
  for (const Case& c : cases) {
    test::PlayerRunOptions options = ApplyRun(c.stagedRoot, c.gameFolder, 0);
    // The program's place is set apart from the folders in its arguments, so the last row can name
    // a matching pair and be refused only for where the player runs from.
    options.executable = c.runFrom / "emberwell_player";
    const test::PlayerRun result = test::RunPlayer(options);
    EXPECT_EQ(result.exitCode, 1) << c.what;
    EXPECT_NE(result.standardError.find(
                  "Update: --apply-update names folders that aren't this game's update; nothing copied"),
              std::string::npos)
        << c.what << ": " << result.standardError;
    EXPECT_EQ(ReadText(game / "x.txt"), "old x") << c.what;
    EXPECT_EQ(ReadText(outside / "x.txt"), "outside x") << c.what;
    EXPECT_TRUE(fs::exists(staged / "x.txt")) << c.what;
    // A damaged update still restarts the old game, but here the path of the player to start comes
    // with the same refused arguments, so nothing is started.
    EXPECT_EQ(result.standardError.find("restarted game"), std::string::npos) << c.what << ": no restart";
  }
}

TEST(UpdateApplyArguments, FewerThanFourValuesStartNormally) {
  // Three values follow the option where four are needed: the player to start is absent. The
  // result -1 means there was no update to apply, unlike the exit codes 0 and 1 of an apply run.
  EXPECT_EQ(ApplyPendingUpdate({"player", "--apply-update", "a", "b", "1"}), -1);
  EXPECT_EQ(ApplyPendingUpdate({"player"}), -1);
  EXPECT_EQ(ApplyPendingUpdate({"player", "level.glb"}), -1);
}

TEST(UpdateRemoveFolder, RemovesTheFolderAndEverythingInIt) {
  TempDir top;
  WriteText(top / "update" / "staged" / "a" / "b.txt", "b");
  // The check that follows doesn't wait, so with nothing holding the folder it has to be gone by
  // the time the call returns.
  RemoveFolderLater(top / "update");
  EXPECT_FALSE(fs::exists(top / "update"));
  RemoveFolderLater(top / "never-there");  // returns at once
}

}  // namespace
}  // namespace qs::update

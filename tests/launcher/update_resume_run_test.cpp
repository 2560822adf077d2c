// An apply cut short, for real: a game folder of 1,500 data files with the next version staged,
// the "--apply-update" process (and whatever it started) killed at random moments from before its
// first copy to after its last, then the game started as a player would start it again.
#include "launcher/Update.h"
#include "launcher/UpdateArchive.h"
#include "platform/FolderLock.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include <unistd.h>

namespace qs::update {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::TempDir;
using test::WriteText;

constexpr int kDataFiles = 1500;
constexpr const char* kExe = "emberwell_player";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One version of the game: the player (the new one with bytes of its own appended, which leaves
// it runnable and tells the two apart), game.json, a level that quits at once and the data files.
void WriteVersion(const fs::path& folder, const std::string& version) {
  fs::create_directories(folder / "data");
  WriteText(folder / kExe, ReadText(test::PlayerPath()) + (version == "1.0" ? "" : "\nbuild " + version + "\n"));
  fs::permissions(folder / kExe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  WriteText(folder / "game.json", R"({"title": "Resume Run", "launcher": false, "scene": "quit.gltf", "width": 160,
                                     "height": 90, "version": ")" + version + "\"}");
  test::LevelBuilder level;
  level.AddNode({.name = "Ground"});
  level.SetSceneExtras(R"js({"qs_scene_script": "after(0.2, function() print('game ' .. 'played') quit() end)"})js");
  ASSERT_TRUE(level.Write(folder / "quit.gltf", test::LevelFormat::Text));
  std::mt19937 random(version == "1.0" ? 1 : 2);
  for (int i = 0; i < kDataFiles; ++i) {
    std::string bytes(512 + random() % 3584, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    WriteText(folder / "data" / ("f" + std::to_string(i) + ".bin"), bytes);
  }
}

std::vector<fs::path> FilesUnder(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(folder));
  return files;
}

// The data files of the game folder that differ from the new version's.
int OldDataFiles(const fs::path& game, const fs::path& newVersion) {
  int old = 0;
  for (int i = 0; i < kDataFiles; ++i) {
    const fs::path relative = fs::path("data") / ("f" + std::to_string(i) + ".bin");
    if (ReadText(game / relative) != ReadText(newVersion / relative)) ++old;
  }
  return old;
}

class UpdateResumeRun : public ::testing::Test {
 protected:
  TempDir top;
  fs::path game, staged, newVersion, oldVersion;

  void SetUp() override {
    game = top / "game";
    staged = game / "update" / "staged" / "game-1.1";  // an archive with one top folder
    oldVersion = top / "old";
    newVersion = top / "new";
    WriteVersion(oldVersion, "1.0");
    WriteVersion(newVersion, "1.1");
  }

  // Hard links stand for copies: the apply only reads the staged files and renames new ones over
  // the game's, so neither version's own files ever change.
  void FreshGameWithStagedUpdate() {
    fs::remove_all(game);
    fs::copy(oldVersion, game, fs::copy_options::recursive | fs::copy_options::create_hard_links);
    fs::create_directories(staged.parent_path());
    fs::copy(newVersion, staged, fs::copy_options::recursive | fs::copy_options::create_hard_links);
    ASSERT_TRUE(test::ListStagedFiles(game));
  }

  test::PlayerRunOptions GameStart(const fs::path& executable, std::vector<std::string> args = {}) {
    test::PlayerRunOptions options;
    options.executable = executable;
    options.args = std::move(args);
    options.env = {{"VK_ICD_FILENAMES", "/nonexistent.json"}};
    options.workingDir = executable.parent_path();
    options.timeLimitSeconds = 120;
    return options;
  }

  // The staged player with "--apply-update", as the hand-over starts it (the old game already gone).
  test::PlayerRunOptions ApplyStart() {
    return GameStart(staged / kExe, {"--apply-update", staged.string(), game.string(), "0", (game / kExe).string()});
  }

  // Waits for the apply's marker to show; false after 30 s.
  bool WaitForMarker() {
    for (int i = 0; i < 30000; ++i) {
      if (fs::exists(ApplyMarkerPath(game))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // What the next start must leave: the new version byte for byte, no temporary copy, no marker.
  void ExpectTheNewVersionWhole() {
    int differing = 0;
    for (const fs::path& relative : FilesUnder(newVersion))
      if (ReadText(game / relative) != ReadText(newVersion / relative)) ++differing;
    EXPECT_EQ(differing, 0) << "files still of the old version";
    EXPECT_TRUE(Contains(ReadText(game / "game.json"), "\"1.1\""));
    for (const fs::path& relative : FilesUnder(game))
      EXPECT_NE(relative.extension(), ".update-tmp") << relative;
    EXPECT_FALSE(fs::exists(ApplyMarkerPath(game)));
  }
};

TEST_F(UpdateResumeRun, AnApplyKilledAtAnyMomentIsFinishedByTheNextStart) {
  QS_SKIP_WITHOUT_DISPLAY();
  // One apply left alone, timed from the marker's showing: the copies end when the executable, the
  // last of them, is replaced; then the copies are written out to the disk and the marker goes.
  FreshGameWithStagedUpdate();
  const auto oldExeSize = fs::file_size(game / kExe);
  double copied = 0, unmarked = 0;
  {
    test::PlayerProcess apply(ApplyStart());
    ASSERT_TRUE(apply.Started());
    ASSERT_TRUE(WaitForMarker());
    const auto shown = std::chrono::steady_clock::now();
    const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - shown).count(); };
    std::error_code ec;
    while (fs::file_size(game / kExe, ec) == oldExeSize && since() < 60) std::this_thread::sleep_for(std::chrono::microseconds(500));
    copied = since();
    while (fs::exists(ApplyMarkerPath(game)) && since() < 60) std::this_thread::sleep_for(std::chrono::microseconds(500));
    unmarked = since();
    EXPECT_EQ(apply.Wait(60), 0);
  }
  ExpectTheNewVersionWhole();

  // Ten random moments: eight spread over the copying, one while the copies are written out, one
  // after the marker went, with the restarted game on its way.
  std::random_device device;
  const unsigned seed = device();
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  for (int k = 0; k < 10; ++k) {
    const double moment = k < 8    ? copied * (k + within(random)) / 8.0
                          : k == 8 ? copied + (unmarked - copied) * within(random)
                                   : unmarked + 0.3 * within(random);
    SCOPED_TRACE("killed " + std::to_string(moment * 1000) + " ms after the marker showed (the copies took " +
                 std::to_string(copied * 1000) + " ms, the marker went at " + std::to_string(unmarked * 1000) +
                 " ms; seed " + std::to_string(seed) + ")");
    FreshGameWithStagedUpdate();
    {
      test::PlayerProcess apply(ApplyStart());
      ASSERT_TRUE(apply.Started());
      ASSERT_TRUE(WaitForMarker());
      std::this_thread::sleep_for(std::chrono::duration<double>(moment));
      apply.KillAll();
    }
    // The cut-short game never reads as the new version with any of the old data left.
    const bool markerLeft = fs::exists(ApplyMarkerPath(game));
    const int oldLeft = OldDataFiles(game, newVersion);
    if (Contains(ReadText(game / "game.json"), "\"1.1\"")) EXPECT_EQ(oldLeft, 0);
    if (oldLeft > 0) EXPECT_TRUE(markerLeft) << oldLeft << " old files and nothing to finish them";

    const test::PlayerRun next = test::RunPlayer(GameStart(game / kExe));
    EXPECT_EQ(next.exitCode, 0) << next.standardError;
    EXPECT_EQ(Contains(next.standardError, "Update: finishing an interrupted update"), markerLeft) << next.standardError;
    EXPECT_TRUE(Contains(next.standardError, "lua: game played")) << next.standardError;
    ExpectTheNewVersionWhole();
    if (markerLeft) EXPECT_FALSE(fs::exists(game / "update")) << "the finished update's folder goes";
  }
}

// Runs a shell command; true when it ended with 0.
bool Shell(const std::string& command) { return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0; }

// True when every file of the version stands in the game folder byte for byte.
bool HoldsWhole(const fs::path& game, const fs::path& version) {
  for (const fs::path& relative : FilesUnder(version))
    if (!fs::exists(game / relative) || ReadText(game / relative) != ReadText(version / relative)) return false;
  return true;
}

// The same start run under strace, which kills it as its n-th rename begins: a cut at an exact
// moment of the apply, however busy the machine.
test::PlayerRunOptions KilledAtRename(test::PlayerRunOptions options, std::size_t rename) {
  options.args.insert(options.args.begin(),
                      {"-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                       "inject=rename,renameat,renameat2:signal=SIGKILL:when=" + std::to_string(rename),
                       options.executable.string()});
  options.executable = "/usr/bin/strace";
  return options;
}

TEST_F(UpdateResumeRun, APowerCutAtAnyRenameLeavesOneVersionWhole) {
  QS_SKIP_WITHOUT_DISPLAY();
  // The game on an ext4 image in a loop device; the apply killed at its n-th rename and the image
  // copied at once, without a sync: the copy holds what the disk held when the power went (a
  // rename orders no data, and ext4 writes a new file's bytes out only later). The copy, mounted,
  // is the game a player starts again.
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (!Shell("command -v strace && command -v mkfs.ext4 && command -v losetup"))
    GTEST_SKIP() << "strace, mkfs.ext4 or losetup is missing";
  const fs::path image = top / "disk.img", cut = top / "cut.img";
  ASSERT_TRUE(Shell("truncate -s 256M " + image.string() + " && mkfs.ext4 -q -F " + image.string()));
  fs::create_directories(game);
  if (!Shell("mount -o loop " + image.string() + " " + game.string()))
    GTEST_SKIP() << "no loop device can be set up here (mount -o loop failed)";
  struct Unmount {
    fs::path at;
    ~Unmount() { Shell("umount " + at.string()); }
  } unmount{game};
  Shell("umount " + game.string());

  // The marker's rename is the first; then one rename a copied file.
  const std::size_t files = FilesUnder(newVersion).size();
  for (const std::size_t rename : {std::size_t{2}, 1 + files / 2, 1 + files}) {
    SCOPED_TRACE("the power cut at rename " + std::to_string(rename) + " of " + std::to_string(1 + files));
    ASSERT_TRUE(Shell("mkfs.ext4 -q -F " + image.string() + " && mount -o loop " + image.string() + " " + game.string()));
    // The installed game is long on the disk; the staged update was just unpacked.
    fs::copy(oldVersion, game, fs::copy_options::recursive);
    ASSERT_TRUE(Shell("sync -f " + game.string()));
    fs::create_directories(staged.parent_path());
    fs::copy(newVersion, staged, fs::copy_options::recursive);
    ASSERT_TRUE(test::ListStagedFiles(game));

    const test::PlayerRun killed = test::RunPlayer(KilledAtRename(ApplyStart(), rename));
    EXPECT_FALSE(Contains(killed.standardError, "lua: game played")) << "the apply died before its restart";
    ASSERT_TRUE(Shell("cp --sparse=always " + image.string() + " " + cut.string()));
    ASSERT_TRUE(Shell("umount " + game.string()));

    ASSERT_TRUE(Shell("mount -o loop " + cut.string() + " " + game.string()));
    const test::PlayerRun next = test::RunPlayer(GameStart(game / kExe));
    EXPECT_EQ(next.exitCode, 0) << next.standardError;
    EXPECT_TRUE(Contains(next.standardError, "lua: game played")) << next.standardError;
    const bool oldWhole = HoldsWhole(game, oldVersion), newWhole = HoldsWhole(game, newVersion);
    EXPECT_TRUE(oldWhole || newWhole) << "files of neither version: " << OldDataFiles(game, newVersion)
                                      << " data files differ from the new version, game.json holds "
                                      << ReadText(game / "game.json").size() << " bytes";
    for (const fs::path& relative : FilesUnder(game)) EXPECT_NE(relative.extension(), ".update-tmp") << relative;
    ASSERT_TRUE(Shell("umount " + game.string()));
  }
}

TEST_F(UpdateResumeRun, AMovedGameFolderStillFinishesItsInterruptedUpdate) {
  QS_SKIP_WITHOUT_DISPLAY();
  // An apply killed half-way, then the whole game folder moved before the next start.
  if (!Shell("command -v strace")) GTEST_SKIP() << "strace is missing";
  FreshGameWithStagedUpdate();
  test::RunPlayer(KilledAtRename(ApplyStart(), 1 + FilesUnder(newVersion).size() / 2));
  ASSERT_TRUE(fs::exists(ApplyMarkerPath(game)));
  ASSERT_GT(OldDataFiles(game, newVersion), 0) << "the apply was killed with old files left";
  const fs::path moved = top / "moved";
  fs::rename(game, moved);
  const test::PlayerRun next = test::RunPlayer(GameStart(moved / kExe));
  EXPECT_EQ(next.exitCode, 0) << next.standardError;
  EXPECT_TRUE(Contains(next.standardError, "Update: finishing an interrupted update")) << next.standardError;
  EXPECT_TRUE(HoldsWhole(moved, newVersion));
  for (const fs::path& relative : FilesUnder(moved)) EXPECT_NE(relative.extension(), ".update-tmp") << relative;
  fs::rename(moved, game);
}

TEST_F(UpdateResumeRun, AMarkerWhoseStagedFilesAreGoneIsRemovedAndTheGamePlays) {
  QS_SKIP_WITHOUT_DISPLAY();
  FreshGameWithStagedUpdate();
  WriteText(ApplyMarkerPath(game), "{\"staged\": \"" + staged.string() + "\"}");
  fs::remove_all(game / "update" / "staged");
  const test::PlayerRun run = test::RunPlayer(GameStart(game / kExe));
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_TRUE(Contains(run.standardError, "warn  Update: an interrupted update's files are gone; if the game doesn't "
                                          "start, download it again from its page"))
      << run.standardError;
  EXPECT_FALSE(Contains(run.standardError, "finishing an interrupted update"));
  EXPECT_FALSE(fs::exists(ApplyMarkerPath(game)));
  EXPECT_TRUE(Contains(ReadText(game / "game.json"), "\"1.0\"")) << "nothing is copied";
  EXPECT_TRUE(Contains(run.standardError, "lua: game played")) << run.standardError;
}

TEST_F(UpdateResumeRun, AGameStartedWhileTheApplyRunsWaitsForIt) {
  QS_SKIP_WITHOUT_DISPLAY();
  FreshGameWithStagedUpdate();
  WriteText(ApplyMarkerPath(game), "{\"staged\": \"" + staged.string() + "\"}");
  auto apply = std::make_unique<platform::FolderLock>(game / "update");  // an apply under way holds it
  ASSERT_TRUE(apply->Held());
  auto start = std::async(std::launch::async, [&] { return test::RunPlayer(GameStart(game / kExe)); });
  EXPECT_EQ(start.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout) << "the game waits";
  EXPECT_EQ(OldDataFiles(game, newVersion), kDataFiles) << "and copies nothing meanwhile";

  // The apply ends and drops its marker: the game finds nothing left to finish and plays.
  fs::remove(ApplyMarkerPath(game));
  apply.reset();
  const test::PlayerRun run = start.get();
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_FALSE(Contains(run.standardError, "finishing an interrupted update")) << run.standardError;
  EXPECT_EQ(OldDataFiles(game, newVersion), kDataFiles) << "the copying was the apply's";
  EXPECT_TRUE(Contains(run.standardError, "lua: game played")) << run.standardError;
}

TEST_F(UpdateResumeRun, TheFinishedUpdatesFolderIsGoneBeforeTheGameCanEnd) {
  // The restarted game ends at once: no display to open its window on. A marker its apply couldn't
  // remove goes with the folder rather than start the apply over and over.
  FreshGameWithStagedUpdate();
  WriteText(ApplyMarkerPath(game), "{\"staged\": \"" + staged.string() + "\"}");
  test::PlayerRunOptions finish = GameStart(game / kExe, {"--finish-update"});
  finish.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
  const test::PlayerRun run = test::RunPlayer(finish);
  EXPECT_EQ(run.exitCode, 1) << run.standardError;
  EXPECT_TRUE(Contains(run.standardError, "couldn't open its window")) << run.standardError;
  EXPECT_FALSE(Contains(run.standardError, "finishing an interrupted update")) << run.standardError;
  EXPECT_FALSE(fs::exists(game / "update")) << "no half of the folder stays";
}

}  // namespace
}  // namespace qs::update

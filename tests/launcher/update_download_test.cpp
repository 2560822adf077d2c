// Downloading and staging an update from a web server on loopback: the good path with its
// progress, and each way a download or an archive can be wrong, with the game folder untouched.
#include "launcher/Update.h"
#include "launcher/UpdateArchive.h"
#include "launcher/UpdateKeys.h"
#include "launcher/UpdateServer.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qs::update {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::ReadText;
using test::TempDir;
using test::WriteText;

// Runs Download against archives built on the spot, then Handover on a staged folder made by hand.
// The fixture keeps two folders: one the server hands out, and one that plays the installed game.
// Publish writes a zip into the first and derives the Info from its bytes, and Run passes that
// Info straight to Download, so no feed or signature takes part. What is unpacked belongs under
// the game's "update" folder, and after each failure the tests check both the error text and that
// the old files still hold their old content.
std::vector<ArchiveEntry> GameFiles() {
  return {{ArchiveEntry::File, "emberwell_player", "#!new player"},
          {ArchiveEntry::File, "x.txt", "new x"},
          {ArchiveEntry::Folder, "sub/", ""},
          {ArchiveEntry::File, "sub/y.txt", "new y"}};
}

class UpdateDownloadTest : public ::testing::Test {
 protected:
  TempDir web;
  TempDir game;
  std::unique_ptr<test::UpdateServer> server;
  // Download watches this flag while it works, and a progress callback may set it during the call.
  // Each test gets a fixture of its own, so a flag set in one doesn't reach the next.
  std::atomic<bool> cancel{false};
  std::vector<float> progress;

  void SetUp() override {
    server = std::make_unique<test::UpdateServer>(web.path());
    ASSERT_TRUE(server->Running()) << "python3 didn't start the test server";
    WriteText(game / "x.txt", "old x");
    WriteText(game / "emberwell_player", "#!old player");
  }

  // Puts the archive on the server and returns the feed values that describe it.
  Info Publish(const std::vector<ArchiveEntry>& entries, const std::string& name = "update.zip") {
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_TRUE(test::WriteZip(web / name, entries));
    const std::string bytes = ReadText(web / name);
    Info info;
    info.version = "2.0";
    info.url = name;
    // Size and digest come from the file as written, so the Info is right by construction; the
    // fault cases spoil a copy of it.
    info.sha512 = test::Sha512Base64(bytes);
    info.size = bytes.size();
    return info;
  }

  bool Run(const Info& info, fs::path& root, std::string& error, const std::string& feed = "") {
    return Download(feed.empty() ? server->Url() : feed, info, game.path(), game / "emberwell_player", root,
                    [this](float p) { progress.push_back(p); }, cancel, &error);
  }

  void ExpectGameUntouched() {
    EXPECT_EQ(ReadText(game / "x.txt"), "old x");
    EXPECT_EQ(ReadText(game / "emberwell_player"), "#!old player");
    // "sub" exists only in the new version, so its presence here would mean that staged files had
    // leaked into the game.
    EXPECT_FALSE(fs::exists(game / "sub"));
  }
};

TEST_F(UpdateDownloadTest, GoodDownloadIsStagedWithItsProgress) {
  const Info info = Publish(GameFiles());
  fs::path root;
  std::string error;
  ASSERT_TRUE(Run(info, root, error)) << error;
  EXPECT_EQ(root, game / "update" / "staged");
  EXPECT_EQ(ReadText(root / "sub" / "y.txt"), "new y");
  // The archive is deleted once it is unpacked; only the staged tree stays.
  EXPECT_FALSE(fs::exists(game / "update" / "update.zip"));
  struct stat exe {}, plain {};
  ASSERT_EQ(stat((root / "emberwell_player").c_str(), &exe), 0);
  ASSERT_EQ(stat((root / "x.txt").c_str(), &plain), 0);
  // The mask leaves just the permission bits. The player alone must be executable; x.txt from the
  // same archive must not be.
  EXPECT_EQ(exe.st_mode & 0777, 0755u);
  EXPECT_EQ(plain.st_mode & 0777, 0644u);
  // Fatal on purpose: with fewer than three reports, size() - 3 below would wrap round and index
  // far outside the vector.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_FLOAT_EQ(progress[progress.size() - 3], 0.9f);
  EXPECT_FLOAT_EQ(progress[progress.size() - 2], 0.95f);
  EXPECT_FLOAT_EQ(progress.back(), 1.0f);
  // Progress may repeat a value but never go back.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  ExpectGameUntouched();
  // What the apply will hold the staged tree to: each file's size and digest, as unpacked.
  std::string why;
  EXPECT_TRUE(CheckStagedFiles(game.path(), root, &why)) << why;
  // "new y" is 5 bytes long, so emptying the file gives "0 bytes of 5". The expected sizes were
  // recorded by the download, since CheckStagedFiles is handed nothing but the two folders.
  WriteText(root / "sub" / "y.txt", "");
  EXPECT_FALSE(CheckStagedFiles(game.path(), root, &why));
  EXPECT_EQ(why, "sub/y.txt holds 0 bytes of 5");
}

TEST_F(UpdateDownloadTest, OneTopFolderIsTheStagedRoot) {
  std::vector<ArchiveEntry> wrapped = {{ArchiveEntry::Folder, "game-2.0/", ""}};
  // Each entry moves below game-2.0/, so the staged folder holds that one folder and nothing else,
  // the condition for it to become the root.
  for (ArchiveEntry e : GameFiles()) wrapped.push_back({e.kind, "game-2.0/" + e.name, e.content});
  fs::path root;
  std::string error;
  ASSERT_TRUE(Run(Publish(wrapped), root, error)) << error;
  EXPECT_EQ(root, game / "update" / "staged" / "game-2.0");

  // One folder and one loose file: the staged folder is the root, and the player must lie there.
  wrapped.push_back({ArchiveEntry::File, "readme.txt", "r"});
  EXPECT_FALSE(Run(Publish(wrapped), root, error));
  EXPECT_EQ(error, "the update has no emberwell_player");
}

TEST_F(UpdateDownloadTest, EachFaultHasItsSentenceAndTheGameStaysAsItWas) {
  const Info good = Publish(GameFiles());
  const std::string goodBytes = ReadText(web / "update.zip");
  // Both files are served with the good archive's digest, so a body too long or too short has to
  // be caught by Download, not by the web server, which sends each one complete.
  WriteText(web / "longer.zip", goodBytes + "tail");
  WriteText(web / "shorter.zip", goodBytes.substr(0, goodBytes.size() - 10));

  // Each make runs inside the loop, just before its download. A null error stands for the 404
  // text, which holds the server's address and can't be a constant. Two cases need a second look:
  // the symlink points at the game folder, so writing link/x.txt through it would overwrite the
  // game's x.txt; and "game.json" and "./game.json" are two names for one path, so the second
  // would replace the first.
  struct Case {
    const char* what;
    std::function<Info()> make;
    const char* error;
  } cases[] = {
      {"wrong digest", [&] { Info i = good; i.sha512 = test::Sha512Base64("other"); return i; },
       "the download is damaged (its checksum doesn't match)"},
      {"longer body", [&] { Info i = good; i.url = "longer.zip"; return i; },
       "the download is damaged (its checksum doesn't match)"},
      {"longer body, no size", [&] { Info i = good; i.url = "longer.zip"; i.size = 0; return i; },
       "the download is damaged (its checksum doesn't match)"},
      {"shorter body", [&] { Info i = good; i.url = "shorter.zip"; return i; },
       "the download is damaged (its checksum doesn't match)"},
      {"body broken off", [&] { Info i = good; i.url = "truncated/update.zip"; return i; }, "the download broke off"},
      {"missing archive", [&] { Info i = good; i.url = "gone.zip"; return i; }, nullptr},
      {"climbing entry",
       [&] { return Publish({{ArchiveEntry::File, "emberwell_player", "p"}, {ArchiveEntry::File, "../evil.txt", "e"}}, "a.zip"); },
       "couldn't unpack the update"},
      {"absolute entry",
       [&] { return Publish({{ArchiveEntry::File, "emberwell_player", "p"}, {ArchiveEntry::File, (game / "abs.txt").string(), "e"}}, "b.zip"); },
       "couldn't unpack the update"},
      {"symlink entry",
       [&] { return Publish({{ArchiveEntry::Symlink, "link", game.path().string()}, {ArchiveEntry::File, "link/x.txt", "e"}}, "c.zip"); },
       "couldn't unpack the update"},
      {"backslash entry",
       [&] { return Publish({{ArchiveEntry::File, "..\\evil.txt", "e"}}, "d.zip"); }, "couldn't unpack the update"},
      {"control character in a name",
       [&] { return Publish({{ArchiveEntry::File, "emberwell_player", "p"}, {ArchiveEntry::File, "a\x1b[2Jb.txt", "e"}}, "f.zip"); },
       "couldn't unpack the update"},
      {"an entry twice",
       [&] { return Publish({{ArchiveEntry::File, "emberwell_player", "p"}, {ArchiveEntry::File, "game.json", "{}"},
                             {ArchiveEntry::File, "./game.json", "{\"scene\": \"/etc/x\"}"}}, "g.zip"); },
       "couldn't unpack the update"},
      {"no staged player", [&] { return Publish({{ArchiveEntry::File, "x.txt", "new x"}}, "e.zip"); },
       "the update has no emberwell_player"},
  };
  for (const Case& c : cases) {
    const Info info = c.make();
    fs::path root;
    std::string error;
    test::LogCapture log;
    EXPECT_FALSE(Run(info, root, error)) << c.what;
    if (c.error) EXPECT_EQ(error, c.error) << c.what;
    else EXPECT_EQ(error, "the server answered 404 for " + server->Url(info.url)) << c.what;
    // The root is an output for success only; on failure it stays empty, so a caller has no path
    // to a half-made tree.
    EXPECT_TRUE(root.empty()) << c.what;
    // The null is swapped for an empty string first, because building a std::string from a null
    // pointer is undefined.
    if (std::string(c.error ? c.error : "") == "couldn't unpack the update") {
      EXPECT_TRUE(log.Contains("Update: the archive's entry")) << c.what;
      EXPECT_FALSE(fs::exists(game / "update")) << c.what << ": a refused archive leaves nothing behind";
    }
    ExpectGameUntouched();
    EXPECT_FALSE(fs::exists(game / "abs.txt")) << c.what;
    // "../evil.txt" lands in a different place depending on the folder it is resolved against:
    // beside the game folder if that is the game, in "update" if it is the staged folder. Both are
    // checked.
    EXPECT_FALSE(fs::exists(game.path().parent_path() / "evil.txt")) << c.what;
    EXPECT_FALSE(fs::exists(game / "update" / "evil.txt")) << c.what;
  }
}

TEST_F(UpdateDownloadTest, AFullDiskLeavesNoHalfUnpackedUpdateAndSaysSo) {
  // The game folder on a 2 MB file system; the archive fits, what it unpacks to does not.
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path small = game / "small";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "can't mount a tmpfs here: " << std::strerror(errno);
  // Unmounts however the test ends, a failed assertion included. As a local it is destroyed before
  // the fixture's folders, so the mount is gone before the game folder is cleaned up. MNT_DETACH
  // lets the unmount go through even if something still holds the folder open.
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  WriteText(small / "emberwell_player", "#!old player");
  std::vector<ArchiveEntry> files = GameFiles();
  // 3 MiB in one entry can't fit on a 2 MB file system, so unpacking fails in the middle of a
  // file, after the smaller ones were written.
  files.push_back({ArchiveEntry::File, "data/level.bin", std::string(3 * 1024 * 1024, 'z')});
  const Info info = Publish(files);
  struct statvfs before {};
  // Taken after the old player was written, so that the free blocks counted at the end differ only
  // by what Download left behind.
  statvfs(small.c_str(), &before);

  fs::path root;
  std::string error;
  test::LogCapture log;
  // Called directly and not through Run, because the game folder here is the small mount. A null
  // progress callback is accepted.
  EXPECT_FALSE(Download(server->Url(), info, small, small / "emberwell_player", root, nullptr, cancel, &error));
  EXPECT_EQ(error, "couldn't unpack the update (No space left on device)");
  EXPECT_TRUE(log.Contains("\"data/level.bin\" into " + (small / "update" / "staged").string() + ": No space left on device"));
  EXPECT_FALSE(fs::exists(small / "update")) << "the partial tree goes";
  struct statvfs after {};
  statvfs(small.c_str(), &after);
  EXPECT_EQ(after.f_bfree, before.f_bfree) << "the disk is as free as before";
  EXPECT_EQ(ReadText(small / "emberwell_player"), "#!old player");
}

TEST_F(UpdateDownloadTest, CancelStopsTheDownload) {
  // Big enough for several pieces; the flag is set after the first.
  std::vector<ArchiveEntry> files = GameFiles();
  std::string noise(600000, '\0');
  // Scrambles the index into bytes that hardly compress: index 1 gives 2654435761 >> 13 = 324027,
  // whose low byte is 187. Left as zeros, the 600000 bytes could shrink to an archive that arrives
  // in a single piece, with nothing left to cancel.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  files.push_back({ArchiveEntry::File, "noise.bin", noise});
  const Info info = Publish(files);
  fs::path root;
  std::string error;
  // The callback sets the very flag that Download was given, so the first progress report is what
  // stops it.
  const bool ok = Download(server->Url(), info, game.path(), game / "emberwell_player", root,
                           [this](float) { cancel = true; }, cancel, &error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "cancelled");
  ExpectGameUntouched();
}

TEST_F(UpdateDownloadTest, HandoverStartsTheStagedExecutable) {
  // The staged "executable" is a script that records its arguments.
  const fs::path root = game / "update" / "staged";
  // The script finds its folder from $0 and writes args.txt there, so the test knows where to look
  // whatever working directory the process was started in.
  WriteText(root / "emberwell_player", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args.txt\"\n");
  // Without the execute bits the script couldn't be started and Handover would fail.
  fs::permissions(root / "emberwell_player", fs::perms(0755));
  test::LogCapture log;
  std::string error;
  ASSERT_TRUE(Handover(root, game.path(), game / "emberwell_player", &error)) << error;
  EXPECT_TRUE(log.Contains("Update: " + root.string() + " will replace this version when it closes"));
  // Handover returns without waiting for the process it started, so the test polls for the file:
  // 100 rounds of 20 ms, about two seconds at most.
  for (int i = 0; i < 100 && ReadText(root / "args.txt").empty(); ++i) usleep(20000);
  // The order is fixed: the staged root, the game folder, the id of the process handing over,
  // which is this test, and the installed player's path.
  EXPECT_EQ(ReadText(root / "args.txt"), "--apply-update " + root.string() + " " + game.path().string() + " " +
                                             std::to_string(getpid()) + " " + (game / "emberwell_player").string() + "\n");
  // That folder doesn't exist, so there is no player to run; Handover must report a failed start
  // itself and not return true for a process that never ran.
  EXPECT_FALSE(Handover(game / "nowhere", game.path(), game / "emberwell_player", &error));
  EXPECT_EQ(error, "couldn't start the new version");
}

}  // namespace
}  // namespace qs::update

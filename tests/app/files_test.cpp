// The user data folder and the file helpers: names, the one-time move, JSON reads and atomic writes.
#include "app/core/Files.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qs {
namespace {
namespace fs = std::filesystem;

// Each byte is judged by itself. Letters, digits, spaces, hyphens and underscores stay, and
// another byte becomes one underscore, so the two-byte accented letter gives two. Slashes must go
// too, or a title such as "a/b" would name a folder inside a folder.
TEST(UserFolderName, UnsafeBytesBecomeUnderscores) {
  struct Case {
    std::string title, name;
  };
  const std::vector<Case> cases = {
      {"Emberwell", "Emberwell"},
      {"Ash Road-2_final", "Ash Road-2_final"},
      {"Tom's Game: Caf\xc3\xa9", "Tom_s Game_ Caf__"},  // the accented letter is two bytes
      {"?!.:", "____"},
      {"", "Game"},
      {"a/b\\c", "a_b_c"},
      {std::string(300, 'x'), std::string(200, 'x')},  // a file name holds 255 bytes at most
      {std::string(150, '\xc3'), std::string(150, '_')},
  };
  for (const auto& c : cases) EXPECT_EQ(UserFolderName(c.title), c.name) << c.title;
}

// The title is over 400 bytes, more than one file name may hold, so creating the folder works only
// because the name is cut to 200 bytes first. Writing and reading back a file shows that the
// folder is usable, not merely named.
TEST(UserFolderName, ALongTitleStillGetsAFolderToSaveIn) {
  test::TempDir over;
  setenv("QS_USER_DIR", over.path().c_str(), 1);
  const fs::path folder = UserFolder(std::string(400, 'T') + " - the long edition");
  EXPECT_TRUE(fs::is_directory(folder)) << folder;
  EXPECT_TRUE(WriteFileAtomic(folder / "settings.json", nlohmann::json{{"fov", 80}}));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(ReadFile(folder / "settings.json"), (nlohmann::json{{"fov", 80}}));
  // The variable belongs to the whole process, so it must go before the temporary folder does, or
  // later tests would be sent to a deleted place.
  unsetenv("QS_USER_DIR");
}

TEST(ReadOutsideFile, OnlyRegularFilesWithinTheLimitAreRead) {
  test::TempDir dir;
  test::WriteText(dir / "small.txt", "twelve bytes");
  test::WriteText(dir / "big.txt", std::string(3 * 1024 * 1024, 'b'));
  // This has to succeed: without the pipe its row would fail with "No such file or directory" and
  // say nothing about FIFOs.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  struct Case {
    fs::path path;
    // The limit is inclusive: "twelve bytes" is 12 bytes long and still passes with a limit of 12.
    std::uint64_t limit;
    bool read;
    // The expected reason, empty on success, and the expected content, empty on refusal.
    std::string why, bytes;
  } cases[] = {
      {dir / "small.txt", kMiB, true, "", "twelve bytes"},
      {dir / "small.txt", 12, true, "", "twelve bytes"},
      {dir / "big.txt", 2 * kMiB, false, "it is larger than 2 MB", ""},
      {dir / "pipe", kMiB, false, "it is a FIFO", ""},  // a blocking open would wait here for ever
      {"/dev/zero", kMiB, false, "it is a device", ""},
      {"/dev/null", kMiB, false, "it is a device", ""},
      {dir.path(), kMiB, false, "it is a folder", ""},
      {dir / "absent", kMiB, false, "No such file or directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The buffer starts out filled, so a refused read has to clear it and can't pass by leaving it
    // alone.
    std::string bytes = "left over", why;
    EXPECT_EQ(ReadOutsideFile(c.path, c.limit, bytes, &why), c.read);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(why, c.why);
    // The check without reading must come to the same verdict as the read, for the same path and
    // limit.
    EXPECT_EQ(CheckOutsideFile(c.path, c.limit, &why), c.read);
  }
}

TEST(WriteBytesAtomic, AFullDiskLeavesTheEarlierFileWholeAndSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  test::TempDir dir;
  // The small file system is mounted over the temporary folder itself, so the paths built below
  // land on it. It holds 64 KiB: the short report fits and the 200 KiB one runs out of space.
  if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "can't mount a tmpfs here: " << std::strerror(errno);
  const fs::path report = dir / "results.json";
  ASSERT_TRUE(WriteBytesAtomic(report, "{\"score\": 1}"));
  test::LogCapture log;
  EXPECT_FALSE(WriteBytesAtomic(report, std::string(200 * 1024, 'x')));
  EXPECT_TRUE(log.Contains("Could not write " + report.string() + ": No space left on device"));
  EXPECT_EQ(test::ReadText(report), "{\"score\": 1}") << "the earlier file stays whole";
  EXPECT_FALSE(fs::exists(dir / "results.json.tmp")) << "no torn copy is left to fill the disk";
  // The lazy unmount detaches the mount at once, even if something still holds it open. It comes
  // before the end of the test, where the temporary folder under it is removed.
  umount2(dir.path().c_str(), MNT_DETACH);
}

// Points the base folders at a temporary place for one test.
class UserFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", m_base.path().c_str(), 1);
    // The override wins over the base folder, and a test of this fixture may have left it set in
    // the process, so it is cleared before each test.
    unsetenv("QS_USER_DIR");
  }
  test::TempDir m_base;
};

// With the override the title's folder sits directly in the given place. There is no "Emberwell"
// level between them, as there is under the normal base.
TEST_F(UserFolderTest, UserDirOverrideTakesThePlaceOfTheBase) {
  test::TempDir over;
  setenv("QS_USER_DIR", over.path().c_str(), 1);
  fs::path folder = UserFolder("My Game");
  EXPECT_EQ(folder, over / "My Game");
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(UserFolderTest, EmptyUserDirCountsAsUnset) {
  setenv("QS_USER_DIR", "", 1);
  fs::path folder = UserFolder("My Game");
  EXPECT_EQ(folder, m_base / "Emberwell" / "My Game");
  EXPECT_TRUE(fs::is_directory(folder));
}

// The move happens inside UserFolder: the first call finds the old folder and no new one, and
// renames the place of the saves. The second call finds both and must not touch either, or the old
// save would overwrite the current one.
TEST_F(UserFolderTest, OldFolderIsMovedOnceAndOnlyWhenTheTargetIsMissing) {
  fs::path old = m_base / "Quillstone" / "My Game";
  test::WriteText(old / "save.json", "{\"a\": 1}");
  {
    // The inner scope ends this capture before the second one starts, so the check that nothing
    // was moved sees only the second call's messages.
    test::LogCapture log;
    fs::path folder = UserFolder("My Game");
    EXPECT_EQ(test::ReadText(folder / "save.json"), "{\"a\": 1}");
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(log.Count("Moved the saves from " + old.string() + " to " + folder.string()), 1);
  }
  // An old folder that shows up again is left alone: the target exists now.
  test::WriteText(old / "save.json", "{\"old\": true}");
  test::LogCapture log;
  fs::path folder = UserFolder("My Game");
  EXPECT_EQ(test::ReadText(folder / "save.json"), "{\"a\": 1}");
  EXPECT_TRUE(fs::exists(old / "save.json"));
  EXPECT_FALSE(log.Contains("Moved the saves"));
}

// Valid JSON of whatever kind comes back as it is, even an array or a bare number. A parse error
// and a missing file both give an empty object, so a caller that needs an object still has to
// check the type.
TEST(ReadFile, ParsesOrGivesAnEmptyObject) {
  test::TempDir dir;
  struct Case {
    const char* text;
    nlohmann::json expected;
  };
  const std::vector<Case> cases = {
      {"[1, 2]", nlohmann::json::array({1, 2})},
      {"{", nlohmann::json::object()},
      {"{\"a\": 1}", nlohmann::json{{"a", 1}}},
      {"{\"a\": 1} // note", nlohmann::json::object()},  // comments are not JSON
      {"7", nlohmann::json(7)},
  };
  for (const auto& c : cases) {
    test::WriteText(dir / "f.json", c.text);
    EXPECT_EQ(ReadFile(dir / "f.json"), c.expected) << c.text;
  }
  EXPECT_EQ(ReadFile(dir / "missing.json"), nlohmann::json::object());
}

TEST(WriteFileAtomic, WritesIndentedUtf8AndLeavesNoTemporary) {
  test::TempDir dir;
  nlohmann::json value = {{"name", "Caf\xc3\xa9"}, {"n", 1}};
  ASSERT_TRUE(WriteFileAtomic(dir / "settings.json", value));
  // The library's default object keeps its keys sorted, so "n" comes before "name" though it was
  // given second. The accented letter is written as its raw bytes, not as an escape, and no
  // newline ends the file.
  EXPECT_EQ(test::ReadText(dir / "settings.json"), "{\n  \"n\": 1,\n  \"name\": \"Caf\xc3\xa9\"\n}");
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  EXPECT_EQ(ReadFile(dir / "settings.json"), value);
}

TEST(WriteFileAtomic, MissingFolderIsReportedWithTheTargetPath) {
  test::TempDir dir;
  test::LogCapture log;
  fs::path target = dir / "nowhere" / "settings.json";
  EXPECT_FALSE(WriteFileAtomic(target, nlohmann::json::object()));
  // The message names the file the caller asked for, not the temporary one that could not be
  // opened. Level names are padded to five characters, hence the space in "warn ".
  EXPECT_TRUE(log.Has("warn ", "Could not write " + target.string()));
}

TEST(WriteFileAtomic, FailingWriteKeepsTheOldFile) {
  // The temporary file is a link to a device that is always full: every write fails.
  test::TempDir dir;
  fs::path target = dir / "save.json";
  test::WriteText(target, "{\"old\": 1}");
  // The link works because the temporary's name is fixed: the target's name plus ".tmp". Opening
  // it follows the link, so the open succeeds and the failure comes only with the writing.
  fs::create_symlink("/dev/full", dir / "save.json.tmp");
  test::LogCapture log;
  EXPECT_FALSE(WriteFileAtomic(target, nlohmann::json{{"new", std::string(100000, 'x')}}));
  EXPECT_EQ(test::ReadText(target), "{\"old\": 1}");
  EXPECT_TRUE(log.Contains("Could not write " + target.string()));
}

TEST(WriteFileAtomic, UnreplaceableTargetKeepsTheNewContentInTheTemporary) {
  // A folder in the target's place can't be replaced by a file: every rename fails.
  test::TempDir dir;
  fs::path target = dir / "save.json";
  fs::create_directories(target / "inside");
  test::LogCapture log;
  EXPECT_FALSE(WriteFileAtomic(target, nlohmann::json{{"new", 1}}));
  EXPECT_TRUE(log.Contains("Could not replace " + target.string() + ": "));
  // Here the content was written in full and only the rename failed, so the temporary is kept as
  // the one good copy. After a failed write on a full disk it is removed instead.
  EXPECT_EQ(ReadFile(dir / "save.json.tmp"), (nlohmann::json{{"new", 1}}));
}

TEST(DeleteOrEmptyFile, RemovesOrEmpties) {
  test::TempDir dir;
  test::WriteText(dir / "save.json", "{\"a\": 1}");
  EXPECT_TRUE(DeleteOrEmptyFile(dir / "save.json"));
  EXPECT_FALSE(fs::exists(dir / "save.json"));
  // A file that was never there counts as deleted: the result tells whether the content is gone,
  // not whether something was removed.
  EXPECT_TRUE(DeleteOrEmptyFile(dir / "never.json"));

  // A non-empty folder in the file's place can't be removed as a file, nor replaced: both fail.
  fs::create_directories(dir / "held.json" / "inside");
  test::LogCapture log;
  EXPECT_FALSE(DeleteOrEmptyFile(dir / "held.json"));
  EXPECT_TRUE(log.Contains("Could not delete " + (dir / "held.json").string()));
}

}  // namespace
}  // namespace qs

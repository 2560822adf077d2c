// The user data folder and the file helpers: names, the one-time move, JSON reads and atomic writes.
#include "app/core/Files.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace qs {
namespace {
namespace fs = std::filesystem;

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
  };
  for (const auto& c : cases) EXPECT_EQ(UserFolderName(c.title), c.name) << c.title;
}

// Points the base folders at a temporary place for one test.
class UserFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", m_base.path().c_str(), 1);
    unsetenv("QS_USER_DIR");
  }
  test::TempDir m_base;
};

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

TEST_F(UserFolderTest, OldFolderIsMovedOnceAndOnlyWhenTheTargetIsMissing) {
  fs::path old = m_base / "Quillstone" / "My Game";
  test::WriteText(old / "save.json", "{\"a\": 1}");
  {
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
  EXPECT_EQ(test::ReadText(dir / "settings.json"), "{\n  \"n\": 1,\n  \"name\": \"Caf\xc3\xa9\"\n}");
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  EXPECT_EQ(ReadFile(dir / "settings.json"), value);
}

TEST(WriteFileAtomic, MissingFolderIsReportedWithTheTargetPath) {
  test::TempDir dir;
  test::LogCapture log;
  fs::path target = dir / "nowhere" / "settings.json";
  EXPECT_FALSE(WriteFileAtomic(target, nlohmann::json::object()));
  EXPECT_TRUE(log.Has("warn ", "Could not write " + target.string()));
}

TEST(WriteFileAtomic, FailingWriteKeepsTheOldFile) {
  // The temporary file is a link to a device that is always full: every write fails.
  test::TempDir dir;
  fs::path target = dir / "save.json";
  test::WriteText(target, "{\"old\": 1}");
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
  EXPECT_EQ(ReadFile(dir / "save.json.tmp"), (nlohmann::json{{"new", 1}}));
}

TEST(DeleteOrEmptyFile, RemovesOrEmpties) {
  test::TempDir dir;
  test::WriteText(dir / "save.json", "{\"a\": 1}");
  EXPECT_TRUE(DeleteOrEmptyFile(dir / "save.json"));
  EXPECT_FALSE(fs::exists(dir / "save.json"));
  EXPECT_TRUE(DeleteOrEmptyFile(dir / "never.json"));

  // A non-empty folder in the file's place can't be removed as a file, nor replaced: both fail.
  fs::create_directories(dir / "held.json" / "inside");
  test::LogCapture log;
  EXPECT_FALSE(DeleteOrEmptyFile(dir / "held.json"));
  EXPECT_TRUE(log.Contains("Could not delete " + (dir / "held.json").string()));
}

}  // namespace
}  // namespace qs

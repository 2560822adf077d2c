// The cooker: what it writes for levels with embedded images and image files, what it spares, how it
// fails; and the player's "--cook" and "--cook-astc" commands.
#include "scene/Cook.h"

#include <gtest/gtest.h>
#include <tiny_gltf.h>

#include <filesystem>
#include <regex>

#include "scene/TextureCache.h"
#include "scene/cook_levels.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::TempDir;

// Cooks small levels in temporary folders, then checks the cache files, the summary in the log and
// the error texts. The Cook and CookFixture tests call the cooker inside the test process, and
// some read the caches back through TextureCache; the CookCommand tests run the player as a
// program and judge it by exit code and standard error. Magic tells BC7 caches from ASTC ones by
// their first four bytes and gives an empty text for a missing file, so one comparison covers both
// existence and format. TextureCache's static flags are shared by the tests of a process, so a
// test that changes them sets them back.
std::string Magic(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  return bytes.size() < 4 ? "" : std::string(bytes.begin(), bytes.begin() + 4);
}

// The level, both counts and the format must match exactly, while sizes and time, which vary, are
// matched by shape alone. textures counts the entries of the level's own cache, shared the image
// caches written by this cook. The search finds the line anywhere in the text, so a whole log can
// be passed.
bool HasCookedLine(const std::string& text, const std::string& level, int textures, int shared,
                   const char* format) {
  const std::regex line("Cooked " + level + ": " + std::to_string(textures) + " textures \\(\\+" +
                        std::to_string(shared) + " shared ones\\), [0-9]+\\.[0-9] MB -> [0-9]+\\.[0-9] MB GPU memory \\(" +
                        format + "\\), [0-9]+ ms");
  return std::regex_search(text, line);
}

// forest.glb: image 0 embedded (base colour), image 1 the file bark.png (base colour of a second
// material and occlusion of the first), image 2 embedded bytes that are no image (emissive).
class CookFixture : public ::testing::Test {
 protected:
  // The level holds only the name of bark.png, so the file must lie beside it before a test cooks.
  void SetUp() override {
    m_level = (m_dir / "forest.glb").string();
    m_bark = (m_dir / "bark.png").string();
    test::WriteBytes(m_bark, test::EncodePng(test::NoisyPhotoImage(16, 16, 1)));
    WriteForest(test::SmoothImage(8, 4));
  }
  // Writes to the same path each time, so a second call with another picture acts as a re-export.
  // ASSERT_TRUE returns from this helper alone and doesn't stop the test that called it.
  void WriteForest(const test::Rgba8Image& embedded) {
    ASSERT_TRUE(test::WriteLevel(m_level, {{test::EncodePng(embedded), ""}, {{}, "bark.png"}, {{1, 2, 3, 4}, ""}},
                                 {{.baseColour = 0, .occlusion = 1, .emissive = 2}, {.baseColour = 1}}));
  }
  std::string LogText(const test::LogCapture& log) {
    std::string text;
    for (const auto& line : log.Lines()) text += line.text + "\n";
    return text;
  }
  TempDir m_dir;
  std::string m_level, m_bark;
};

TEST_F(CookFixture, WritesTheLevelCacheAndOneImageCachePerColourSpace) {
  test::LogCapture log;
  std::string error;
  ASSERT_TRUE(cook::CookLevel(m_level, &error)) << error;
  // The level's own two are images 0 and 2, the second counted although it can't be decoded. The
  // two shared ones are bark.png's, one for its use as base colour and one as occlusion.
  EXPECT_TRUE(HasCookedLine(LogText(log), m_level, 2, 2, "BC7")) << LogText(log);
  EXPECT_EQ(Magic(TextureCache::LevelCachePath(m_level, false)), "QSC1");
  // The second argument is true for colour slots such as base colour and false for data slots such
  // as occlusion; the last one asks for the ASTC name.
  EXPECT_EQ(Magic(TextureCache::ImageCachePath(m_bark, true, false)), "QSC1");
  EXPECT_EQ(Magic(TextureCache::ImageCachePath(m_bark, false, false)), "QSC1");
  // The cache is written under this name and then renamed, so a leftover would mean the last step
  // didn't happen.
  EXPECT_FALSE(fs::exists(TextureCache::LevelCachePath(m_level, false) + ".tmp"));

  // read back the way a level load does
  tinygltf::Model model;
  ASSERT_TRUE(test::ParseLevel(m_level, model));
  TextureCache::Table table;
  std::string why;
  EXPECT_TRUE(TextureCache::ReadLevel(m_level, &model, table, {}, &why)) << why;
  // Entries are keyed by image index and colour use. This one is an ASSERT because table.at below
  // would throw without the entry.
  ASSERT_TRUE(table.count({0, true}));
  EXPECT_TRUE(table.count({1, true}));
  EXPECT_TRUE(table.count({1, false}));
  EXPECT_FALSE(table.count({2, true})) << "undecodable bytes give an entry without levels";
  const TextureCache::Entry& embedded = table.at({0, true});
  // Stops the test on a wrong count, as the loop below indexes these levels.
  ASSERT_EQ(embedded.levels.size(), 4u);  // 8x4, 4x2, 2x1, 1x1
  // PNG is lossless, so encoding the source pixels directly must give the same blocks as the
  // cooker's way through the PNG.
  const std::vector<cook::Level> direct = cook::EncodeBC7(test::SmoothImage(8, 4).pixels, 8, 4);
  for (size_t i = 0; i < direct.size(); ++i)
    EXPECT_EQ(embedded.levels[i].data, direct[i].data) << "the cache holds the encoder's blocks of the PNG's pixels";
}

TEST_F(CookFixture, ImageCachesAreHandledOncePerRunAndCountedWhereWritten) {
  const std::string other = (m_dir / "cave.glb").string();
  // cave.glb lies in the same folder and names the same bark.png, so both levels share its image
  // caches.
  ASSERT_TRUE(test::WriteLevel(other, {{{}, "bark.png"}}, {{.baseColour = 0}}));
  test::LogCapture log;
  std::string error;
  ASSERT_TRUE(cook::CookLevel(m_level, &error));
  // Taken after the first cook; the comparison at the end shows that neither later cook rewrote
  // the file.
  const auto written = fs::last_write_time(TextureCache::ImageCachePath(m_bark, true, false));
  ASSERT_TRUE(cook::CookLevel(other, &error));
  ASSERT_TRUE(cook::CookLevel(m_level, &error));
  const std::string text = LogText(log);
  // The text holds the lines of all three cooks. Forest's two lines differ in the shared count, 2
  // and then 0, so each can be found on its own. The cave level embeds nothing and finds bark.png
  // already handled, hence 0 and 0.
  EXPECT_TRUE(HasCookedLine(text, m_level, 2, 2, "BC7")) << text;
  EXPECT_TRUE(HasCookedLine(text, other, 0, 0, "BC7")) << text;
  EXPECT_TRUE(HasCookedLine(text, m_level, 2, 0, "BC7")) << "the second time only the level cache";
  EXPECT_EQ(fs::last_write_time(TextureCache::ImageCachePath(m_bark, true, false)), written);
}

TEST_F(CookFixture, AReExportedLevelInvalidatesOnlyItsLevelCache) {
  std::string error;
  ASSERT_TRUE(cook::CookLevel(m_level, &error));
  // The embedded picture goes from 8 x 4 to 4 x 4, so the level file no longer matches the one its
  // cache was made from.
  WriteForest(test::SmoothImage(4, 4));
  tinygltf::Model model;
  ASSERT_TRUE(test::ParseLevel(m_level, model));
  test::LogCapture log;
  TextureCache::Table table;
  // The result is left unread: the log line and the table's content show what was dropped and what
  // was kept.
  TextureCache::ReadLevel(m_level, &model, table, {});
  EXPECT_TRUE(log.Has("info ", "Texture cache is out of date (level re-exported) - decoding textures instead"));
  EXPECT_FALSE(table.count({0, true}));
  EXPECT_TRUE(table.count({1, true})) << "bark.png did not change";
}

TEST_F(CookFixture, AstcWritesQsa1FilesWithTheirBlockSizes) {
  test::LogCapture log;
  std::string error;
  ASSERT_TRUE(cook::CookLevelAstc(m_level, &error)) << error;
  EXPECT_TRUE(HasCookedLine(LogText(log), m_level, 2, 2, "ASTC")) << LogText(log);
  EXPECT_EQ(Magic(TextureCache::LevelCachePath(m_level, true)), "QSA1");
  EXPECT_FALSE(fs::exists(TextureCache::LevelCachePath(m_level, false)));

  // ReadImage takes no format argument and goes by these static flags, so they must be switched
  // before the ASTC caches are read.
  TextureCache::useBC7 = false;
  TextureCache::astcSupported = true;
  TextureCache::Entry colour, data;
  std::string why;
  ASSERT_TRUE(TextureCache::ReadImage(m_bark, true, colour, &why)) << why;
  ASSERT_TRUE(TextureCache::ReadImage(m_bark, false, data, &why)) << why;
  EXPECT_EQ(colour.blockWidth, 6);
  EXPECT_EQ(data.blockWidth, 4);
  // An ASTC block takes 16 bytes whatever its footprint. 16 pixels need 3 blocks of 6, the last
  // one partly filled, which gives 144 bytes; the 4 x 4 data blocks give 256.
  EXPECT_EQ(colour.levels[0].data.size(), 3u * 3u * 16u);  // 16 x 16 in 6 x 6 blocks
  EXPECT_EQ(data.levels[0].data.size(), 4u * 4u * 16u);
  // Back to BC7, since the flags outlive this test.
  TextureCache::useBC7 = true;
  TextureCache::astcSupported = false;
}

TEST(Cook, ALevelWithoutTexturesGetsAHeaderOnlyCache) {
  TempDir dir;
  const std::string level = (dir / "empty.gltf").string();
  // Text glTF, where the other levels WriteLevel makes in these tests are binary.
  ASSERT_TRUE(test::WriteLevel(level, {}, {}, /*binary=*/false));
  test::LogCapture log;
  std::string error;
  ASSERT_TRUE(cook::CookLevel(level, &error)) << error;
  const std::vector<uint8_t> cache = ReadBytes(TextureCache::LevelCachePath(level, false));
  // With no entries the file ends after its 20-byte header. The ASSERT also keeps the index 16
  // below in range.
  ASSERT_EQ(cache.size(), 20u);
  EXPECT_EQ(cache[16], 0);
  std::string text;
  for (const auto& line : log.Lines()) text += line.text;
  EXPECT_TRUE(HasCookedLine(text, level, 0, 0, "BC7")) << text;
}

TEST(Cook, FailuresNameTheFileAndLeaveNoCacheBehind) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(cook::CookLevel((dir / "missing.glb").string(), &error));
  EXPECT_EQ(error, "could not read " + (dir / "missing.glb").string());
  // A file that exists but doesn't parse gives the same message as a missing one.
  test::WriteText(dir / "broken.gltf", "{ not json");
  EXPECT_FALSE(cook::CookLevel((dir / "broken.gltf").string(), &error));
  EXPECT_EQ(error, "could not read " + (dir / "broken.gltf").string());
  EXPECT_FALSE(fs::exists(dir / "broken.qscache"));

  // the level cache's name is taken by a folder: the rename fails, nothing half-written remains
  const std::string level = (dir / "blocked.glb").string();
  ASSERT_TRUE(test::WriteLevel(level, {{test::EncodePng(test::SmoothImage(4, 4)), ""}}, {{.baseColour = 0}}));
  // A folder can't be replaced by renaming a file onto it, so this blocks the write without
  // touching permissions.
  fs::create_directory(TextureCache::LevelCachePath(level, false));
  test::LogCapture log;
  EXPECT_FALSE(cook::CookLevel(level, &error));
  EXPECT_EQ(error, "could not write " + TextureCache::LevelCachePath(level, false));
  EXPECT_FALSE(fs::exists(TextureCache::LevelCachePath(level, false) + ".tmp"));
  // A failed level must not log the summary line of a finished one.
  EXPECT_FALSE(log.Contains("Cooked "));
}

TEST(Cook, AnUnwritableImageCacheFailsTheLevelButTheRestIsCooked) {
  TempDir dir;
  const std::string level = (dir / "l.glb").string();
  test::WriteBytes((dir / "a.png").string(), test::EncodePng(test::SmoothImage(4, 4)));
  ASSERT_TRUE(test::WriteLevel(level, {{{}, "a.png"}, {test::EncodePng(test::SmoothImage(4, 4)), ""}},
                               {{.baseColour = 0, .emissive = 1}}));
  // Blocks only the colour cache of a.png; the level cache, which holds the embedded second image,
  // can still be written.
  fs::create_directory(TextureCache::ImageCachePath((dir / "a.png").string(), true, false));
  std::string error;
  // The failure is remembered, not acted on at once: the result is false and names the image
  // cache, yet the level cache is complete enough to carry its magic.
  EXPECT_FALSE(cook::CookLevel(level, &error));
  EXPECT_EQ(error, "could not write " + TextureCache::ImageCachePath((dir / "a.png").string(), true, false));
  EXPECT_EQ(Magic(TextureCache::LevelCachePath(level, false)), "QSC1");
}

// ---- the player's commands ----

TEST(CookCommand, CooksBc7AndAstcAndLaterRunsSpareUpToDateImages) {
  TempDir dir;
  const std::string level = (dir / "level.glb").string();
  test::WriteBytes((dir / "stone.png").string(), test::EncodePng(test::NoisyPhotoImage(32, 32, 5)));
  ASSERT_TRUE(test::WriteLevel(level, {{test::EncodePng(test::AlphaImage(16, 16)), ""}, {{}, "stone.png"}},
                               {{.baseColour = 0, .normal = 1}}));

  test::PlayerRunOptions options;
  options.args = {"--cook", level};
  test::PlayerRun run = test::RunPlayer(options);
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  // The embedded picture is the level's one texture. stone.png is used only as a normal map, so it
  // gets just the linear cache.
  EXPECT_TRUE(HasCookedLine(run.standardError, level, 1, 1, "BC7")) << run.standardError;
  EXPECT_EQ(Magic((dir / "level.qscache").string()), "QSC1");
  EXPECT_EQ(Magic((dir / "stone.linear.qscache").string()), "QSC1");

  // Each run is a new process that remembers nothing of the last, so it has to tell from the files
  // on disk that stone.png needs no work.
  run = test::RunPlayer(options);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(HasCookedLine(run.standardError, level, 1, 0, "BC7")) << "stone.png is up to date";

  // ASTC caches have names of their own, so the BC7 ones from the runs above spare nothing and
  // stone.png is counted again.
  options.args = {"--cook-astc", level};
  run = test::RunPlayer(options);
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_TRUE(HasCookedLine(run.standardError, level, 1, 1, "ASTC")) << run.standardError;
  EXPECT_EQ(Magic((dir / "level.astc.qscache").string()), "QSA1");
  EXPECT_EQ(Magic((dir / "stone.linear.astc.qscache").string()), "QSA1");
}

TEST(CookCommand, AFailedLevelIsReportedAndTheRunEndsWithOne) {
  TempDir dir;
  const std::string good = (dir / "a.glb").string();
  ASSERT_TRUE(test::WriteLevel(good, {}, {}));
  test::PlayerRunOptions options;
  // What follows --cook is taken as a level path, even when it looks like an option, so --vr fails
  // as a file that can't be read.
  options.args = {"--cook", good, "--vr"};
  const test::PlayerRun run = test::RunPlayer(options);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.standardError.find("Cooking failed: could not read --vr"), std::string::npos) << run.standardError;
  // The level before the failing one is still cooked and reported; only the exit code tells that
  // something went wrong.
  EXPECT_TRUE(HasCookedLine(run.standardError, good, 0, 0, "BC7"));
}

}  // namespace
}  // namespace qs

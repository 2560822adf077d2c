// Texture cache files: the change stamp, the names, and what the readers accept and refuse.
#include "scene/TextureCache.h"

#include <gtest/gtest.h>
#include <tiny_gltf.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include <sys/stat.h>

#include "scene/ChangeStamp.h"
#include "scene/cook_levels.h"
#include "support/Corpus.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

// Builds cache files in memory, writes them beside their source and checks what the readers make
// of them. Chain makes the mip levels, AppendHeader and AppendEntry serialise them, and tests then
// damage the bytes before ReadImage or ReadLevel sees them. A cache carries the stamp of its
// source, so the source must be on disk before the stamp is taken, and changing it afterwards
// makes the cache stale. The format flags and the largest texture side are static members shared
// by all tests, so tests that change them put the defaults back at their end.
const char* kOutOfDate = "Texture cache is out of date (level re-exported) - decoding textures instead";

// A mip chain of w x h with bytes that differ per level, for a format's block size.
std::vector<cook::Level> Chain(int w, int h, int bw = 4, int bh = 4) {
  // Level i is filled with the byte i + 1, so a reader that mixes levels up is noticed. Sizes
  // halve rounding down but stop at 1: 5 x 3 gives 5 x 3, 2 x 1 and 1 x 1, which take 32, 16 and
  // 16 bytes in 4 x 4 blocks.
  std::vector<cook::Level> levels;
  for (uint8_t fill = 1;; ++fill) {
    cook::Level level{w, h, std::vector<uint8_t>(TextureCache::LevelByteCount(w, h, bw, bh), fill)};
    levels.push_back(level);
    if (w == 1 && h == 1) break;
    w = std::max(w / 2, 1);
    h = std::max(h / 2, 1);
  }
  return levels;
}

// A file with exactly one entry, whose image index is -1 because an image file's cache belongs to
// no level. BC7 passes block 0, and ASTC passes the side of its square block.
std::vector<uint8_t> ImageCacheBytes(uint64_t stamp, bool srgb, const std::vector<cook::Level>& levels,
                                     bool astc = false, int block = 0) {
  std::vector<uint8_t> file;
  TextureCache::AppendHeader(file, astc, stamp, 1);
  TextureCache::AppendEntry(file, astc, -1, srgb, block, block, levels);
  return file;
}

// Writes little-endian, the byte order of the cache files. The caller must make sure that at + 4
// stays within the vector.
void PutU32At(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(ChangeStamp, IsFnv1aFromTheEnginesOwnStartValue) {
  EXPECT_EQ(ChangeStamp("abc"), 0xe16801510db89efdull);
  EXPECT_EQ(ChangeStamp(""), 0x14650fb0739d0383ull);
  // Compiles only while ChangeStamp can run at compile time.
  static_assert(ChangeStamp("abc") == 0xe16801510db89efdull);
}

TEST(TextureCacheStamp, HashesWholeFilesAcrossReadPiecesAndMissingFilesGiveTheStartValue) {
  TempDir dir;
  std::vector<uint8_t> bytes(200000);
  // The i >> 9 term shifts the pattern every 512 bytes. Without it the bytes would repeat every
  // 256, and a reader that repeated or swapped pieces of the file could go unnoticed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  WriteBytes((dir / "big.bin").string(), bytes);
  EXPECT_EQ(TextureCache::SourceStamp((dir / "big.bin").string()), ChangeStamp(bytes.data(), bytes.size()));
  // A missing file is no error for the stamp: no bytes are hashed, so the start value comes back.
  EXPECT_EQ(TextureCache::SourceStamp((dir / "none.bin").string()), kChangeStampStart);
  EXPECT_EQ(TextureCache::SourceStampCached((dir / "none.bin").string()), kChangeStampStart);
}

TEST(TextureCacheStamp, RemembersAFileRewrittenWithTheSameSizeAndTimeButNotOneThatChanged) {
  TempDir dir;
  const std::string path = (dir / "bark.png").string();
  WriteBytes(path, {1, 2, 3, 4});
  const auto time = fs::last_write_time(path);
  const uint64_t first = TextureCache::SourceStampCached(path);
  EXPECT_EQ(first, ChangeStamp("\x01\x02\x03\x04"));

  WriteBytes(path, {9, 9, 9, 9});
  // Puts the old time back, so that size and time match the remembered file although the contents
  // differ. The cached stamp never looks at the contents in that case.
  fs::last_write_time(path, time);
  EXPECT_EQ(TextureCache::SourceStampCached(path), first) << "same size and time: remembered";

  WriteBytes(path, {9, 9, 9, 9, 9});
  // The time is put back again, which leaves the size, 5 bytes instead of 4, as the only sign of a
  // change.
  fs::last_write_time(path, time);
  EXPECT_EQ(TextureCache::SourceStampCached(path), ChangeStamp("\x09\x09\x09\x09\x09")) << "size changed";
}

TEST(TextureCacheNames, LevelAndImageCachesSitBesideTheirFiles) {
  struct Case {
    std::string got, expected;
  } cases[] = {
      {TextureCache::LevelCachePath("levels/forest.glb", false), "levels/forest.qscache"},
      {TextureCache::LevelCachePath("levels/forest.glb", true), "levels/forest.astc.qscache"},
      {TextureCache::LevelCachePath("forest", false), "forest.qscache"},
      {TextureCache::ImageCachePath("t/bark.png", true, false), "t/bark.srgb.qscache"},
      {TextureCache::ImageCachePath("t/bark.png", false, false), "t/bark.linear.qscache"},
      {TextureCache::ImageCachePath("t/bark.png", true, true), "t/bark.srgb.astc.qscache"},
      {TextureCache::ImageCachePath("t/bark.png", false, true), "t/bark.linear.astc.qscache"},
      {TextureCache::PercentDecode("my%20bark%2Fx.png"), "my bark/x.png"},
      {TextureCache::PercentDecode("100%.png%4"), "100%.png%4"},
      {TextureCache::PercentDecode("a%zz"), "a%zz"},
  };
  // A level name without an extension just gets the suffix added. Percent signs not followed by
  // two hex digits stay as they are, so the "%.p" and the cut-off "%4" in "100%.png%4" survive.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(TextureCacheNames, ImageFilesAreDecodedJoinedAndNormalisedButEmbeddedImagesHaveNone) {
  tinygltf::Image file, embedded, dataUri, none;
  file.uri = "../textures/my%20bark.png";
  embedded.bufferView = 0;
  dataUri.uri = "data:image/webp;base64,AAAA";
  // The URI is decoded, joined to the level's folder and its ".." folded away, so one image
  // reached from different folders gets one path and one cache.
  EXPECT_EQ(TextureCache::ImageFilePath(file, "game/levels"), "game/textures/my bark.png");
  EXPECT_EQ(TextureCache::ImageFilePath(embedded, "game/levels"), "");
  EXPECT_EQ(TextureCache::ImageFilePath(dataUri, "game/levels"), "");
  EXPECT_EQ(TextureCache::ImageFilePath(none, "game/levels"), "");
}

// A key pairs an image with a colour space. Base colour and emissive are read as sRGB, while
// metallic-roughness, normal and occlusion are plain data.
TEST(TextureCacheCollect, TakesTheFiveCoreSlotsWithTheirColourSpaceOnce) {
  tinygltf::Model model;
  model.images.resize(4);
  for (int i = 0; i < 4; ++i) {
    tinygltf::Texture t;
    t.source = i;
    model.textures.push_back(t);
  }
  tinygltf::Texture broken;
  // This texture has index 4 and points at image 9 of a model with 4 images, so the collector must
  // check the image index as well as the texture index.
  broken.source = 9;
  model.textures.push_back(broken);
  tinygltf::Material a, b;
  a.pbrMetallicRoughness.baseColorTexture.index = 0;
  a.pbrMetallicRoughness.metallicRoughnessTexture.index = 1;
  a.normalTexture.index = 2;
  a.occlusionTexture.index = 0;  // the same image as data: a second key
  b.pbrMetallicRoughness.baseColorTexture.index = 0;  // duplicate
  b.emissiveTexture.index = 3;
  b.normalTexture.index = 4;   // texture with an image outside the file
  b.occlusionTexture.index = 7;  // no such texture
  model.materials = {a, b};
  const std::set<TextureCache::Key> expected = {{0, false}, {0, true}, {1, false}, {2, false}, {3, true}};
  EXPECT_EQ(TextureCache::CollectTextures(model), expected);
}

// An image file with a valid BC7 image cache beside it, for the refusal cases to damage.
class ImageCacheFixture : public ::testing::Test {
 protected:
  // The image needs no valid PNG contents, since the reader only hashes the file. It has to be
  // written before its stamp is taken for the good cache.
  void SetUp() override {
    m_image = (m_dir / "bark.png").string();
    WriteBytes(m_image, {'p', 'n', 'g'});
    m_cache = TextureCache::ImageCachePath(m_image, true, false);
    m_good = ImageCacheBytes(TextureCache::SourceStamp(m_image), true, Chain(5, 3));
  }
  // Writes the bytes as the BC7 sRGB cache and reads them back. The entry starts with three stale
  // levels, which proves that a refusal clears it and doesn't merely leave it untouched.
  bool Read(const std::vector<uint8_t>& bytes, std::string& why, bool srgb = true) {
    WriteBytes(m_cache, bytes);
    TextureCache::Entry entry;
    entry.levels.resize(3);  // the reader must empty it
    const bool ok = TextureCache::ReadImage(m_image, srgb, entry, &why);
    if (!ok) EXPECT_TRUE(entry.levels.empty());
    return ok;
  }
  TempDir m_dir;
  std::string m_image, m_cache;
  std::vector<uint8_t> m_good;
};

TEST_F(ImageCacheFixture, AValidCacheGivesItsWholeMipChain) {
  std::string why;
  WriteBytes(m_cache, m_good);
  TextureCache::Entry entry;
  ASSERT_TRUE(TextureCache::ReadImage(m_image, true, entry, &why)) << why;
  ASSERT_EQ(entry.levels.size(), 3u);
  EXPECT_EQ(entry.levels[0].width, 5);
  EXPECT_EQ(entry.levels[0].height, 3);
  EXPECT_EQ(entry.levels[0].data.size(), 32u);  // 2 x 1 blocks
  EXPECT_EQ(entry.levels[1].width, 2);
  EXPECT_EQ(entry.levels[2].width, 1);
  // The third level was filled with 3, and even a single pixel takes a full 16-byte block.
  EXPECT_EQ(entry.levels[2].data, std::vector<uint8_t>(16, 3));
  // Zero marks BC7, whose 4 x 4 block is implied rather than stored.
  EXPECT_EQ(entry.blockWidth, 0);
}

TEST_F(ImageCacheFixture, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
  // The good file has 129 bytes: 20 of header, 9 of entry, then 12 and the blocks for each of
  // three levels. Sizes 0 to 128 cut it inside every field, and the full size is left out because
  // it is valid.
  for (size_t size = 0; size < m_good.size(); ++size) {
    std::string why;
    EXPECT_FALSE(Read(std::vector<uint8_t>(m_good.begin(), m_good.begin() + size), why)) << size;
  }
}

TEST_F(ImageCacheFixture, InconsistentFilesAreRefusedForTheirReason) {
  // Offsets: header 20; entry: index 20, sRGB 24, level count 25; level 0 at 29 (w, h, n).
  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>&);
    const char* why;
  } cases[] = {
      {"ASTC magic under the BC7 name", [](std::vector<uint8_t>& b) { b[2] = 'A'; }, "the magic is not QSC1"},
      {"version 2", [](std::vector<uint8_t>& b) { b[4] = 2; }, "the version is not 1"},
      {"older image", [](std::vector<uint8_t>& b) { b[8] ^= 1; }, "the source stamp differs"},
      {"two entries", [](std::vector<uint8_t>& b) { b[16] = 2; }, "an image cache holds other than one entry"},
      {"sRGB byte 2", [](std::vector<uint8_t>& b) { b[24] = 2; }, "the sRGB byte is neither 0 nor 1"},
      {"level count 4 for a 3-level chain", [](std::vector<uint8_t>& b) { PutU32At(b, 25, 4); },
       "the level count doesn't match a mip chain down to 1 x 1"},
      {"level count -1", [](std::vector<uint8_t>& b) { PutU32At(b, 25, 0xFFFFFFFF); },
       "the level count is impossible"},
      {"first level 0 wide", [](std::vector<uint8_t>& b) { PutU32At(b, 29, 0); }, "the first level has no pixels"},
      {"byte count claims 4 GB", [](std::vector<uint8_t>& b) { PutU32At(b, 37, 0xFFFFFFF0); },
       "a level's byte count doesn't match its block count"},
      {"byte count one block short", [](std::vector<uint8_t>& b) { PutU32At(b, 37, 16); },
       "a level's byte count doesn't match its block count"},
      {"second level 3 wide", [](std::vector<uint8_t>& b) { PutU32At(b, 29 + 12 + 32, 3); },
       "a level is not half the size of the one before"},
  };
  // Each case damages a fresh copy of the good file in one place, so the reason given must come
  // from that damage. The exact text is compared because several checks could refuse the same
  // file.
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = m_good;
    c.damage(bytes);
    std::string why;
    EXPECT_FALSE(Read(bytes, why)) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
}

// A BC7 image cache whose entry claims a w x h chain of the given length, every level 0 bytes:
// a lying header, a few hundred bytes on disk.
std::vector<uint8_t> LyingCache(uint64_t stamp, int32_t w, int32_t h, int32_t levels) {
  // The level sizes and the level count agree with each other, so the reader gets past the mip
  // chain checks and has to catch the lie by side length or byte count.
  std::vector<uint8_t> b;
  TextureCache::AppendHeader(b, false, stamp, 1);
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // All bits set is -1 as a signed 32-bit index, the value an image cache must carry.
  put(0xFFFFFFFF);  // image index -1
  b.push_back(1);   // sRGB
  put(static_cast<uint32_t>(levels));
  for (int32_t i = 0; i < levels; ++i) {
    put(static_cast<uint32_t>(w));
    put(static_cast<uint32_t>(h));
    // Zero is what a 32-bit count would wrap to for 65536 square: 16384 * 16384 blocks of 16 bytes
    // are exactly 2^32.
    put(0);
    w = std::max(w / 2, 1);
    h = std::max(h / 2, 1);
  }
  return b;
}

// Sides round up to whole blocks of 16 bytes: 5 x 3 takes 2 x 1 blocks, so 32 bytes. A total
// beyond 64 bits gives UINT64_MAX instead of wrapping to a small number, and a side of zero or
// above 2^31 - 1 gives 0.
TEST(TextureCacheSizes, ByteCountsHold64BitsAndSaturate) {
  struct Case {
    int64_t w, h;
    int bw, bh;
    uint64_t bytes;
  } cases[] = {
      {5, 3, 4, 4, 32},
      {65536, 65536, 4, 4, 1ull << 32},  // the first size whose count no longer fits 32 bits
      {2147483647, 2147483647, 4, 4, 536870912ull * 536870912ull * 16},
      {2147483647, 2147483647, 12, 12, 178956971ull * 178956971ull * 16},
      {2147483647, 2147483647, 1, 1, UINT64_MAX},
      {2147483648, 1, 4, 4, 0},
      {0, 5, 4, 4, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TextureCache::LevelByteCount(c.w, c.h, c.bw, c.bh), c.bytes) << c.w << " x " << c.h << " / " << c.bw;
}

TEST_F(ImageCacheFixture, AHeaderClaimingMoreThanADeviceHoldsIsRefusedAsDamaged) {
  const uint64_t stamp = TextureCache::SourceStamp(m_image);
  struct Case {
    const char* name;
    int32_t w, h, levels, maxSide;
    const char* why;
  } cases[] = {
      {"2^31 - 1 square, 31 levels of 0 bytes", 2147483647, 2147483647, 31, 2147483647,
       "a level's byte count doesn't match its block count"},
      {"65536 square, whose 4 GB wrapped to 0", 65536, 65536, 17, 2147483647,
       "a level's byte count doesn't match its block count"},
      {"2^31 - 1 square on a device of 16384", 2147483647, 2147483647, 31, 16384,
       "the first level is larger than any texture the device takes (16384 pixels a side)"},
      {"16385 x 1 on a device of 16384", 16385, 1, 15, 16384,
       "the first level is larger than any texture the device takes (16384 pixels a side)"},
  };
  for (const Case& c : cases) {
    // With the limit at 2^31 - 1 the side check lets everything through and the byte count has to
    // refuse. At 16384 the side check answers first, although the byte counts are wrong there too.
    TextureCache::maxTextureSide = c.maxSide;
    std::string why;
    EXPECT_FALSE(Read(LyingCache(stamp, c.w, c.h, c.levels), why)) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
  TextureCache::maxTextureSide = 16384;
}

TEST_F(ImageCacheFixture, ACacheThatIsNoRegularFileIsRefusedWithoutBlocking) {
  // Opening a FIFO to read normally waits for a writer, and there is none here, so the reader must
  // find out the file type without such a wait.
  ASSERT_EQ(mkfifo(m_cache.c_str(), 0644), 0);
  TextureCache::Entry entry;
  std::string why;
  test::LogCapture log;
  EXPECT_FALSE(TextureCache::ReadImage(m_image, true, entry, &why));  // a blocking open would hang here
  EXPECT_EQ(why, "it is a FIFO");
  EXPECT_TRUE(log.Has("warn ", "Texture cache " + m_cache + " is refused: it is a FIFO"));
  // The FIFO has to go before a folder can take the same path.
  fs::remove(m_cache);
  fs::create_directories(m_cache);
  EXPECT_FALSE(TextureCache::ReadImage(m_image, true, entry, &why));
  EXPECT_EQ(why, "it is a folder");
}

TEST_F(ImageCacheFixture, OtherColourSpaceEmptyEntryAndNoFormatAreRefused) {
  std::string why;
  // The linear entry is written under the sRGB name, so only the colour space byte inside the file
  // can give it away.
  EXPECT_FALSE(Read(ImageCacheBytes(TextureCache::SourceStamp(m_image), false, Chain(5, 3)), why));
  EXPECT_EQ(why, "the cache was made for the other colour space");
  // An image cache without levels is refused, unlike a level cache, where such an entry is passed
  // over.
  EXPECT_FALSE(Read(ImageCacheBytes(TextureCache::SourceStamp(m_image), true, {}), why));
  EXPECT_EQ(why, "the entry has no levels");

  WriteBytes(m_cache, m_good);
  TextureCache::Entry entry;
  // The format flags decide which file name is looked for. With both off there is none to try, and
  // with ASTC on the valid BC7 file beside the image must not be picked up.
  TextureCache::useBC7 = false;
  EXPECT_FALSE(TextureCache::ReadImage(m_image, true, entry, &why)) << "no format in use";
  TextureCache::astcSupported = true;
  EXPECT_FALSE(TextureCache::ReadImage(m_image, true, entry, &why)) << "ASTC in use looks for the ASTC name";
  EXPECT_EQ(why, "there is no cache file " + TextureCache::ImageCachePath(m_image, true, true));
  TextureCache::useBC7 = true;
  TextureCache::astcSupported = false;
}

TEST_F(ImageCacheFixture, AstcCachesCarryAndCheckTheirBlockSize) {
  TextureCache::useBC7 = false;
  TextureCache::astcSupported = true;
  const std::string astcCache = TextureCache::ImageCachePath(m_image, true, true);
  const uint64_t stamp = TextureCache::SourceStamp(m_image);
  // In 6 x 6 blocks a 13 x 13 level takes 3 x 3 blocks, 144 bytes. The block size is passed twice,
  // once to size the chain and once to be stored in the entry.
  WriteBytes(astcCache, ImageCacheBytes(stamp, true, Chain(13, 13, 6, 6), true, 6));
  TextureCache::Entry entry;
  std::string why;
  ASSERT_TRUE(TextureCache::ReadImage(m_image, true, entry, &why)) << why;
  EXPECT_EQ(entry.blockWidth, 6);
  EXPECT_EQ(entry.blockHeight, 6);
  EXPECT_EQ(entry.levels[0].data.size(), 144u);  // 3 x 3 blocks of 6 x 6

  // 4 x 4 blocks would need 256 bytes for 13 x 13: the sizes must agree with the block size
  std::vector<uint8_t> mismatched = ImageCacheBytes(stamp, true, Chain(13, 13, 6, 6), true, 6);
  // An ASTC entry stores its block width and height at bytes 25 and 26, right after the sRGB byte.
  // BC7 has its level count there.
  mismatched[25] = mismatched[26] = 4;
  WriteBytes(astcCache, mismatched);
  EXPECT_FALSE(TextureCache::ReadImage(m_image, true, entry, &why));
  EXPECT_EQ(why, "a level's byte count doesn't match its block count");
  // Seven is no ASTC block side, and the reader says so before it compares any byte counts.
  mismatched[25] = mismatched[26] = 7;
  WriteBytes(astcCache, mismatched);
  EXPECT_FALSE(TextureCache::ReadImage(m_image, true, entry, &why));
  EXPECT_EQ(why, "the ASTC block size is not a square ASTC block");
  TextureCache::useBC7 = true;
  TextureCache::astcSupported = false;
}

// A level with one embedded image (0) and one image file (1), parsed as the importer would.
class LevelCacheFixture : public ::testing::Test {
 protected:
  // Writes the level, the image file and that image's linear cache, and fills in the model by
  // hand. The level's own cache is left to each test. Base colour makes image 0 an sRGB key, and
  // occlusion makes image 1 a linear one.
  void SetUp() override {
    m_level = (m_dir / "forest.glb").string();
    m_imageFile = (m_dir / "bark.png").string();
    const test::Rgba8Image pixels = test::SmoothImage(8, 8);
    WriteBytes(m_imageFile, test::EncodePng(pixels));
    ASSERT_TRUE(test::WriteLevel(m_level, {{test::EncodePng(pixels), ""}, {{}, "bark.png"}},
                                 {{.baseColour = 0, .occlusion = 1}}));
    m_model.images.resize(2);
    m_model.images[0].bufferView = 0;
    m_model.images[1].uri = "bark.png";
    tinygltf::Texture t0, t1;
    t0.source = 0;
    t1.source = 1;
    m_model.textures = {t0, t1};
    tinygltf::Material m;
    m.pbrMetallicRoughness.baseColorTexture.index = 0;
    m.occlusionTexture.index = 1;
    m_model.materials = {m};
    WriteBytes(TextureCache::ImageCachePath(m_imageFile, false, false),
               ImageCacheBytes(TextureCache::SourceStamp(m_imageFile), false, Chain(8, 8)));
  }
  // The count is passed apart from the entries, so a test can pair it with a cut file. The stamp
  // is that of the level as it is now, so a later change to the level makes this cache out of
  // date.
  void WriteLevelCache(const std::vector<uint8_t>& entries, uint32_t count) {
    std::vector<uint8_t> file;
    TextureCache::AppendHeader(file, false, TextureCache::SourceStamp(m_level), count);
    file.insert(file.end(), entries.begin(), entries.end());
    WriteBytes(TextureCache::LevelCachePath(m_level, false), file);
  }
  TempDir m_dir;
  std::string m_level, m_imageFile;
  tinygltf::Model m_model;
};

TEST_F(LevelCacheFixture, ReadsImageCachesThenTheLevelCache) {
  std::vector<uint8_t> entries;
  TextureCache::AppendEntry(entries, false, 0, true, 0, 0, Chain(8, 8));
  WriteLevelCache(entries, 1);
  TextureCache::Table table;
  std::string why;
  EXPECT_TRUE(TextureCache::ReadLevel(m_level, &m_model, table, {}, &why)) << why;
  ASSERT_EQ(table.size(), 2u);
  // Four levels each: 8, 4, 2 and 1 pixels a side. Key 0 comes from the level cache, key 1 from
  // the cache beside the image file.
  EXPECT_EQ(table.at({0, true}).levels.size(), 4u);
  EXPECT_EQ(table.at({1, false}).levels.size(), 4u);

  // an image the caller holds already is not read from its cache
  std::vector<std::pair<std::string, bool>> asked;
  auto loaded = [&](const std::string& path, bool srgb) {
    asked.emplace_back(path, srgb);
    return true;
  };
  EXPECT_TRUE(TextureCache::ReadLevel(m_level, &m_model, table, loaded));
  // The table held two keys before this call, so one key shows that the reader empties it first.
  // The remaining one is the embedded image.
  EXPECT_EQ(table.size(), 1u);
  // The caller is asked only about the image with a file of its own, by its joined path and colour
  // space. The embedded image has no path to ask about.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{m_imageFile, false}}));
}

TEST_F(LevelCacheFixture, AReExportedLevelIsOutOfDateWhileUnchangedImageCachesStay) {
  std::vector<uint8_t> entries;
  TextureCache::AppendEntry(entries, false, 0, true, 0, 0, Chain(8, 8));
  WriteLevelCache(entries, 1);
  std::vector<uint8_t> level = ReadBytes(m_level);
  // One more byte is enough to change the stamp, and it is added after the cache was written.
  level.push_back(' ');
  WriteBytes(m_level, level);

  test::LogCapture log;
  TextureCache::Table table;
  // Still true, because the image file's cache has its own stamp and delivered an entry.
  EXPECT_TRUE(TextureCache::ReadLevel(m_level, &m_model, table, {}));
  EXPECT_TRUE(log.Has("info ", kOutOfDate));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.count({1, false}));
}

TEST_F(LevelCacheFixture, ACacheOfTheOtherFormatIsOutOfDate) {
  std::vector<uint8_t> file;
  TextureCache::AppendHeader(file, true, TextureCache::SourceStamp(m_level), 0);
  WriteBytes(TextureCache::LevelCachePath(m_level, false), file);
  test::LogCapture log;
  TextureCache::Table table;
  // With a null model the reader can't tell which images the level uses, so the valid cache that
  // SetUp wrote for the image file is not read and the table stays empty.
  TextureCache::ReadLevel(m_level, nullptr, table, {});
  EXPECT_EQ(log.Count(kOutOfDate), 1);
  EXPECT_TRUE(table.empty());
}

TEST_F(LevelCacheFixture, EmptyEntriesArePassedOverAndATruncatedEntryKeepsThoseBefore) {
  std::vector<uint8_t> entries;
  TextureCache::AppendEntry(entries, false, 0, true, 0, 0, {});          // could not be cooked
  TextureCache::AppendEntry(entries, false, 0, false, 0, 0, Chain(4, 4));  // kept
  TextureCache::AppendEntry(entries, false, 7, true, 0, 0, Chain(4, 4));   // names no image of the level
  const size_t complete = entries.size();
  TextureCache::AppendEntry(entries, false, 1, true, 0, 0, Chain(8, 8));
  // Thirty bytes cover the entry's 9, the first level's 12 and then 9 of its 64 bytes of blocks,
  // so the cut falls inside the blocks.
  entries.resize(complete + 30);  // cut inside the fourth
  WriteLevelCache(entries, 4);

  test::LogCapture log;
  TextureCache::Table table;
  std::string why;
  // True although the last entry is broken, since earlier ones were kept. The reason still reports
  // it, counting entries from 0.
  EXPECT_TRUE(TextureCache::ReadLevel(m_level, &m_model, table, {}, &why));
  EXPECT_EQ(why, "entry 3: a level's blocks are cut short");
  EXPECT_FALSE(table.count({0, true})) << "zero levels leave the key out";
  EXPECT_TRUE(table.count({0, false}));
  EXPECT_FALSE(table.count({7, true}));
  EXPECT_FALSE(table.count({1, true}));
  EXPECT_FALSE(log.Contains("out of date"));
}

TEST_F(LevelCacheFixture, ACountOfZeroIsTrueAndAMissingCacheIsSilent) {
  // With the image cache left in place the reader would have an entry to deliver, and the results
  // below would say nothing about the level cache.
  fs::remove(TextureCache::ImageCachePath(m_imageFile, false, false));
  TextureCache::Table table;
  test::LogCapture log;
  EXPECT_FALSE(TextureCache::ReadLevel(m_level, &m_model, table, {})) << "nothing there";
  WriteLevelCache({}, 0);
  // A header with no entries is a valid cache, so the result tells "nothing could be cooked" apart
  // from "there is no cache".
  EXPECT_TRUE(TextureCache::ReadLevel(m_level, &m_model, table, {}));
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(log.Lines().empty());
}

// A read cache entry must be a whole mip chain whose every level holds the bytes its blocks need.
void ExpectWholeChain(const TextureCache::Entry& entry) {
  ASSERT_FALSE(entry.levels.empty());
  // Zero stands for BC7, so its 4 x 4 blocks are filled in before sizes are worked out.
  const int bw = entry.blockWidth != 0 ? entry.blockWidth : 4;
  const int bh = entry.blockHeight != 0 ? entry.blockHeight : 4;
  int w = entry.levels[0].width, h = entry.levels[0].height;
  for (const cook::Level& level : entry.levels) {
    ASSERT_EQ(level.width, w);
    ASSERT_EQ(level.height, h);
    ASSERT_EQ(level.data.size(), TextureCache::LevelByteCount(w, h, bw, bh));
    w = std::max(w / 2, 1);
    h = std::max(h / 2, 1);
  }
  // The loop only proves that each level halves the one before. Ending at 1 x 1 proves that none
  // is missing from the end.
  EXPECT_EQ(entry.levels.back().width, 1);
  EXPECT_EQ(entry.levels.back().height, 1);
}

// Mutated image and level caches of both formats: each is refused or read as whole mip chains,
// never read past its end. Seeded (support/Corpus.h) so a failure replays.
TEST_F(LevelCacheFixture, MutatedCorpusIsRefusedOrReadWhole) {
  struct Source {
    bool astc;
    bool level;  // a level cache, else the image file's cache
    std::vector<uint8_t> bytes;
  };
  std::vector<Source> sources;
  for (const bool astc : {false, true}) {
    // BC7 levels are sized in 4 x 4 blocks but the entries store block 0, so this side is used for
    // the chains and the entries get their own value.
    const int block = astc ? 6 : 4;
    std::vector<uint8_t> image;
    TextureCache::AppendHeader(image, astc, TextureCache::SourceStamp(m_imageFile), 1);
    TextureCache::AppendEntry(image, astc, -1, false, astc ? 6 : 0, astc ? 6 : 0, Chain(13, 9, block, block));
    sources.push_back({astc, false, image});
    std::vector<uint8_t> level;
    TextureCache::AppendHeader(level, astc, TextureCache::SourceStamp(m_level), 3);
    TextureCache::AppendEntry(level, astc, 0, true, astc ? 6 : 0, astc ? 6 : 0, Chain(8, 8, block, block));
    TextureCache::AppendEntry(level, astc, 1, false, astc ? 6 : 0, astc ? 6 : 0, Chain(5, 3, block, block));
    TextureCache::AppendEntry(level, astc, 0, false, astc ? 6 : 0, astc ? 6 : 0, {});
    sources.push_back({astc, true, level});
  }
  // SetUp's valid image cache would fill the table for every BC7 level mutant, and each would
  // count as read however damaged it was.
  fs::remove(TextureCache::ImageCachePath(m_imageFile, false, false));

  const test::Corpus run = test::Corpus::FromEnvironment(400);
  int read = 0;
  for (int file = 0; file < run.files; ++file) {
    SCOPED_TRACE(run.Name(file));
    std::mt19937 random = run.Random(file);
    // Four sources take turns by file number: BC7 image, BC7 level, ASTC image, ASTC level.
    const Source& source = sources[static_cast<size_t>(file) % sources.size()];
    std::vector<uint8_t> bytes = source.bytes;
    const int edits = 1 + static_cast<int>(random() % 4);
    // Cutting at offset 0 can empty the file, and the loop must stop then, as the next edit would
    // take a remainder by zero.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const size_t at = random() % bytes.size();
      switch (random() % 5) {
        case 0: bytes[at] = static_cast<uint8_t>(random()); break;
        case 1: {  // a size or count at a boundary
          const uint32_t values[] = {0, 1, 2, 3, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, static_cast<uint32_t>(random() % 64)};
          // The value needs four bytes, so an offset in the last three leaves the file unchanged
          // for this edit.
          if (at + 4 <= bytes.size()) PutU32At(bytes, at, values[random() % 8]);
          break;
        }
        case 2: bytes.resize(at); break;  // cut short
        case 3: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random())); break;
      }
    }
    // The flags must match the mutant's format, or the reader would look for the other file name
    // and never open the damaged bytes.
    TextureCache::useBC7 = !source.astc;
    TextureCache::astcSupported = source.astc;
    if (source.level) {
      WriteBytes(TextureCache::LevelCachePath(m_level, source.astc), bytes);
      TextureCache::Table table;
      // The result is not checked, since refusing and reading are both allowed. What counts is
      // that whatever reached the table is whole and belongs to one of the level's two images.
      TextureCache::ReadLevel(m_level, &m_model, table, {});
      for (const auto& [key, entry] : table) {
        EXPECT_TRUE(key.image == 0 || key.image == 1) << "only images of the level";
        ExpectWholeChain(entry);
      }
      read += table.empty() ? 0 : 1;
    } else {
      const std::string cache = TextureCache::ImageCachePath(m_imageFile, false, source.astc);
      WriteBytes(cache, bytes);
      TextureCache::Entry entry;
      if (TextureCache::ReadImage(m_imageFile, false, entry)) {
        ExpectWholeChain(entry);
        ++read;
      }
      // Left behind, this cache could feed the level mutant that comes next and hide what its own
      // bytes gave.
      fs::remove(cache);
    }
  }
  TextureCache::useBC7 = true;
  TextureCache::astcSupported = false;
  // If every mutant were refused, the chain checks above would never have run and the test would
  // pass without proving anything.
  EXPECT_GT(read, 0) << "some mutants are still read, so the readers ran on damaged data";
}

}  // namespace
}  // namespace qs

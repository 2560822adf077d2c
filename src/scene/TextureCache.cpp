// Reading and writing texture cache files, their names and the remembered source stamps.
#include "scene/TextureCache.h"

#include <tiny_gltf.h>

#include <ext/stdio_filebuf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <istream>
#include <memory>
#include <mutex>

#include "app/core/Files.h"
#include "app/core/Log.h"
#include "scene/ChangeStamp.h"
#include "scene/GltfIndex.h"

namespace qs::TextureCache {
namespace fs = std::filesystem;

namespace {

// The piece size used both when a level's blocks are read and when a source file is hashed, so it
// bounds how far a false byte count can grow a vector past the data present.
constexpr size_t kReadPiece = 65536;
// No real mip chain is longer: a level is at most 2^31 - 1 pixels wide.
constexpr int32_t kMaxLevels = 32;

// What SourceStampCached keeps for one path: the stamp, plus the size and write time seen just
// before the hashing. Both must match for the stamp to be reused.
struct RememberedStamp {
  uint64_t stamp;
  int64_t size;
  int64_t time;
};

// Held for each lookup and store in StampMemory, never while a file is hashed, so a long hash
// doesn't hold up other threads.
std::mutex g_stampLock;
// Call it only with g_stampLock held, and keep the lock for as long as an iterator into the map is
// used.
std::map<std::string, RememberedStamp>& StampMemory() {
  static std::map<std::string, RememberedStamp> memory;  // guarded by g_stampLock
  return memory;
}

// Returns nothing, so that callers can write "return Note(why, text), false": the reason is
// stored, then the comma expression yields the failure value. A null why drops the text.
void Note(std::string* why, const std::string& text) {
  if (why) *why = text;
}

// True only when all size bytes arrived. After a short read the front of out has been written and
// the stream is in a failed state.
bool ReadBytes(std::istream& in, void* out, size_t size) {
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return in.gcount() == static_cast<std::streamsize>(size);
}

// Little-endian whatever the machine: bytes 01 02 00 00 give 513. Each byte is widened to uint32_t
// before its shift, since a top byte of 128 or more shifted by 24 would overflow a signed int.
uint32_t LoadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A stored value with the top bit set comes out negative, which is why ReadEntry tests its counts
// and sizes against a lower bound as well.
bool ReadI32(std::istream& in, int32_t& value) {
  uint8_t b[4];
  if (!ReadBytes(in, b, 4)) return false;
  value = static_cast<int32_t>(LoadU32(b));
  return true;
}

bool ReadU32(std::istream& in, uint32_t& value) {
  uint8_t b[4];
  if (!ReadBytes(in, b, 4)) return false;
  value = LoadU32(b);
  return true;
}

// Grows the vector piece by piece, so a file claiming more bytes than it holds costs at most one
// piece more than it holds.
bool ReadBlocks(std::istream& in, uint64_t size, std::vector<uint8_t>& out) {
  out.clear();
  while (out.size() < size) {
    // A level of 200000 bytes is read as three pieces of 65536 and a last one of 3392.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kReadPiece, size - out.size()));
    const size_t at = out.size();
    out.resize(at + piece);
    if (!ReadBytes(in, out.data() + at, piece)) return false;
  }
  return true;
}

// Lowest byte first, the order LoadU32 reads back: 1 becomes 01 00 00 00.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The fourteen two-dimensional ASTC block sizes, matched in this order only: 8 x 5 is one, 5 x 8
// is not.
bool IsAstcBlockSize(int w, int h) {
  static constexpr int kSizes[][2] = {{4, 4},  {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                      {8, 8},  {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
  for (const auto& s : kSizes)
    if (s[0] == w && s[1] == h) return true;
  return false;
}

// Counts levels down to 1 x 1 with the rounding ReadEntry expects: each side halves, drops the
// remainder and stops at 1. For 5 x 3 the chain is 5 x 3, 2 x 1, 1 x 1, so the result is 3.
int32_t MipChainLength(int64_t width, int64_t height) {
  int32_t n = 1;
  while (width > 1 || height > 1) {
    width = std::max<int64_t>(width / 2, 1);
    height = std::max<int64_t>(height / 2, 1);
    ++n;
  }
  return n;
}

std::string LevelFolder(const std::string& levelPath) { return fs::path(levelPath).parent_path().string(); }

// A cache that is missing stays silent; one that isn't a regular file (a FIFO would block the
// open for ever) is refused with its reason logged.
// Opened once, without blocking, and judged on that descriptor: a cache swapped for a FIFO after a
// check would block a stream opening it by name.
std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> OpenCache(const std::string& cachePath, std::string* why) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to nowhere counts as present and goes on to
  // be refused with a logged reason instead of passing as a missing cache.
  if (!fs::exists(fs::symlink_status(cachePath, ec))) return Note(why, "there is no cache file " + cachePath), nullptr;
  std::string reason;
  const int fd = OpenOutsideFile(cachePath, kCacheFileLimit, &reason);
  // The buffer takes over the descriptor and closes it when destroyed. Callers must therefore keep
  // the returned pointer alive for as long as the istream built on it.
  if (fd >= 0) return std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in | std::ios::binary);
  Log("warn ", "Texture cache %s is refused: %s", cachePath.c_str(), reason.c_str());
  return Note(why, reason), nullptr;
}

}  // namespace

bool FormatInUse(bool& astc) {
  // astc is written even when the result is false, so it means something only after a true return.
  astc = !useBC7;
  return useBC7 || astcSupported;
}

uint64_t SourceStamp(const std::string& path) {
  uint64_t stamp = kChangeStampStart;
  const int fd = OpenOutsideFile(path, kCacheFileLimit);  // a device or FIFO is never a source
  if (fd < 0) return stamp;
  std::vector<char> piece(kReadPiece);
  // Each piece continues from the stamp of those before it. A read interrupted by a signal is
  // retried; end of file or another error ends the loop.
  for (uint64_t read = 0; read < kCacheFileLimit;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    stamp = ChangeStamp(piece.data(), static_cast<size_t>(n), stamp);
    read += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return stamp;
}

uint64_t SourceStampCached(const std::string& path) {
  std::error_code ec;
  // INT64_MIN and a size of -1 stand for values that could not be read, so a missing file is
  // remembered too and is hashed again once it appears.
  int64_t time = INT64_MIN;
  // Time and size are taken before the hashing. If the file is rewritten meanwhile, the stamp is
  // stored under the old values and the next call sees a difference and hashes again; taken
  // afterwards, they could tie an old stamp to the new file.
  const auto written = fs::last_write_time(path, ec);
  if (!ec) time = static_cast<int64_t>(written.time_since_epoch().count());
  const auto bytes = fs::file_size(path, ec);
  const int64_t size = ec ? -1 : static_cast<int64_t>(bytes);
  {
    std::lock_guard lock(g_stampLock);
    auto it = StampMemory().find(path);
    if (it != StampMemory().end() && it->second.time == time && it->second.size == size) return it->second.stamp;
  }
  const uint64_t stamp = SourceStamp(path);  // hashed outside the lock
  // Two threads may have hashed the same path at once; the later store simply replaces the earlier
  // one.
  std::lock_guard lock(g_stampLock);
  StampMemory()[path] = RememberedStamp{stamp, size, time};
  return stamp;
}

// Keys name images, not textures: two textures with one source give one key, as does an image
// shared by the occlusion and metallic-roughness slots. An image used both as colour and as data
// gives two keys, because each use has its own cache entry.
std::set<Key> CollectTextures(const tinygltf::Model& model) {
  std::set<Key> keys;
  auto add = [&](int texture, bool srgb) {
    const tinygltf::Texture* found = GltfAt(model.textures, texture);
    if (!found || !GltfAt(model.images, found->source)) return;
    keys.insert(Key{found->source, srgb});
  };
  for (const tinygltf::Material& m : model.materials) {
    add(m.pbrMetallicRoughness.baseColorTexture.index, true);
    add(m.pbrMetallicRoughness.metallicRoughnessTexture.index, false);
    add(m.normalTexture.index, false);
    add(m.occlusionTexture.index, false);
    add(m.emissiveTexture.index, true);
  }
  return keys;
}

std::string PercentDecode(const std::string& text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%" among the last two characters is copied as it
    // is. "a%20b" becomes "a b", and "%zz" stays.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string ImageFilePath(const tinygltf::Image& image, const std::string& folder) {
  // rfind with position 0 can only match at the start, so this tests for a "data:" prefix without
  // searching the whole URI, which may hold an entire image.
  if (image.bufferView >= 0 || image.uri.empty() || image.uri.rfind("data:", 0) == 0) return {};
  // Normalising works on the text alone: folder "levels" with "../tex/bark.png" gives
  // "tex/bark.png". Different spellings of one path then share a remembered stamp and give the
  // isLoaded predicate the same string.
  return (fs::path(folder) / PercentDecode(image.uri)).lexically_normal().string();
}

std::string LevelCachePath(const std::string& levelPath, bool astc) {
  return fs::path(levelPath).replace_extension(astc ? ".astc.qscache" : ".qscache").string();
}

std::string ImageCachePath(const std::string& imagePath, bool srgb, bool astc) {
  // The colour-space suffix replaces the image's extension, and the cache suffix must then be
  // appended with +=; a second replace_extension would remove ".srgb" or ".linear" again.
  fs::path path = fs::path(imagePath).replace_extension(srgb ? ".srgb" : ".linear");
  path += astc ? ".astc.qscache" : ".qscache";
  return path.string();
}

uint64_t LevelByteCount(int64_t width, int64_t height, int blockWidth, int blockHeight) {
  // Ruling out zero and negative values here keeps the divisions below valid, and the upper bound
  // keeps the rounding sums within 64 bits.
  if (width < 1 || height < 1 || blockWidth < 1 || blockHeight < 1 || width > INT32_MAX || height > INT32_MAX) return 0;
  // Both block counts are below 2^31, so their product fits; a count no 64 bits hold saturates.
  const uint64_t blocks = static_cast<uint64_t>((width + blockWidth - 1) / blockWidth) *
                          static_cast<uint64_t>((height + blockHeight - 1) / blockHeight);
  // Both formats use 16 bytes a block, and partly covered blocks count whole: 5 x 4 pixels in 4 x
  // 4 blocks make 2 x 1 blocks, 32 bytes.
  return blocks > UINT64_MAX / 16 ? UINT64_MAX : blocks * 16;
}

bool ReadHeader(std::istream& in, bool astc, uint64_t expectedStamp, uint32_t& count, std::string* why) {
  uint8_t header[kHeaderSize];
  // Magic and version are checked before the other 12 bytes are read, so a foreign or short file
  // is reported by its magic or version where those 8 bytes are there. Bytes 8 to 15 hold the
  // stamp, 16 to 19 the entry count.
  if (!ReadBytes(in, header, 8)) return Note(why, "the header is cut short"), false;
  if (std::memcmp(header, astc ? kMagicAstc : kMagicBC7, 4) != 0)
    return Note(why, astc ? "the magic is not QSA1" : "the magic is not QSC1"), false;
  if (LoadU32(header + 4) != kVersion) return Note(why, "the version is not 1"), false;
  if (!ReadBytes(in, header + 8, kHeaderSize - 8)) return Note(why, "the header is cut short"), false;
  uint64_t stamp = 0;
  for (int i = 0; i < 8; ++i) stamp |= uint64_t(header[8 + i]) << (8 * i);
  if (stamp != expectedStamp) return Note(why, "the source stamp differs"), false;
  count = LoadU32(header + 16);
  return true;
}

// Reads in the exact order AppendEntry writes: image index, sRGB byte, two block size bytes for
// ASTC only, level count, then size, byte count and blocks of each level. Levels are appended
// without clearing, so pass a fresh entry. The image index is handed back unchecked.
bool ReadEntry(std::istream& in, bool astc, int32_t& imageIndex, bool& srgb, Entry& entry, std::string* why) {
  uint8_t srgbByte = 0;
  int32_t levelCount = 0;
  if (!ReadI32(in, imageIndex) || !ReadBytes(in, &srgbByte, 1)) return Note(why, "the entry is cut short"), false;
  if (srgbByte > 1) return Note(why, "the sRGB byte is neither 0 nor 1"), false;
  srgb = srgbByte == 1;
  int blockWidth = 4, blockHeight = 4;
  entry.blockWidth = entry.blockHeight = 0;
  if (astc) {
    uint8_t size[2];
    if (!ReadBytes(in, size, 2)) return Note(why, "the entry is cut short"), false;
    if (size[0] != size[1] || !IsAstcBlockSize(size[0], size[1]))
      return Note(why, "the ASTC block size is not a square ASTC block"), false;
    blockWidth = entry.blockWidth = size[0];
    blockHeight = entry.blockHeight = size[1];
  }
  if (!ReadI32(in, levelCount)) return Note(why, "the entry is cut short"), false;
  // Zero passes and gives an entry without levels, which ReadImage and ReadLevel each turn away
  // themselves.
  if (levelCount < 0 || levelCount > kMaxLevels) return Note(why, "the level count is impossible"), false;

  int64_t expectWidth = 0, expectHeight = 0;
  for (int32_t i = 0; i < levelCount; ++i) {
    int32_t width = 0, height = 0;
    uint32_t byteCount = 0;
    if (!ReadI32(in, width) || !ReadI32(in, height) || !ReadU32(in, byteCount))
      return Note(why, "a level is cut short"), false;
    if (i == 0) {
      if (width < 1 || height < 1) return Note(why, "the first level has no pixels"), false;
      if (width > maxTextureSide || height > maxTextureSide)
        return Note(why, "the first level is larger than any texture the device takes (" +
                             std::to_string(maxTextureSide) + " pixels a side)"), false;
      // Fixes the whole chain from the first level: 8 x 4 needs exactly 4 levels, 8 x 4, 4 x 2, 2
      // x 1 and 1 x 1. Later levels then need only be compared with the expected halves.
      if (MipChainLength(width, height) != levelCount)
        return Note(why, "the level count doesn't match a mip chain down to 1 x 1"), false;
    } else if (width != expectWidth || height != expectHeight) {
      return Note(why, "a level is not half the size of the one before"), false;
    }
    // Must come before ReadBlocks, so the amount read follows from the checked size. In BC7 an 8 x
    // 4 level must claim 32 bytes and a 2 x 1 level 16.
    if (static_cast<uint64_t>(byteCount) != LevelByteCount(width, height, blockWidth, blockHeight))
      return Note(why, "a level's byte count doesn't match its block count"), false;
    cook::Level level;
    level.width = width;
    level.height = height;
    if (!ReadBlocks(in, byteCount, level.data)) return Note(why, "a level's blocks are cut short"), false;
    entry.levels.push_back(std::move(level));
    expectWidth = std::max<int64_t>(width / 2, 1);
    expectHeight = std::max<int64_t>(height / 2, 1);
  }
  return true;
}

bool ReadImage(const std::string& imagePath, bool srgb, Entry& entry, std::string* why) {
  entry = Entry{};
  bool astc = false;
  if (!FormatInUse(astc)) return Note(why, "no cache format is in use"), false;
  const std::string cachePath = ImageCachePath(imagePath, srgb, astc);
  const auto file = OpenCache(cachePath, why);
  if (!file) return false;
  std::istream in(file.get());
  uint32_t count = 0;
  // The remembered stamp suits images, since the colour and data caches of one image are checked
  // against the same source file.
  if (!ReadHeader(in, astc, SourceStampCached(imagePath), count, why)) return false;
  if (count != 1) return Note(why, "an image cache holds other than one entry"), false;
  int32_t index = 0;
  bool storedSrgb = false;
  if (!ReadEntry(in, astc, index, storedSrgb, entry, why)) {
    // ReadEntry may have appended some levels before failing; the caller gets an empty entry
    // instead of half a chain.
    entry = Entry{};
    return false;
  }
  if (storedSrgb != srgb) {
    entry = Entry{};
    return Note(why, "the cache was made for the other colour space"), false;
  }
  if (entry.levels.empty()) return Note(why, "the entry has no levels"), false;
  return true;
}

bool ReadLevel(const std::string& levelPath, const tinygltf::Model* model, Table& table,
               const LoadedPredicate& isLoaded, std::string* why) {
  table.clear();
  bool astc = false;
  if (!FormatInUse(astc)) return Note(why, "no cache format is in use"), false;
  bool found = false;
  if (model) {
    const std::string folder = LevelFolder(levelPath);
    for (const Key& key : CollectTextures(*model)) {
      const tinygltf::Image* image = GltfAt(model->images, key.image);
      const std::string path = image ? ImageFilePath(*image, folder) : std::string();
      if (path.empty() || (isLoaded && isLoaded(path, key.srgb))) continue;
      Entry entry;
      // No why is passed: an image without a usable cache is ordinary here, and the caller's
      // reason is kept for the level cache.
      if (ReadImage(path, key.srgb, entry)) {
        table[key] = std::move(entry);
        found = true;
      }
    }
  }

  const std::string cachePath = LevelCachePath(levelPath, astc);
  const auto file = OpenCache(cachePath, why);
  if (!file) return found;
  std::istream in(file.get());
  uint32_t count = 0;
  if (!ReadHeader(in, astc, SourceStamp(levelPath), count, why)) {
    Log("info ", "Texture cache is out of date (level re-exported) - decoding textures instead");
    // Image caches found above stay in the table, so the result can be true although the level
    // cache was unusable.
    return found;
  }
  for (uint32_t i = 0; i < count; ++i) {
    int32_t index = 0;
    bool srgb = false;
    Entry entry;
    std::string reason;
    if (!ReadEntry(in, astc, index, srgb, entry, &reason)) {
      Note(why, "entry " + std::to_string(i) + ": " + reason);
      Log("warn ", "Texture cache %s is damaged (entry %u: %s) - decoding textures instead", cachePath.c_str(), i,
          reason.c_str());
      // Entries carry no overall length, so after a bad one the start of the next can't be found.
      // The partly read entry is local and is dropped.
      return found;
    }
    // An entry naming no image of this level can't be any of its textures.
    const bool known = index >= 0 && (!model || GltfAt(model->images, index));
    // The entry has been read to its end by now, so skipping it leaves the stream at the next one.
    if (entry.levels.empty() || !known) continue;
    // Replaces an image cache's entry for the same key; if the level cache repeats a key, the last
    // one wins.
    table[Key{index, srgb}] = std::move(entry);
    found = true;
  }
  return true;
}

// Writes 4 + 4 + 8 + 4 bytes, the kHeaderSize that ReadHeader takes. count must equal the number
// of AppendEntry calls that follow, as ReadLevel reads exactly that many.
void AppendHeader(std::vector<uint8_t>& out, bool astc, uint64_t stamp, uint32_t count) {
  const char* magic = astc ? kMagicAstc : kMagicBC7;
  out.insert(out.end(), magic, magic + 4);
  PutU32(out, kVersion);
  PutU64(out, stamp);
  PutU32(out, count);
}

// Checks nothing itself: ReadEntry accepts the result only if levels is a full chain down to 1 x 1
// and an ASTC block is square. A BC7 entry of 8 x 4 takes 9 bytes up front, 12 for each of 4
// levels and 80 of blocks, 137 in all.
void AppendEntry(std::vector<uint8_t>& out, bool astc, int32_t imageIndex, bool srgb, int blockWidth,
                 int blockHeight, const std::vector<cook::Level>& levels) {
  PutU32(out, static_cast<uint32_t>(imageIndex));
  out.push_back(srgb ? 1 : 0);
  if (astc) {
    out.push_back(static_cast<uint8_t>(blockWidth));
    out.push_back(static_cast<uint8_t>(blockHeight));
  }
  PutU32(out, static_cast<uint32_t>(levels.size()));
  for (const cook::Level& level : levels) {
    PutU32(out, static_cast<uint32_t>(level.width));
    PutU32(out, static_cast<uint32_t>(level.height));
    PutU32(out, static_cast<uint32_t>(level.data.size()));
    out.insert(out.end(), level.data.begin(), level.data.end());
  }
}

}  // namespace qs::TextureCache

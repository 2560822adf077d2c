// The texture cooker: reading the level through the shared glTF parse (scene/GltfFiles.h),
// decoding images with stb_image, the BC7 mip chain, and writing the caches through a rename.
#include "scene/Cook.h"

#include <fcntl.h>
#include <stb_image.h>
#include <tiny_gltf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "app/core/JobPool.h"
#include "app/core/Log.h"
#include "scene/Bc7Encoder.h"
#include "scene/ChangeStamp.h"
#include "scene/GltfFiles.h"
#include "scene/GltfIndex.h"

namespace qs::cook {
namespace fs = std::filesystem;

namespace {

// A rename that keeps failing is tried 20 times with 10 ms after each try, so a cache that can't
// be put in place costs about 200 ms before the write is given up.
constexpr int kRenameAttempts = 20;
constexpr auto kRenameWait = std::chrono::milliseconds(10);
// Counted in 4 x 4 blocks: 64 of them cover 32 x 32 texels. The small levels at the end of a mip
// chain hold fewer than that.
constexpr size_t kMinBlocksPerChunk = 64;

// The level is read once, and the stamp and the parse both use that one buffer. If the level is
// saved again during the cook, the cache still carries the stamp of the old content and won't pass
// for a cook of the new one. An empty file counts as unreadable.
bool ParseLevel(const std::string& levelPath, tinygltf::Model& model, uint64_t& stamp) {
  std::vector<uint8_t> bytes;
  if (!ReadFileBytes(levelPath, bytes) || bytes.empty()) return false;
  stamp = ChangeStamp(bytes.data(), bytes.size());  // the stamp of exactly the bytes cooked
  const std::string folder = fs::path(levelPath).parent_path().string();
  return ParseGltf(bytes.data(), bytes.size(), folder, model, nullptr, levelPath) == GltfParse::Ok;
}

// ---- writing ----

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  // write may take fewer bytes than asked, so the loop moves on by what was taken. An interrupted
  // call is repeated. A return of 0 counts as failure, since repeating it could loop forever.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes "<path>.tmp", syncs it and renames it over path; on failure the tmp file is removed and
// whatever was at path stays.
bool WriteBinaryFileAtomic(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = WriteAll(fd, bytes.data(), bytes.size());
  // The sync comes before the rename so that the new name never points at data still waiting to
  // reach the disk. EINVAL means that the file system can't sync this kind of file, which isn't a
  // failed write.
  written = (::fsync(fd) == 0 || errno == EINVAL) && written;
  // close stands on the left of && so that it runs even after a failed write; the other way round
  // the descriptor would leak. Its own error also fails the write.
  written = ::close(fd) == 0 && written;
  if (written) {
    for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
      if (std::rename(temp.c_str(), path.c_str()) == 0) return true;
      std::this_thread::sleep_for(kRenameWait);
    }
  }
  std::error_code ec;
  fs::remove(temp, ec);
  return false;
}

// Block i of the image (edge texels repeated where the image ends inside the block).
void EncodeBC7Block(const std::vector<uint8_t>& pixels, int width, int height, size_t across, size_t i,
                    uint8_t* out, const bc7::Params& params) {
  // Blocks are numbered row by row. In a 5 x 5 image across is 2, so block 3 starts at texel (4,
  // 4), and the clamps below then fill all its 16 texels from that one last texel.
  const int x0 = static_cast<int>(i % across) * 4, y0 = static_cast<int>(i / across) * 4;
  uint8_t block[64];
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const size_t sx = static_cast<size_t>(std::min(x0 + x, width - 1));
      const size_t sy = static_cast<size_t>(std::min(y0 + y, height - 1));
      std::copy_n(&pixels[(sy * static_cast<size_t>(width) + sx) * 4], 4, &block[(y * 4 + x) * 4]);
    }
  bc7::CompressBlock(out, block, params);
}

// Rounds both sides up to whole blocks of 16 bytes: a 10 x 6 level has 3 x 2 blocks, 96 bytes.
// Each index writes only its own 16 bytes of a buffer that is sized beforehand, so the threads
// need no lock.
std::vector<uint8_t> EncodeBC7Level(const std::vector<uint8_t>& pixels, int width, int height,
                                    const bc7::Params& params) {
  const size_t across = static_cast<size_t>(width + 3) / 4, down = static_cast<size_t>(height + 3) / 4;
  std::vector<uint8_t> blocks(across * down * 16, 0);
  JobPool::Instance().ParallelFor(across * down, kMinBlocksPerChunk, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) EncodeBC7Block(pixels, width, height, across, i, &blocks[i * 16], params);
  });
  return blocks;
}

// The image caches looked at in this run (main thread only).
std::set<std::string>& ImageCachesHandled() {
  static std::set<std::string> handled;
  return handled;
}

// Compares the stamp in the cache's header with that of the image file as it is now, for the same
// block format. A missing cache or a missing image counts as out of date. The entry count is read
// because the header holds it, and is then ignored.
bool ImageCacheUpToDate(const std::string& cachePath, const std::string& imagePath, bool astc) {
  std::ifstream in(cachePath, std::ios::binary);
  std::error_code ec;
  if (!in || !fs::exists(imagePath, ec)) return false;
  uint32_t count = 0;
  return TextureCache::ReadHeader(in, astc, TextureCache::SourceStampCached(imagePath), count);
}

// stb_image's RGBA8 pixels of the image's encoded bytes; false when they don't decode.
bool DecodeImage(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& pixels, int& width, int& height) {
  // stb_image takes the length as an int, so larger data is turned down before the cast.
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return false;
  int channels = 0;
  // The last argument asks for 4 channels whatever the file has, so the buffer is always width x
  // height x 4 bytes; channels gets the file's own count and isn't used.
  unsigned char* data =
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels, 4);
  if (!data) return false;
  pixels.assign(data, data + static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  stbi_image_free(data);
  return width > 0 && height > 0;
}

// Figures for the closing log line, except levelEntries, which also goes into the level cache's
// header. Both byte sums cover whole mip chains, and only of the textures encoded in this call.
struct Totals {
  uint32_t levelEntries = 0;
  int imageCachesWritten = 0;
  uint64_t uncompressedBytes = 0;
  uint64_t encodedBytes = 0;
};

bool Cook(const std::string& levelPath, bool astc, const Encoder& encoder, std::string* error) {
  const auto start = std::chrono::steady_clock::now();
  tinygltf::Model model;
  uint64_t levelStamp = 0;
  if (!ParseLevel(levelPath, model, levelStamp)) {
    if (error) *error = "could not read " + levelPath;
    return false;
  }
  const std::string folder = fs::path(levelPath).parent_path().string();
  const std::set<TextureCache::Key> keys = TextureCache::CollectTextures(model);

  // The header comes first in the file and holds the number of entries, so they are counted before
  // any is encoded. The loop below must split the keys by the same test, an empty image file path,
  // or the count would not match the entries.
  Totals totals;
  // The keys name only images the file has.
  for (const TextureCache::Key& key : keys)
    if (TextureCache::ImageFilePath(*GltfAt(model.images, key.image), folder).empty()) ++totals.levelEntries;
  std::vector<uint8_t> levelCache;
  TextureCache::AppendHeader(levelCache, astc, levelStamp, totals.levelEntries);

  bool result = true;
  for (const TextureCache::Key& key : keys) {
    const tinygltf::Image& image = *GltfAt(model.images, key.image);
    const std::string imagePath = TextureCache::ImageFilePath(image, folder);
    std::string cachePath;
    if (!imagePath.empty()) {
      cachePath = TextureCache::ImageCachePath(imagePath, key.srgb, astc);
      // The path is noted before any work, so a later key or level in this run skips it even if
      // the image was up to date, didn't decode or couldn't be written.
      if (!ImageCachesHandled().insert(cachePath).second) continue;
      if (ImageCacheUpToDate(cachePath, imagePath, astc)) continue;
    }

    // ASTC blocks are 16 bytes whatever their size, so 6 x 6 colour takes about 3.6 bits per texel
    // and 4 x 4 data takes 8.
    const int blockSize = astc ? (key.srgb ? 6 : 4) : 0;
    std::vector<Level> levels;
    std::vector<uint8_t> bytes, pixels;
    int width = 0, height = 0;
    if (ReadImageBytes(model, image, folder, bytes) && DecodeImage(bytes, pixels, width, height))
      levels = encoder(std::move(pixels), width, height, key.srgb, blockSize);
    for (const Level& level : levels) {
      // Widened before multiplying: a 32768 x 32768 level is 4294967296 bytes, too many for 32
      // bits.
      totals.uncompressedBytes += static_cast<uint64_t>(level.width) * static_cast<uint64_t>(level.height) * 4;
      totals.encodedBytes += level.data.size();
    }

    if (!imagePath.empty()) {
      if (levels.empty()) continue;  // left to be decoded at load
      std::vector<uint8_t> file;
      TextureCache::AppendHeader(file, astc, TextureCache::SourceStampCached(imagePath), 1);
      TextureCache::AppendEntry(file, astc, -1, key.srgb, blockSize, blockSize, levels);
      // A failed write doesn't end the cook: the other images and the level cache are still done,
      // and the call answers false at the end. The error text is that of the last failure.
      if (!WriteBinaryFileAtomic(cachePath, file)) {
        if (error) *error = "could not write " + cachePath;
        result = false;
      }
      ++totals.imageCachesWritten;
    } else {
      // Added even when levels is empty, because the header has already counted this entry.
      TextureCache::AppendEntry(levelCache, astc, key.image, key.srgb, blockSize, blockSize, levels);
    }
  }

  const std::string levelCachePath = TextureCache::LevelCachePath(levelPath, astc);
  if (!WriteBinaryFileAtomic(levelCachePath, levelCache)) {
    if (error) *error = "could not write " + levelCachePath;
    return false;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Log("info ", "Cooked %s: %u textures (+%d shared ones), %.1f MB -> %.1f MB GPU memory (%s), %.0f ms",
      levelPath.c_str(), totals.levelEntries, totals.imageCachesWritten, totals.uncompressedBytes / 1048576.0,
      totals.encodedBytes / 1048576.0, astc ? "ASTC" : "BC7", ms);
  return result;
}

}  // namespace

// Turns exceptions into the same false and error text as other failures. Cache files written
// before the exception stay, since each is complete once renamed.
bool CookTextures(const std::string& levelPath, bool astc, const Encoder& encoder, std::string* error) {
  try {
    return Cook(levelPath, astc, encoder, error);
  } catch (const std::exception& e) {  // out of memory on a huge image, mostly
    if (error) *error = "could not cook " + levelPath + " (" + e.what() + ")";
    return false;
  }
}

// The BC7 encoder ignores the sRGB flag and the block size: colour and data get the same encoding,
// and the flag is only passed on to the cache entry.
bool CookLevel(const std::string& levelPath, std::string* error) {
  return CookTextures(
      levelPath, false,
      [](std::vector<uint8_t> pixels, int width, int height, bool, int) { return EncodeBC7(pixels, width, height); },
      error);
}

bool CookLevelAstc(const std::string& levelPath, std::string* error) {
  return CookTextures(
      levelPath, true,
      [](std::vector<uint8_t> pixels, int width, int height, bool srgb, int blockSize) {
        return EncodeAstc(pixels, width, height, srgb, blockSize, blockSize);
      },
      error);
}

std::vector<Level> EncodeBC7(const std::vector<uint8_t>& pixels, int width, int height) {
  // Multiplied as size_t, so a large image can't overflow int and slip past the length test.
  if (width < 1 || height < 1 || pixels.size() < static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
    return {};
  // Must come before the first block is compressed, so it runs here, ahead of the parallel work.
  bc7::Init();
  const bc7::Params params;  // the defaults are the cooker's settings
  std::vector<Level> levels;
  ForEachMipLevel(pixels, width, height, [&](const std::vector<uint8_t>& level, int w, int h) {
    levels.push_back(Level{w, h, EncodeBC7Level(level, w, h, params)});
    return true;
  });
  return levels;
}

// The full-size image is used in place, not copied. An 8 x 2 image gives 8 x 2, 4 x 1, 2 x 1 and 1
// x 1. Both sides must be at least 1 on entry, which EncodeBC7 checks.
void ForEachMipLevel(const std::vector<uint8_t>& pixels, int width, int height,
                     const std::function<bool(const std::vector<uint8_t>&, int, int)>& encode) {
  const std::vector<uint8_t>* source = &pixels;
  std::vector<uint8_t> smaller;
  while (encode(*source, width, height)) {
    if (width == 1 && height == 1) break;
    int nextWidth = 0, nextHeight = 0;
    // source may already point at smaller. That works because Downsample fills a vector of its
    // own, which replaces smaller only after the last read.
    smaller = Downsample(*source, width, height, nextWidth, nextHeight);
    source = &smaller;
    width = nextWidth;
    height = nextHeight;
  }
}

std::vector<uint8_t> Downsample(const std::vector<uint8_t>& pixels, int width, int height, int& newWidth,
                                int& newHeight) {
  // A width of 5 gives 2, built from columns 0 to 3. A width of 1 stays 1, and the clamps below
  // then read column 0 twice.
  newWidth = std::max(width / 2, 1);
  newHeight = std::max(height / 2, 1);
  std::vector<uint8_t> out(static_cast<size_t>(newWidth) * static_cast<size_t>(newHeight) * 4);
  auto at = [&](int x, int y, int c) { return pixels[(static_cast<size_t>(y) * width + x) * 4 + c]; };
  for (int y = 0; y < newHeight; ++y) {
    const int y0 = std::min(2 * y, height - 1), y1 = std::min(2 * y + 1, height - 1);
    for (int x = 0; x < newWidth; ++x) {
      const int x0 = std::min(2 * x, width - 1), x1 = std::min(2 * x + 1, width - 1);
      // The sum is taken in int, so four bytes can't overflow, and the + 2 rounds to nearest: 0,
      // 0, 1 and 1 give 4 / 4 = 1, where plain division would give 0.
      for (int c = 0; c < 4; ++c)
        out[(static_cast<size_t>(y) * newWidth + x) * 4 + c] =
            static_cast<uint8_t>((at(x0, y0, c) + at(x1, y0, c) + at(x0, y1, c) + at(x1, y1, c) + 2) / 4);
    }
  }
  return out;
}

bool ReadImageBytes(const tinygltf::Model& model, const tinygltf::Image& image, const std::string& levelFolder,
                    std::vector<uint8_t>& bytes) {
  bytes.clear();
  // A buffer view takes precedence over a URI; when the view is bad there is no falling back to
  // the URI.
  if (image.bufferView >= 0) {
    const tinygltf::BufferView* found = GltfAt(model.bufferViews, image.bufferView);
    const tinygltf::Buffer* buffer = found ? GltfAt(model.buffers, found->buffer) : nullptr;
    if (!buffer) return false;
    const tinygltf::BufferView& view = *found;
    const std::vector<unsigned char>& data = buffer->data;
    // Compared by subtraction because offset + length could wrap around. With 100 bytes, offset 90
    // and length 20, 20 is more than the 10 left and the view is refused. The first test keeps the
    // subtraction from going below zero.
    if (view.byteOffset > data.size() || view.byteLength > data.size() - view.byteOffset) return false;
    bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(view.byteOffset),
                 data.begin() + static_cast<std::ptrdiff_t>(view.byteOffset + view.byteLength));
    return true;
  }
  if (image.uri.empty()) return false;
  if (!image.image.empty()) {  // the file's bytes, as the parser read them
    bytes = image.image;
    return true;
  }
  // URIs in glTF are percent-encoded, so "a%20b.png" has to become "a b.png" before it can name a
  // file.
  const fs::path path = fs::path(levelFolder) / TextureCache::PercentDecode(image.uri);
  return ReadFileBytes(path.string(), bytes) && !bytes.empty();
}

}  // namespace qs::cook

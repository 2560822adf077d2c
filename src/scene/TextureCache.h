// Texture cache files: a level's textures already encoded as BC7 ("QSC1") or ASTC ("QSA1") blocks
// with their whole mip chain, so a cooked level loads without decoding images or building mips.
//
// Two kinds share one layout: the level cache beside the level file (textures stored inside the
// level) and the image cache beside each image file (one image, for colour or for data use). The
// texture cooker writes them; level loading and texture import read them and decode the images
// wherever a cache is missing, stale or damaged. Every size in a file is checked against the image
// sizes and block counts it implies before a byte is used, and nothing is read past its end.
//
// Threads: the readers may run on any thread; the remembered stamps are the only shared state
// (one mutex of their own). The two format flags are set once at start-up, before any level loads.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tinygltf {
class Model;
struct Image;
}  // namespace tinygltf

namespace qs::cook {

// One mip level: its size in pixels and its encoded blocks.
struct Level {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> data;
};

}  // namespace qs::cook

namespace qs::TextureCache {

// Which format every reader looks for (BC7 when useBC7, else ASTC when astcSupported, else none).
inline bool useBC7 = true;
inline bool astcSupported = false;
// The widest or tallest first level a reader takes: what every device here can hold (OpenGL 4.5's
// least GL_MAX_TEXTURE_SIZE); a cache claiming more is damaged.
inline int32_t maxTextureSide = 16384;

struct Key {
  int32_t image = -1;  // position in the glTF file's image array
  bool srgb = false;   // colour data (true) or linear data
  auto operator<=>(const Key&) const = default;
};

struct Entry {
  std::vector<cook::Level> levels;  // full size down to 1 x 1
  int32_t blockWidth = 0;           // the ASTC block size; 0 and 0 for BC7
  int32_t blockHeight = 0;
};

using Table = std::map<Key, Entry>;

// Given (image path, sRGB): true when the caller holds that image as a texture already.
using LoadedPredicate = std::function<bool(const std::string& imagePath, bool srgb)>;

constexpr char kMagicBC7[4] = {'Q', 'S', 'C', '1'};
constexpr char kMagicAstc[4] = {'Q', 'S', 'A', '1'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 20;

// The format in use now: false when none is (no cache is then read); astc tells which one.
bool FormatInUse(bool& astc);

// The change stamp of the whole file, read in 64 KB pieces; the start value when it doesn't open.
uint64_t SourceStamp(const std::string& path);

// The same value, remembered per path while the file's size and last-write time stay the same.
uint64_t SourceStampCached(const std::string& path);

// The (image, sRGB) keys that the materials' five core slots use (base colour and emissive as
// colour; metallic-roughness, normal and occlusion as data). Out-of-range references are skipped.
std::set<Key> CollectTextures(const tinygltf::Model& model);

// The image's file: its percent-decoded URI joined to the folder and normalised; empty for an image
// in a buffer view, without a URI, or given by a "data:" URI.
std::string ImageFilePath(const tinygltf::Image& image, const std::string& folder);

// "%" and two hex digits become that byte; any other "%" stays.
std::string PercentDecode(const std::string& text);

// forest.glb -> forest.qscache (BC7) or forest.astc.qscache (ASTC).
std::string LevelCachePath(const std::string& levelPath, bool astc);

// bark.png -> bark.srgb.qscache, bark.linear.qscache, bark.srgb.astc.qscache, bark.linear.astc.qscache.
std::string ImageCachePath(const std::string& imagePath, bool srgb, bool astc);

// Reads the 20-byte header; true when the magic is the asked format's, the version is 1, the stamp
// is the expected one and the count was read. why (optional) says what differed.
bool ReadHeader(std::istream& in, bool astc, uint64_t expectedStamp, uint32_t& count, std::string* why = nullptr);

// Reads one entry, appending its levels to entry and setting its block size (0 for BC7). False,
// with why set, when the entry is cut short or any size disagrees with the mip chain of its first
// level, the block counts, the block size or the bytes the stream still holds; the stream is then
// left at an undefined place and entry may hold part of the levels.
bool ReadEntry(std::istream& in, bool astc, int32_t& imageIndex, bool& srgb, Entry& entry,
               std::string* why = nullptr);

// The image cache of one image in the format in use: false (why set) when there is none, it is
// stale or damaged, holds other than one entry, the other colour space, or no levels.
bool ReadImage(const std::string& imagePath, bool srgb, Entry& entry, std::string* why = nullptr);

// Fills the table with a level's cached textures: first the image caches of the images the model
// names that the predicate doesn't hold already (model may be null), then the level cache, whose
// entries replace them. Logs "Texture cache is out of date (level re-exported) - decoding textures
// instead" for a level cache of another format, version or export. True when anything was found;
// a damaged entry ends the level cache with the entries before it kept. why says where it stopped.
bool ReadLevel(const std::string& levelPath, const tinygltf::Model* model, Table& table,
               const LoadedPredicate& isLoaded, std::string* why = nullptr);

// ---- writing, for the cooker ----

// Appends the header bytes.
void AppendHeader(std::vector<uint8_t>& out, bool astc, uint64_t stamp, uint32_t count);

// Appends one entry (the block size bytes only in ASTC files).
void AppendEntry(std::vector<uint8_t>& out, bool astc, int32_t imageIndex, bool srgb, int blockWidth,
                 int blockHeight, const std::vector<cook::Level>& levels);

// The byte count of a level of w x h pixels in blocks of bw x bh (4 x 4 for BC7), in 64 bits (a
// count over 32 bits is one no file holds, so a header claiming it never matches; UINT64_MAX past
// 64 bits); 0 when either size is below 1 or above 2^31 - 1.
uint64_t LevelByteCount(int64_t width, int64_t height, int blockWidth, int blockHeight);

}  // namespace qs::TextureCache

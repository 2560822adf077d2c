// The pipeline cache file "vulkan_pipelines.bin": the driver's pipeline-cache data kept between
// runs (building pipelines on a cold driver cache is slow), behind a 16-byte header of the magic
// "EWPCACH1" and a key made from every embedded shader source, so a cache of other shaders is never
// handed to the driver. One file in the "Emberwell" user folder serves every game on the machine.
//
// Use: PipelineCacheFile file(PipelineCachePath(), PipelineCacheKey()); data = file.Read(); create
// the VkPipelineCache from it (CreatePipelineCache does both); file.Save(driver, true) after the
// 300th presented frame; file.Save(driver, false) at shut-down.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <thread>
#include <vector>

struct VkDevice_T;
struct VkPipelineCache_T;
typedef VkDevice_T* VkDevice;
typedef VkPipelineCache_T* VkPipelineCache;

namespace qs {
struct ShaderSource;
}

namespace qs::vk {

inline constexpr char kPipelineCacheMagic[8] = {'E', 'W', 'P', 'C', 'A', 'C', 'H', '1'};
inline constexpr uint64_t kPipelineCacheHeaderSize = 16;                  // magic, key
inline constexpr uint64_t kPipelineCacheMaxData = 64ull << 20;            // never written above
inline constexpr uint64_t kPipelineCacheMaxFile = kPipelineCacheMaxData + kPipelineCacheHeaderSize;
inline constexpr uint64_t kPipelineCacheSaveFrame = 300;                  // presented frames before the first save

// The change stamp over each record's name, 0xFF, text, 0xFF, then the shader folder's name and 0xFF
// when one is given (null or not: as QS_SHADER_DIR is set or not).
uint64_t PipelineCacheKey(std::span<const ShaderSource> table, const char* shaderFolder);

// The key of this build: the embedded table and QS_SHADER_DIR.
uint64_t PipelineCacheKey();

// "vulkan_pipelines.bin" in the user folder of the name "Emberwell" (created on return).
std::filesystem::path PipelineCachePath();

// What the file needs of the driver's pipeline cache. Called on the save thread too: the Vulkan
// pipeline cache is internally synchronised for this.
class PipelineCacheDriver {
 public:
  virtual ~PipelineCacheDriver() = default;
  // The size of the driver's data; false when the driver can't say.
  virtual bool Size(size_t& size) = 0;
  // The driver's data; false when it can't be fetched.
  virtual bool Data(std::vector<uint8_t>& data) = 0;
};

// The file and its save thread. Main thread, except what runs on the save thread (Write); the
// last-saved record is only touched by the main thread once the save thread has been joined.
class PipelineCacheFile {
 public:
  PipelineCacheFile(std::filesystem::path path, uint64_t key);
  ~PipelineCacheFile();  // joins a save still running
  PipelineCacheFile(const PipelineCacheFile&) = delete;
  PipelineCacheFile& operator=(const PipelineCacheFile&) = delete;

  // The driver data the file holds for this key; empty when it is missing or empty (silently) or of
  // the wrong size, magic or key ("Vulkan: the pipeline cache starts again (%s)" logged).
  std::vector<uint8_t> Read();

  // The driver refused the data Read gave: the cache starts empty, so the next save writes.
  void ForgetLastSaved();

  // Saves the driver's data: on a thread of its own (at most one; nothing while one runs) or in
  // place, after joining a running one. The driver must outlive the save (Join, or destruction).
  void Save(PipelineCacheDriver& driver, bool onThread);

  // The save itself: nothing when the driver has no data or the data equals the last saved; an
  // oversized cache deletes the file; else writes "<path>.tmp" and renames it over the file. Failures
  // are silent and leave the last-saved record, so the next save tries again.
  void Write(PipelineCacheDriver& driver);

  // Waits for a running save.
  void Join();

  const std::filesystem::path& Path() const { return m_path; }
  uint64_t Key() const { return m_key; }
  uint64_t LastSavedSize() const { return m_lastSavedSize; }

 private:
  std::filesystem::path m_path;
  uint64_t m_key = 0;
  uint64_t m_lastSavedSize = 0;
  uint64_t m_lastSavedStamp = 0;  // change stamp of the data last read or saved
  std::thread m_saveThread;
};

// The context's VkPipelineCache made from the file's data (created again empty when the driver
// refuses the data); a null handle, with "Vulkan: vkCreatePipelineCache failed (%d)" logged, when
// even that fails. Needs volk's device entry points.
VkPipelineCache CreatePipelineCache(VkDevice device, PipelineCacheFile& file);

// The driver side over a live VkPipelineCache (volk's vkGetPipelineCacheData).
class VulkanPipelineCacheDriver : public PipelineCacheDriver {
 public:
  VulkanPipelineCacheDriver(VkDevice device, VkPipelineCache cache) : m_device(device), m_cache(cache) {}
  bool Size(size_t& size) override;
  bool Data(std::vector<uint8_t>& data) override;

 private:
  VkDevice m_device;
  VkPipelineCache m_cache;
};

}  // namespace qs::vk

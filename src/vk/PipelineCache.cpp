// The pipeline cache file: its key, reading with its checks, and the save through a ".tmp" file.
#include "vk/PipelineCache.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "app/core/Files.h"
#include "app/core/Log.h"
#include "scene/ChangeStamp.h"
#include "render/ShaderTable.h"

namespace qs::vk {

namespace {

// Keeps the driver's pipeline data on disk behind a header whose key ties it to one set of shader
// sources. Read checks the header before it returns any data and records the size and stamp of
// what it loaded; Write compares the driver's current data with that record and skips the disk
// when nothing changed. Save runs Write in place or on m_saveThread, and joins that thread before
// an in-place write, so the record and the temporary file have one writer at a time.
constexpr unsigned char kSeparator = 0xFF;

void PutKey(char* out, uint64_t key) {
  // Lowest byte first, so the file's layout doesn't depend on the machine's byte order; GetKey
  // reads it back the same way.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((key >> (8 * i)) & 0xFF);
}

uint64_t GetKey(const char* in) {
  uint64_t key = 0;
  // Without the step through unsigned char, a byte of 0x80 or more could sign-extend and set all
  // the higher bits of the key.
  for (int i = 0; i < 8; ++i) key |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return key;
}

void LogStartsAgain(const char* why) { Log("info ", "Vulkan: the pipeline cache starts again (%s)", why); }

}  // namespace

uint64_t PipelineCacheKey(std::span<const ShaderSource> table, const char* shaderFolder) {
  uint64_t stamp = kChangeStampStart;
  for (const ShaderSource& source : table) {
    stamp = ChangeStamp(source.Name(), stamp);
    // The separator marks where a name or text ends, so moving characters from one to the next, as
    // in "ab", "c" and "a", "bc", changes the bytes stamped.
    stamp = ChangeStamp(&kSeparator, 1, stamp);
    stamp = ChangeStamp(source.Text(), stamp);
    stamp = ChangeStamp(&kSeparator, 1, stamp);
  }
  if (shaderFolder) {
    stamp = ChangeStamp(std::string_view(shaderFolder), stamp);
    stamp = ChangeStamp(&kSeparator, 1, stamp);
  }
  return stamp;
}

uint64_t PipelineCacheKey() { return PipelineCacheKey(ShaderTable, std::getenv("QS_SHADER_DIR")); }

std::filesystem::path PipelineCachePath() { return UserFolder("Emberwell") / "vulkan_pipelines.bin"; }

PipelineCacheFile::PipelineCacheFile(std::filesystem::path path, uint64_t key) : m_path(std::move(path)), m_key(key) {}

PipelineCacheFile::~PipelineCacheFile() { Join(); }

std::vector<uint8_t> PipelineCacheFile::Read() {
  std::vector<uint8_t> data;
  // Cleared first, so that after a failed read the record matches no real data and the next save
  // writes.
  m_lastSavedSize = 0;
  m_lastSavedStamp = 0;
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(m_path, ec);
  if (ec || size == 0) return data;
  if (size > kPipelineCacheMaxFile) {
    LogStartsAgain("over 64 MB");
    return data;
  }
  std::ifstream file(m_path, std::ios::binary);
  char header[kPipelineCacheHeaderSize];
  // The size test comes first, so a file with only a header is refused too. The magic is compared
  // before the key, which starts at byte 8.
  bool valid = size > kPipelineCacheHeaderSize && file.read(header, sizeof header) &&
               std::memcmp(header, kPipelineCacheMagic, sizeof kPipelineCacheMagic) == 0 &&
               GetKey(header + 8) == m_key;
  if (valid) {
    data.resize(size - kPipelineCacheHeaderSize);
    valid = static_cast<bool>(file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())));
  }
  if (!valid) {
    LogStartsAgain("another build's shaders, or an older file");
    return {};
  }
  // What was just loaded counts as saved, so a run that adds no pipelines doesn't rewrite the
  // file.
  m_lastSavedSize = data.size();
  m_lastSavedStamp = ChangeStamp(data.data(), data.size());
  return data;
}

void PipelineCacheFile::ForgetLastSaved() {
  m_lastSavedSize = 0;
  m_lastSavedStamp = 0;
}

void PipelineCacheFile::Save(PipelineCacheDriver& driver, bool onThread) {
  if (m_path.empty()) return;
  if (m_saveThread.joinable()) {
    if (onThread) return;
    // The in-place save must wait: both saves would use the same temporary file and last-saved
    // record.
    m_saveThread.join();
  }
  if (onThread) {
    // The thread holds this object and the driver by reference, so both must stay alive until it
    // is joined.
    m_saveThread = std::thread([this, &driver] { Write(driver); });
  } else {
    Write(driver);
  }
}

void PipelineCacheFile::Write(PipelineCacheDriver& driver) {
  size_t size = 0;
  if (!driver.Size(size) || size == 0) return;
  if (size > kPipelineCacheMaxData) {
    if (size == m_lastSavedSize) return;
    // an oversized cache is not kept, and not tried again until its size changes
    std::error_code ec;
    std::filesystem::remove(m_path, ec);
    m_lastSavedSize = size;
    m_lastSavedStamp = 0;
    return;
  }
  std::vector<uint8_t> data;
  if (!driver.Data(data) || data.empty()) return;
  uint64_t stamp = ChangeStamp(data.data(), data.size());
  // the size alone can stay the same while the driver's entries change
  if (data.size() == m_lastSavedSize && stamp == m_lastSavedStamp) return;

  // Writing beside the target and renaming at the end means that a write cut short leaves the
  // previous file in place.
  std::filesystem::path temporary = m_path;
  temporary += ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    char header[kPipelineCacheHeaderSize];
    std::memcpy(header, kPipelineCacheMagic, sizeof kPipelineCacheMagic);
    PutKey(header + 8, m_key);
    file.write(header, sizeof header);
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffered bytes, so the test below also catches an error that shows up
    // only then. It also comes before the rename, which Windows can refuse for an open file.
    file.close();
    if (!file) return;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, m_path, ec);
  if (ec) return;
  // Recorded only after the rename succeeded; an earlier return keeps the old record and the next
  // save tries again.
  m_lastSavedSize = data.size();
  m_lastSavedStamp = stamp;
}

void PipelineCacheFile::Join() {
  if (m_saveThread.joinable()) m_saveThread.join();
}

}  // namespace qs::vk

// The pipeline cache file: its key, the checks before data reaches the driver, and the saves.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "scene/ChangeStamp.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"
#include "vk/PipelineCache.h"
#include "render/ShaderTable.h"

namespace qs::vk {
namespace {

namespace fs = std::filesystem;
using qs::test::LogCapture;
using qs::test::ReadText;
using qs::test::TempDir;
using qs::test::WriteText;

// All eight bytes differ, so a key stored in another byte order would not match.
constexpr uint64_t kKey = 0x0123456789abcdefull;
const std::string kStartsAgainOther = "Vulkan: the pipeline cache starts again (another build's shaders, or an older file)";
const std::string kStartsAgainLarge = "Vulkan: the pipeline cache starts again (over 64 MB)";

// Builds the expected header by hand, so the tests check the bytes on disk and not just that
// reading and writing agree. It is 8 bytes of magic, then the key with its lowest byte first: kKey
// gives ef cd ab and so on down to 01. The magic must have at least 8 characters, as exactly 8 are
// copied.
std::string Header(uint64_t key, const char* magic = "EWPCACH1") {
  std::string header(magic, 8);
  for (int i = 0; i < 8; ++i) header += static_cast<char>((key >> (8 * i)) & 0xFF);
  return header;
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A driver whose data the test sets; counts what it was asked.
class FakeDriver : public PipelineCacheDriver {
 public:
  // With m_size at 0 the size is that of m_data, so a fresh fake reports 0. The size is filled in
  // even when the answer is a failure.
  bool Size(size_t& size) override {
    size = m_size ? m_size : m_data.size();
    ++m_sizeCalls;
    return m_answers;
  }
  // The bytes are handed over even when the call reports failure, so a caller that ignored the
  // result would save them.
  bool Data(std::vector<uint8_t>& data) override {
    ++m_dataCalls;
    data = m_data;
    return m_answers;
  }
  std::vector<uint8_t> m_data;
  size_t m_size = 0;  // a size reported without data (the oversized case)
  bool m_answers = true;
  int m_sizeCalls = 0;
  int m_dataCalls = 0;
};

TEST(PipelineCacheKey, IsTheStampOfNamesTextsAndSeparators) {
  const ShaderSource table[] = {{"a.frag", 6, "AB", 2}, {"b.glsl", 6, "", 0}};
  // The literals are split because a hex escape takes in every hex digit after it: "\xffAB" would
  // be read as one escape. The empty text of b.glsl still gets its separator, hence two in a row
  // at the end.
  std::string bytes = "a.frag\xff" "AB\xff" "b.glsl\xff" "\xff";
  EXPECT_EQ(PipelineCacheKey(table, nullptr), ChangeStamp(bytes));
  EXPECT_EQ(PipelineCacheKey(table, "/dev/shaders"), ChangeStamp(bytes + "/dev/shaders\xff"));
  // A null folder adds nothing to the stamped bytes, while an empty one adds its lone separator.
  EXPECT_NE(PipelineCacheKey(table, ""), PipelineCacheKey(table, nullptr)) << "a set but empty folder still counts";
}

TEST(PipelineCacheKey, ChangesWhenAnyShaderChanges) {
  std::vector<std::string> texts = {"#version 450\nvoid main() {}\n", "// shared\n", "#version 460\n"};
  std::vector<std::string> names = {"a.vert", "b.glsl", "c.comp"};
  // The table only points into the strings of n and t, which outlive the call that stamps them.
  auto keyOf = [](const std::vector<std::string>& n, const std::vector<std::string>& t) {
    std::vector<ShaderSource> table;
    for (size_t i = 0; i < n.size(); ++i) table.push_back({n[i].data(), n[i].size(), t[i].data(), t[i].size()});
    return PipelineCacheKey(table, nullptr);
  };
  uint64_t base = keyOf(names, texts);
  for (size_t i = 0; i < texts.size(); ++i) {
    std::vector<std::string> changed = texts;
    // The length stays the same, so the key has to follow the content and not just the sizes.
    changed[i][changed[i].size() / 2] ^= 1;  // one bit of one source
    EXPECT_NE(keyOf(names, changed), base) << "text of " << names[i];
    std::vector<std::string> renamed = names;
    renamed[i][0] = 'z';
    EXPECT_NE(keyOf(renamed, texts), base) << "name of " << names[i];
  }
  // the separator keeps a byte moving from a name to its text from giving the same key
  EXPECT_NE(keyOf({"ab"}, {"c"}), keyOf({"a"}, {"bc"}));
}

TEST(PipelineCacheKey, BuildKeyFollowsTheTableAndShaderFolder) {
  // The variable may be set where the tests run, and the first key must be taken without it.
  unsetenv("QS_SHADER_DIR");
  uint64_t plain = PipelineCacheKey();
  EXPECT_EQ(plain, PipelineCacheKey(ShaderTable, nullptr));
  setenv("QS_SHADER_DIR", "/tmp/shaders", 1);
  EXPECT_NE(PipelineCacheKey(), plain) << "a run with a shader folder starts a fresh cache";
  unsetenv("QS_SHADER_DIR");
  EXPECT_EQ(PipelineCacheKey(), plain);
}

TEST(PipelineCachePath, SharedEmberwellFolder) {
  TempDir dir;
  setenv("QS_USER_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(PipelineCachePath(), dir / "Emberwell" / "vulkan_pipelines.bin");
  // Nothing in the test makes this folder, so asking for the path has to create it.
  EXPECT_TRUE(fs::is_directory(dir / "Emberwell"));
}

// An empty file is silent like a missing one, but any other file that yields no data logs that the
// cache starts again, even one holding a correct header alone. The data with a leading zero byte
// is built with an explicit length, since a plain literal would end at that byte.
TEST(PipelineCacheRead, ChecksSizeMagicAndKey) {
  struct Case {
    const char* what;
    std::string file;
    std::string data;     // what reaches the driver
    std::string message;  // the log line, empty for none
  } cases[] = {
      {"empty file", "", "", ""},
      {"header only", Header(kKey), "", kStartsAgainOther},
      {"one byte of data", Header(kKey) + "x", "x", ""},
      {"driver data", Header(kKey) + std::string("\0\1\2\3", 4), std::string("\0\1\2\3", 4), ""},
      {"another key", Header(kKey + 1) + "data", "", kStartsAgainOther},
      {"another magic", Header(kKey, "EWPCACH0") + "data", "", kStartsAgainOther},
      {"truncated", Header(kKey).substr(0, 5), "", kStartsAgainOther},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteText(dir / "cache.bin", c.file);
    LogCapture log;
    PipelineCacheFile file(dir / "cache.bin", kKey);
    EXPECT_EQ(file.Read(), Bytes(c.data)) << c.what;
    // A refused file leaves the size at 0, so it does not count as saved data.
    EXPECT_EQ(file.LastSavedSize(), c.data.size()) << c.what;
    if (c.message.empty()) {
      EXPECT_TRUE(log.Lines().empty()) << c.what;
    } else {
      EXPECT_TRUE(log.Has("info ", c.message)) << c.what;
    }
  }
  LogCapture log;
  PipelineCacheFile missing(fs::path("/nonexistent/cache.bin"), kKey);
  EXPECT_TRUE(missing.Read().empty());
  EXPECT_TRUE(log.Lines().empty()) << "a missing file is silent";
}

TEST(PipelineCacheRead, SizeLimit) {
  TempDir dir;
  WriteText(dir / "cache.bin", Header(kKey));
  fs::resize_file(dir / "cache.bin", kPipelineCacheMaxFile);  // sparse: the largest file still read
  LogCapture log;
  PipelineCacheFile file(dir / "cache.bin", kKey);
  // Growing the file fills it with zeros after the valid header, so everything past the header
  // comes back as data.
  EXPECT_EQ(file.Read().size(), kPipelineCacheMaxData);
  fs::resize_file(dir / "cache.bin", kPipelineCacheMaxFile + 1);
  // One byte more and the same file is refused whole, not cut to the limit.
  EXPECT_TRUE(file.Read().empty());
  EXPECT_TRUE(log.Has("info ", kStartsAgainLarge));
}

TEST(PipelineCacheWrite, WritesThroughATemporaryFileAndReadsBack) {
  TempDir dir;
  WriteText(dir / "cache.bin.tmp", "stale leftover of an earlier failed save");
  FakeDriver driver;
  driver.m_data = Bytes("driver header and pipelines");
  PipelineCacheFile file(dir / "cache.bin", kKey);
  file.Write(driver);
  // An exact match also shows that none of the stale temporary file's text got into the result.
  EXPECT_EQ(ReadText(dir / "cache.bin"), Header(kKey) + "driver header and pipelines");
  EXPECT_FALSE(fs::exists(dir / "cache.bin.tmp"));
  EXPECT_EQ(file.LastSavedSize(), driver.m_data.size());
  PipelineCacheFile next(dir / "cache.bin", kKey);
  EXPECT_EQ(next.Read(), driver.m_data);
}

TEST(PipelineCacheWrite, SkipsOnlyWhenTheDataIsUnchanged) {
  TempDir dir;
  FakeDriver driver;
  driver.m_data = Bytes("AAAA");
  PipelineCacheFile file(dir / "cache.bin", kKey);
  file.Write(driver);
  // The file is removed so that a skipped write can be told from a repeated one, which would bring
  // it back.
  fs::remove(dir / "cache.bin");
  file.Write(driver);
  EXPECT_FALSE(fs::exists(dir / "cache.bin")) << "the same data is not written again";
  driver.m_data = Bytes("BBBB");
  file.Write(driver);
  EXPECT_EQ(ReadText(dir / "cache.bin"), Header(kKey) + "BBBB") << "same size, other data: saved";

  // data read at start counts as saved
  PipelineCacheFile reread(dir / "cache.bin", kKey);
  reread.Read();
  fs::remove(dir / "cache.bin");
  reread.Write(driver);
  EXPECT_FALSE(fs::exists(dir / "cache.bin"));
  reread.ForgetLastSaved();  // the driver refused it: the next save writes
  reread.Write(driver);
  EXPECT_TRUE(fs::exists(dir / "cache.bin"));
}

TEST(PipelineCacheWrite, NothingWithoutDriverData) {
  TempDir dir;
  FakeDriver driver;
  PipelineCacheFile file(dir / "cache.bin", kKey);
  file.Write(driver);  // size 0
  driver.m_data = Bytes("data");
  driver.m_answers = false;
  // Now there are four bytes to save but the driver reports failure, so neither the file nor its
  // temporary may appear.
  file.Write(driver);
  EXPECT_FALSE(fs::exists(dir / "cache.bin"));
  EXPECT_FALSE(fs::exists(dir / "cache.bin.tmp"));
}

TEST(PipelineCacheWrite, SixtyFourMegabytesIsTheLargestCache) {
  TempDir dir;
  FakeDriver driver;
  driver.m_data.assign(kPipelineCacheMaxData, 0x5a);
  PipelineCacheFile file(dir / "cache.bin", kKey);
  file.Write(driver);
  // The limit on data plus the header is exactly the limit on the file, so the largest cache
  // written can be read again.
  EXPECT_EQ(fs::file_size(dir / "cache.bin"), kPipelineCacheMaxFile);

  FakeDriver oversized;
  // Only the reported size is over the limit; the fake holds no data, which works because the size
  // alone decides.
  oversized.m_size = kPipelineCacheMaxData + 1;
  file.Write(oversized);
  EXPECT_FALSE(fs::exists(dir / "cache.bin")) << "an oversized cache deletes the file";
  EXPECT_EQ(oversized.m_dataCalls, 0) << "and is never fetched";
  // The refused size is remembered although nothing was written, and that is how the next save
  // recognises it.
  EXPECT_EQ(file.LastSavedSize(), kPipelineCacheMaxData + 1);
  WriteText(dir / "cache.bin", "kept");
  file.Write(oversized);
  EXPECT_EQ(ReadText(dir / "cache.bin"), "kept") << "the same oversized size is not handled again";
}

TEST(PipelineCacheWrite, FailedWriteIsSilentAndTriedAgain) {
  TempDir dir;
  FakeDriver driver;
  driver.m_data = Bytes("data");
  // The parent folder does not exist yet, so the write has nowhere to go.
  PipelineCacheFile file(dir / "later" / "cache.bin", kKey);
  LogCapture log;
  file.Write(driver);
  // Had the failed data been recorded as saved, the second write would skip it as unchanged.
  EXPECT_EQ(file.LastSavedSize(), 0u);
  EXPECT_TRUE(log.Lines().empty());
  fs::create_directories(dir / "later");
  file.Write(driver);
  EXPECT_EQ(ReadText(dir / "later" / "cache.bin"), Header(kKey) + "data");
}

// A driver that holds its first answer until the test lets it go, to keep a save thread running.
class GatedDriver : public FakeDriver {
 public:
  // Announces that the save has reached the driver, then blocks until Open. The gate never closes
  // again, so later calls pass straight through. The waits test flags, so a signal sent before the
  // other side starts waiting is not lost.
  bool Size(size_t& size) override {
    std::unique_lock<std::mutex> hold(m_lock);
    m_entered = true;
    m_changed.notify_all();
    m_changed.wait(hold, [&] { return m_open; });
    return FakeDriver::Size(size);
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [&] { return m_entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(m_lock);
    // One condition variable serves both waits, so all waiters are woken and each checks its own
    // flag.
    m_open = true;
    m_changed.notify_all();
  }
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_open = false;
};

TEST(PipelineCacheSave, OneThreadAtATimeAndInPlaceSavesJoinIt) {
  TempDir dir;
  GatedDriver driver;
  driver.m_data = Bytes("first");
  PipelineCacheFile file(dir / "cache.bin", kKey);
  file.Save(driver, true);
  // Makes sure the save thread is inside the driver before the second Save, so that call surely
  // meets a running save.
  driver.WaitEntered();
  file.Save(driver, true);  // a save is running: nothing
  driver.Open();
  // The thread changes the driver's plain counters and reads its data, so the test touches them
  // only after the join.
  file.Join();
  EXPECT_EQ(driver.m_sizeCalls, 1);
  EXPECT_EQ(ReadText(dir / "cache.bin"), Header(kKey) + "first");

  driver.m_data = Bytes("second");
  file.Save(driver, true);
  file.Save(driver, false);  // shut-down: joins the thread, then saves in place
  EXPECT_EQ(ReadText(dir / "cache.bin"), Header(kKey) + "second");
  // One call came from the first save and one each from the threaded and the in-place save of
  // "second". The file would read the same without the last one, so the count is what shows it
  // ran.
  EXPECT_EQ(driver.m_sizeCalls, 3);
}

TEST(PipelineCacheSave, NothingWithoutAPath) {
  FakeDriver driver;
  driver.m_data = Bytes("x");
  PipelineCacheFile file({}, kKey);
  file.Save(driver, false);
  // Without a path the save stops before it even asks the driver for a size.
  EXPECT_EQ(driver.m_sizeCalls, 0);
}

}  // namespace
}  // namespace qs::vk

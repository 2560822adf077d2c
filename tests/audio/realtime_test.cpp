// The mixing path never allocates or locks: malloc, operator new and pthread_mutex_lock are
// replaced in this program and count the calls made while our mixing code runs (the engine's
// thread-local flag; SDL's own device lock around the callback lies outside it). 1,000 sounds
// start, move, stop and are destroyed on SDL's paced dummy device, then on the offline device.
// Built a second time under ThreadSanitizer, and in the AddressSanitizer build, where the counting
// hooks are left out (the sanitizers own the allocator there).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "AudioTestSupport.h"

#if !defined(QS_AUDIO_TSAN) && !defined(__SANITIZE_ADDRESS__)
#define QS_COUNT_MIXING 1
#else
#define QS_COUNT_MIXING 0
#endif

#if QS_COUNT_MIXING
#include <dlfcn.h>
#include <pthread.h>

#include <new>

namespace {
std::atomic<int> g_mixAllocations{0};
std::atomic<int> g_mixLocks{0};
void CountIfMixing(std::atomic<int>& counter) {
  if (qs::AudioEngine::InMixingThread()) counter.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  CountIfMixing(g_mixAllocations);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  CountIfMixing(g_mixAllocations);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  CountIfMixing(g_mixAllocations);
  return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) {
  CountIfMixing(g_mixAllocations);
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
  *out = memalign(alignment, n);
  return *out ? 0 : 12;
}
void free(void* p) {
  CountIfMixing(g_mixAllocations);
  __libc_free(p);
}

using LockFunction = int (*)(pthread_mutex_t*);
static LockFunction RealLock() {
  static LockFunction real = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  return real;
}
int pthread_mutex_lock(pthread_mutex_t* m) {
  CountIfMixing(g_mixLocks);
  return RealLock()(m);
}
}

void* operator new(size_t n) {
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

static const bool g_lockResolved = RealLock() != nullptr;
#endif

namespace qs {
namespace {

// A mixer like the player's: buses through a reverb, each voice through its own low-pass node.
struct Mixer {
  AudioEngine& engine;
  LowpassNode* master;
  LowpassNode* effects;
  ReverbNode* reverb;
  explicit Mixer(AudioEngine& e) : engine(e) {
    master = LowpassNode::Create(&engine, 0);
    effects = LowpassNode::Create(&engine, 0);
    reverb = ReverbNode::Create(&engine, 0);
    master->AttachTo(engine.Endpoint());
    reverb->AttachTo(master);
    effects->AttachTo(reverb);
    ReverbNode::SetParams(reverb, ReverbPreset{0.32f, 0.82f, 0.35f, 0.02f, 0.2f, 0.3f, 0.3f});
  }
  ~Mixer() {
    LowpassNode::Destroy(master);
    LowpassNode::Destroy(effects);
    ReverbNode::Destroy(reverb);
    engine.CollectGarbage();
  }
};

struct Voice {
  Sound* sound;
  LowpassNode* filter;
};

// 1,000 voices, at most 40 alive at a time, each living a few steps; `step` runs between steps
// (sleeping on a real device, rendering on the offline one).
template <typename Step>
void ChurnVoices(AudioEngine& engine, Mixer& mixer, const std::vector<std::string>& files, Step step) {
  std::vector<Voice> alive;
  int made = 0;
  for (int round = 0; made < 1000 || !alive.empty(); ++round) {
    for (int k = 0; k < 8 && made < 1000; ++k, ++made) {
      Sound::Load load = made % 10 == 0 ? Sound::Load::Streamed : Sound::Load::Decoded;
      Sound* s = Sound::Create(engine, files[size_t(made) % files.size()], load);
      ASSERT_NE(s, nullptr);
      LowpassNode* f = LowpassNode::Create(&engine, 0);
      s->SetLooping(made % 3 == 0);
      s->SetMinDistance(2.0f);
      s->SetMaxDistance(40.0f);
      s->SetPosition({float(made % 17) - 8.0f, 0.0f, -5.0f});
      s->AttachTo(f);
      f->AttachTo(mixer.effects);
      s->Start();
      if (made % 4 == 0) s->SetFade(0.0f, 1.0f, 2400);
      alive.push_back({s, f});
    }
    for (size_t i = 0; i < alive.size(); ++i) {
      Voice& v = alive[i];
      v.sound->SetPosition({float(round % 11) - 5.0f, 1.0f, float(i % 7) - 3.0f});
      v.sound->SetVelocity({float(i % 5), 0.0f, -2.0f});
      v.sound->SetPitch(0.8f + 0.05f * float(i % 9));
      v.sound->SetDopplerFactor(1.0f);
      LowpassNode::SetCutoff(v.filter, 500.0f + 300.0f * float(i % 20));
      LowpassNode::SetGain(v.filter, 0.7f);
    }
    engine.SetListenerPosition({0.0f, 0.0f, float(round % 5)});
    engine.SetListenerVelocity({0.0f, 0.0f, 1.0f});
    step();
    // The oldest voices end, some abruptly, some with a fade, some after a seek.
    size_t ending = alive.size() > 32 ? alive.size() - 32 : (made >= 1000 ? alive.size() : 0);
    for (size_t i = 0; i < ending; ++i) {
      Voice& v = alive[i];
      if (i % 3 == 0) v.sound->StopWithFade(480);
      if (i % 3 == 1) v.sound->Stop();
      if (i % 3 == 2) v.sound->SeekToFrame(100);
      Sound::Destroy(v.sound);
      LowpassNode::Destroy(v.filter);
    }
    alive.erase(alive.begin(), alive.begin() + long(ending));
  }
}

std::vector<std::string> WriteFiles(const audiotest::TempDir& dir) {
  std::vector<std::string> files = {dir.File("a.wav"), dir.File("b.flac"), dir.File("c.wav")};
  EXPECT_TRUE(audiotest::WriteTone(files[0], SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 440.0, 0.3, 8820));
  EXPECT_TRUE(audiotest::WriteTone(files[1], SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, 660.0, 0.3, 44100));
  EXPECT_TRUE(audiotest::WriteTone(files[2], SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 220.0, 0.3, 2400));
  return files;
}

void ExpectNothingCounted() {
#if QS_COUNT_MIXING
  EXPECT_EQ(g_mixAllocations.load(), 0) << "allocations or frees inside the mixing code";
  EXPECT_EQ(g_mixLocks.load(), 0) << "mutex locks inside the mixing code";
#endif
}

TEST(AudioRealtime, DummyDeviceMixesThousandVoicesWithoutAllocatingOrLocking) {
  audiotest::TempDir dir;
  std::vector<std::string> files = WriteFiles(dir);
  AudioEngine engine;
  std::string error;
  ASSERT_TRUE(engine.OpenDevice(nullptr, true, &error)) << error;
  EXPECT_EQ(engine.DriverName(), "dummy");
  ASSERT_TRUE(engine.StartDevice());
  {
    Mixer mixer(engine);
    uint64_t before = engine.TimeFrames();
    ChurnVoices(engine, mixer, files, [] { std::this_thread::sleep_for(std::chrono::milliseconds(4)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(engine.TimeFrames(), before + 4096) << "the device thread mixed meanwhile";
  }
  engine.CloseDevice();
  engine.CollectGarbage();
  ExpectNothingCounted();
}

TEST(AudioRealtime, OfflineRenderWithoutAllocatingOrLocking) {
  audiotest::TempDir dir;
  std::vector<std::string> files = WriteFiles(dir);
  AudioEngine engine;
  engine.OpenOfflineDevice();
  std::vector<float> block(AudioEngine::kMaxBlockFrames * 2 * 2);
  {
    Mixer mixer(engine);
    int blocks = 0;
    ChurnVoices(engine, mixer, files, [&] {
      uint32_t frames = blocks++ % 2 ? 1024 : 8192;  // more than one graph block per call too
      ASSERT_EQ(engine.Render(block.data(), frames), frames);
    });
    EXPECT_GT(LowpassNode::Level(mixer.master), 0.0f) << "the voices were heard";
  }
  engine.CollectGarbage();
  ExpectNothingCounted();
}

}  // namespace
}  // namespace qs

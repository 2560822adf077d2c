// The engine's private state, shared by its own .cpp files: the command queue between the main
// thread and the device thread, the sound data (decoded buffers, streams and their decoder thread)
// and the graph walk.
#pragma once

#include <SDL.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "AudioEngine.h"

namespace qs {

// A graph change queued by the main thread, applied by the device thread at the start of a block.
struct AudioCommand {
  enum class Type : uint8_t { Attach, Detach, State, StartTime, StopTime, Destroy, SoundStart, Fade, StopWithFade };
  Type type = Type::Attach;
  AudioNode* node = nullptr;
  AudioNode* target = nullptr;
  uint64_t frame = 0;
  uint64_t length = 0;
  float from = 0.0f, to = 0.0f;
};

// Single producer (main thread), single consumer (whoever mixes). Fixed size: the producer waits
// for room while a device thread drains, and drains itself when none runs.
class CommandQueue {
 public:
  static constexpr uint32_t kCapacity = 16384;
  bool TryPush(const AudioCommand& c) {
    uint64_t w = m_write.load(std::memory_order_relaxed);
    if (w - m_read.load(std::memory_order_acquire) >= kCapacity) return false;
    m_items[w % kCapacity] = c;
    m_write.store(w + 1, std::memory_order_release);
    return true;
  }
  bool TryPop(AudioCommand& c) {
    uint64_t r = m_read.load(std::memory_order_relaxed);
    if (r == m_write.load(std::memory_order_acquire)) return false;
    c = m_items[r % kCapacity];
    m_read.store(r + 1, std::memory_order_release);
    return true;
  }

 private:
  AudioCommand m_items[kCapacity];
  alignas(64) std::atomic<uint64_t> m_write{0};
  alignas(64) std::atomic<uint64_t> m_read{0};
};

// A whole file decoded to stereo floats at its own rate.
struct DecodedBuffer {
  std::vector<float> samples;  // stereo interleaved
  uint64_t frames = 0;
  uint32_t sampleRate = 0;
};

// A stream's ring: the decoder thread writes stereo frames at the file's rate, the device thread
// reads them. Counters only grow; a seek or the end is published with the write count it began at.
struct StreamState {
  static constexpr uint64_t kRingFrames = 32768;
  void* file = nullptr;  // SNDFILE*, decoder thread only after opening
  uint32_t fileChannels = 0;
  std::vector<float> ring = std::vector<float>(kRingFrames * 2);
  std::vector<float> chunk;  // decoder thread's read buffer
  alignas(64) std::atomic<uint64_t> written{0};
  alignas(64) std::atomic<uint64_t> read{0};
  std::atomic<bool> looping{false};
  std::atomic<bool> ended{false};
  std::atomic<uint64_t> endWritten{0};
  std::atomic<uint64_t> seekFrame{0};
  std::atomic<uint64_t> seekRequested{0};
  std::atomic<uint64_t> seekDone{0};
  std::atomic<uint64_t> seekDoneWritten{0};
  ~StreamState();
};

// What a sound plays: a shared decoded buffer, or a stream of its own.
struct SoundData {
  std::string path;
  uint32_t sampleRate = 0;
  uint64_t lengthFrames = 0;
  std::shared_ptr<const DecodedBuffer> decoded;
  std::shared_ptr<StreamState> stream;
  std::atomic<bool> looping{false};
};

// Opens and decodes files through libsndfile. Mono feeds both channels; more channels mix down.
std::shared_ptr<DecodedBuffer> DecodeFile(const std::string& path, std::string* error);
std::shared_ptr<StreamState> OpenStream(const std::string& path, uint32_t* sampleRate, uint64_t* length,
                                        std::string* error);

// The one thread that keeps every stream's ring filled.
class StreamDecoder {
 public:
  StreamDecoder();
  ~StreamDecoder();
  void Add(const std::shared_ptr<StreamState>& stream);
  void Remove(const StreamState* stream);
  void Wake();
  bool WaitFilled(double seconds);

 private:
  void Run();
  static bool Fill(StreamState& s);  // true when it still wants to run
  static bool Satisfied(const StreamState& s);
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::vector<std::shared_ptr<StreamState>> m_streams;
  bool m_quit = false;
  bool m_poked = false;
  std::thread m_thread;
};

// The graph walk and command application, on the device thread.
struct AudioGraph {
  static void Apply(AudioEngine::Impl& e, const AudioCommand& c);
  static void Link(AudioNode* source, AudioNode* target);
  static void Unlink(AudioNode* source);
  static void ProcessNode(AudioEngine::Impl& e, AudioNode* node, float* out, uint32_t frames, int depth);
  // The largest sample a node passes on (+80 dB over full scale); NaN becomes silence.
  static constexpr float kLoudestSample = 1e4f;
  static void HoldSamples(float* samples, uint32_t count);
  static AudioNode*& NextFreed(AudioNode* n) { return n->m_nextFreed; }
};

struct ListenerState {
  AudioVec3 position{0, 0, 0};
  AudioVec3 direction{0, 0, -1};
  AudioVec3 up{0, 1, 0};
  AudioVec3 velocity{0, 0, 0};
};

class EndpointNode final : public AudioNode {
 public:
  explicit EndpointNode(AudioEngine& engine) : AudioNode(engine, AudioNodeDesc{1, 1, 2, true}) {}
  void Process(const float* in, uint32_t frames, float* out) override;
};

struct AudioEngine::Impl {
  explicit Impl(AudioEngine& engine, uint32_t rate);

  AudioEngine& owner;
  uint32_t sampleRate;
  std::unique_ptr<EndpointNode> endpoint;
  std::atomic<uint64_t> clock{0};
  CommandQueue commands;
  std::atomic<AudioNode*> freed{nullptr};

  // Device thread scratch: two buffers per graph level.
  static constexpr int kMaxDepth = 32;
  std::vector<float> arena;
  float* Slot(int index) { return arena.data() + size_t(index) * kMaxBlockFrames * kChannels; }

  // Listener: main thread writes, device thread snapshots once per block.
  SeqVec3 listenerPosition, listenerDirection, listenerUp, listenerVelocity;
  ListenerState listener;  // device thread's snapshot

  // Device.
  SDL_AudioDeviceID device = 0;
  bool deviceRunning = false;
  bool offline = false;
  bool sdlAudio = false;
  bool sdlDummy = false;
  std::string driver;
  AudioEngine::MixObserver observer = nullptr;
  void* observerUser = nullptr;

  // Sounds.
  std::map<std::string, std::weak_ptr<DecodedBuffer>> cache;
  uint64_t decodeCount = 0;
  std::unique_ptr<StreamDecoder> decoder;

  void Push(const AudioCommand& c);
  void DrainCommands();
  bool StartSdlAudio(bool dummy, std::string* error);
  void StopSdlAudio();
};

}  // namespace qs

// Our small audio engine: a pull graph of stereo nodes mixed at 48 kHz into an SDL2 device, an
// offline device, or nothing. Sounds decode (cached by path) or stream through libsndfile, play
// through a linear resampler, a fader and an optional spatialiser (inverse distance, constant-power
// pan, OpenAL's doppler). The low-pass and reverb nodes are the mixer's own effects.
//
// How it is used:
//   1. Make an AudioEngine; open a device (OpenDevice, or OpenOfflineDevice and Render yourself).
//   2. Create nodes (Sound::Create, LowpassNode::Create, ReverbNode::Create, or a class of your own
//      derived from AudioNode) and attach output 0 of each to input 0 of the next, ending at
//      Endpoint(). Only nodes that reach the endpoint are processed.
//   3. Start sounds; change volumes, pitches, positions and node targets from the main thread.
//   4. Destroy nodes with AudioEngine::Destroy (or the types' own Destroy); call CollectGarbage now
//      and then (every engine call that changes the graph does it too) to free them.
//
// Threads: one main thread owns every object and calls everything here; the device thread runs the
// graph. Graph changes (attach, start, stop, fades, destroy) are queued and applied at the start of
// the next block; parameters are relaxed atomics; positions and velocities go through a seqlock.
// The mixing path never allocates, locks or waits. Destroy every node before its engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ReverbPreset.h"

namespace qs {

class AudioEngine;

struct AudioVec3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};

enum class NodeState : uint8_t { Started, Stopped };

// A node's shape, fixed at creation. Channel counts are per bus (1 or 2; the graph mixes stereo).
struct AudioNodeDesc {
  uint32_t inputBuses = 1;
  uint32_t outputBuses = 1;
  uint32_t channels = 2;
  // Processed with silent input when nothing feeds it (meters fall, tails ring); otherwise a node
  // with an input bus and nothing attached outputs silence without being processed.
  bool continuous = false;
};

// One node of the graph: at most one input bus (the sum of everything attached to it) and one
// output bus (attached to at most one target). Derive from it for a custom node.
class AudioNode {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;

  virtual ~AudioNode();
  AudioNode(const AudioNode&) = delete;
  AudioNode& operator=(const AudioNode&) = delete;

  AudioEngine& Engine() const { return *m_engine; }
  const AudioNodeDesc& Desc() const { return m_desc; }

  // Attaches output bus 0 to the target's input bus 0, replacing a previous attachment. False, and
  // nothing changes, when the target is null, a bus is missing or the channel counts differ.
  bool AttachTo(AudioNode* target);
  // Detaches the output; nothing when unattached.
  void Detach();
  // Started (the default) or stopped; a stopped node outputs silence and pulls no input.
  void SetState(NodeState state);
  // The node plays only while the engine clock lies in [start, stop) (frames); 0 and kNever by default.
  void SetStartTime(uint64_t frame);
  void SetStopTime(uint64_t frame);
  NodeState State() const { return m_state; }
  uint64_t StartTime() const { return m_startTime; }
  uint64_t StopTime() const { return m_stopTime; }
  // Started and the engine clock inside its start and stop times.
  virtual bool IsPlaying() const;

  // Device thread: fills frames x channels interleaved floats of out. in is the summed input, or
  // null when the node has no input or nothing is attached (count it as silence).
  virtual void Process(const float* in, uint32_t frames, float* out) = 0;

 protected:
  AudioNode(AudioEngine& engine, const AudioNodeDesc& desc);

 private:
  friend class AudioEngine;
  friend class Sound;
  friend struct AudioGraph;
  AudioEngine* m_engine;
  AudioNodeDesc m_desc;
  // Main thread's view of the requests it queued.
  NodeState m_state = NodeState::Started;
  uint64_t m_startTime = 0;
  uint64_t m_stopTime = kNever;
  // Device thread's graph (applied from the queue).
  struct Live {
    NodeState state = NodeState::Started;
    uint64_t startTime = 0;
    uint64_t stopTime = kNever;
    AudioNode* output = nullptr;
    AudioNode* firstInput = nullptr;
    AudioNode* prevSibling = nullptr;
    AudioNode* nextSibling = nullptr;
  } m_live;
  AudioNode* m_nextFreed = nullptr;
};

// The shared meter rule: the block's mean square folded into meter with a 100 ms time constant;
// returns the new meter (the same one when frames is 0), flushed to 0 below 1e-15.
float UpdateMeter(float meter, const float* block, uint32_t frames, uint32_t channels, float sampleRate);

// A gain stage with a smoothed two-stage low-pass filter (12 dB per octave) and an output meter.
class LowpassNode final : public AudioNode {
 public:
  // A new node at the sample rate (0 means 48000); null when the engine is null.
  static LowpassNode* Create(AudioEngine* engine, unsigned sampleRate);
  // Queues the node's destruction; null is allowed.
  static void Destroy(LowpassNode* node);
  // Target gain max(0, gain); nothing for a null node.
  static void SetGain(LowpassNode* node, float gain);
  // Target cutoff clamped to [20, 20000] Hz (20000 is open); nothing for a null node.
  static void SetCutoff(LowpassNode* node, float hz);
  // RMS of the output over roughly the last 100 ms; 0 for a null node.
  static float Level(const LowpassNode* node);

  float TargetGain() const { return m_gain.load(std::memory_order_relaxed); }
  float TargetCutoff() const { return m_cutoff.load(std::memory_order_relaxed); }
  float SampleRate() const { return m_sampleRate; }
  void Process(const float* in, uint32_t frames, float* out) override;

 private:
  LowpassNode(AudioEngine& engine, float sampleRate);
  float m_sampleRate;
  std::atomic<float> m_gain{1.0f};
  std::atomic<float> m_cutoff{20000.0f};
  float m_smoothedGain = 1.0f;
  float m_smoothedCoefficient = 1.0f;
  float m_left1 = 0.0f, m_right1 = 0.0f, m_left2 = 0.0f, m_right2 = 0.0f;
  std::atomic<float> m_meter{0.0f};
};

// One stereo reverb: dry input at unity plus a Freeverb-style late reverb behind a pre-delay and a
// single mono echo line; meters its wet signal and its output.
class ReverbNode final : public AudioNode {
 public:
  static constexpr int kCombs = 8;
  static constexpr int kAllpasses = 4;

  // A new node at the sample rate (0 means 48000) with every line sized; null when the engine is null.
  static ReverbNode* Create(AudioEngine* engine, unsigned sampleRate);
  // Queues the node's destruction (its buffers go with it); null is allowed.
  static void Destroy(ReverbNode* node);
  // Copies the preset into the targets, wet and echo raised to at least 0; nothing for a null node.
  static void SetParams(ReverbNode* node, const ReverbPreset& preset);
  // RMS of the wet signal over roughly the last 100 ms; 0 for a null node.
  static float Level(const ReverbNode* node);
  // RMS of the node's output over roughly the last 100 ms; 0 for a null node.
  static float OutputLevel(const ReverbNode* node);

  ReverbPreset Targets() const;
  float SampleRate() const { return m_sampleRate; }
  // Line lengths in samples (channel 0 left, 1 right).
  size_t CombLength(int channel, int index) const { return m_combs[channel][index].buffer.size(); }
  size_t AllpassLength(int channel, int index) const { return m_allpasses[channel][index].buffer.size(); }
  size_t PreDelayLength() const { return m_preDelay.buffer.size(); }
  size_t EchoLength() const { return m_echoLine.buffer.size(); }
  void Process(const float* in, uint32_t frames, float* out) override;

 private:
  ReverbNode(AudioEngine& engine, float sampleRate);
  struct Line {
    std::vector<float> buffer;
    size_t index = 0;
    float store = 0.0f;  // the combs' damping filter
  };
  float ReadDelayed(const Line& line, double delay) const;

  float m_sampleRate;
  std::atomic<float> m_wet{0.0f}, m_room{0.5f}, m_damping{0.5f}, m_preDelayTarget{0.0f}, m_echo{0.0f},
      m_echoDelay{0.3f}, m_echoFeedback{0.3f};
  float m_smoothedWet = 0.0f, m_smoothedEcho = 0.0f, m_smoothedEchoFeedback = 0.3f, m_smoothedCombFeedback = 0.84f,
        m_smoothedDamping = 0.2f;
  // The delays in samples glide in double: in float their last steps round away and a delay stalls
  // several samples short of its target.
  double m_smoothedPreDelay = 0.0, m_smoothedEchoDelay = 0.3;
  Line m_combs[2][kCombs];
  Line m_allpasses[2][kAllpasses];
  Line m_preDelay;
  Line m_echoLine;
  std::atomic<float> m_wetMeter{0.0f}, m_outputMeter{0.0f};
  std::vector<float> m_scratch;
};

// A 3-float value written by the main thread, read by the device thread without waiting. The
// values are stored with release and loaded with acquire, so a reader that sees any new value also
// sees the odd sequence number of the write under way.
struct SeqVec3 {
  std::atomic<uint32_t> seq{0};
  std::atomic<float> x{0.0f}, y{0.0f}, z{0.0f};
  void Store(AudioVec3 v) {
    uint32_t s = seq.load(std::memory_order_relaxed);
    seq.store(s + 1, std::memory_order_relaxed);
    x.store(v.x, std::memory_order_release);
    y.store(v.y, std::memory_order_release);
    z.store(v.z, std::memory_order_release);
    seq.store(s + 2, std::memory_order_release);
  }
  // Keeps *v when a write is under way (two tries).
  void Load(AudioVec3* v) const {
    for (int attempt = 0; attempt < 2; ++attempt) {
      uint32_t s1 = seq.load(std::memory_order_acquire);
      if (s1 & 1u) continue;
      AudioVec3 r{x.load(std::memory_order_acquire), y.load(std::memory_order_acquire),
                  z.load(std::memory_order_acquire)};
      if (seq.load(std::memory_order_relaxed) == s1) {
        *v = r;
        return;
      }
    }
  }
  AudioVec3 Peek() const {
    return {x.load(std::memory_order_relaxed), y.load(std::memory_order_relaxed), z.load(std::memory_order_relaxed)};
  }
};

struct SoundData;  // a decoded buffer or a stream, private to the engine

// A sound: a file played through a resampler, a fader, a volume and an optional spatialiser.
// No input bus, one stereo output. Created stopped and attached to nothing.
class Sound final : public AudioNode {
 public:
  enum class Load { Decoded, Streamed };

  // Decoded sounds share one buffer per path (decoded once, freed with its last sound); streamed
  // ones are fed by the engine's decoder thread. Null, with the reason in *error, when the file
  // can't be opened or decoded.
  static Sound* Create(AudioEngine& engine, const std::string& path, Load load, std::string* error = nullptr);
  // Queues the sound's destruction; null is allowed.
  static void Destroy(Sound* sound);

  // Starts playing (rewinding first when it had reached its end); Stop stops at once.
  void Start();
  void Stop();
  // Fades to silence over the frames, then stops.
  void StopWithFade(uint64_t frames);
  // Fades from a level (a negative one means the current level) to another over the frames,
  // beginning at the engine frame start (kNever: now). Before it begins the level holds.
  void SetFade(float from, float to, uint64_t frames, uint64_t startFrame = kNever);
  // The fader's level as the device thread last applied it (1 until a fade is set).
  float FadeLevel() const { return m_fadeLevel.load(std::memory_order_relaxed); }

  void SetVolume(float volume) { m_volume.store(volume, std::memory_order_relaxed); }
  float Volume() const { return m_volume.load(std::memory_order_relaxed); }
  // Playback-rate factor (negative counts as 0).
  void SetPitch(float pitch) { m_pitch.store(pitch, std::memory_order_relaxed); }
  float Pitch() const { return m_pitch.load(std::memory_order_relaxed); }
  void SetLooping(bool loop);
  bool IsLooping() const;
  // The device thread moves there before its next read (the file's own frames).
  void SeekToFrame(uint64_t frame);
  // A non-looping sound that played its last frame (until started or sought again).
  bool AtEnd() const;
  bool IsPlaying() const override;
  bool IsStreamed() const;
  // Position and length in the file's frames; the file's sample rate.
  uint64_t CursorFrames() const { return m_cursor.load(std::memory_order_relaxed); }
  uint64_t LengthFrames() const;
  uint32_t FileSampleRate() const;

  // Spatialiser (on by default): inverse distance min / (min + rolloff (clamp(d, min, max) - min)),
  // constant-power pan in the listener's frame, doppler on the source-listener line.
  void SetSpatialization(bool enabled) { m_spatial.store(enabled, std::memory_order_relaxed); }
  bool IsSpatialized() const { return m_spatial.load(std::memory_order_relaxed); }
  void SetPosition(AudioVec3 position);
  void SetVelocity(AudioVec3 velocity);
  AudioVec3 Position() const;
  void SetMinDistance(float d) { m_minDistance.store(d, std::memory_order_relaxed); }
  void SetMaxDistance(float d) { m_maxDistance.store(d, std::memory_order_relaxed); }
  void SetRolloff(float r) { m_rolloff.store(r, std::memory_order_relaxed); }
  void SetDopplerFactor(float f) { m_dopplerFactor.store(f, std::memory_order_relaxed); }
  float MinDistance() const { return m_minDistance.load(std::memory_order_relaxed); }
  float MaxDistance() const { return m_maxDistance.load(std::memory_order_relaxed); }
  float DopplerFactor() const { return m_dopplerFactor.load(std::memory_order_relaxed); }
  // The doppler pitch the spatialiser last computed (1 when not spatialised).
  float DopplerPitch() const { return m_dopplerPitch.load(std::memory_order_relaxed); }

  void Process(const float* in, uint32_t frames, float* out) override;
  ~Sound() override;

 private:
  friend class AudioEngine;
  friend struct AudioGraph;
  Sound(AudioEngine& engine, std::shared_ptr<SoundData> data);
  void ApplyStart(uint32_t sequence);
  void ApplyFade(float from, float to, uint64_t frames, uint64_t startFrame);
  void ApplySeek(uint64_t frame);
  bool FetchFrame(float frame[2]);
  bool RefillInput();
  bool StreamStarved(uint64_t framesNeeded);
  void Spatialise(float gains[2], float& pitch);

  std::shared_ptr<SoundData> m_data;
  std::atomic<float> m_volume{1.0f}, m_pitch{1.0f}, m_minDistance{1.0f}, m_maxDistance{3.402823e38f},
      m_rolloff{1.0f}, m_dopplerFactor{1.0f}, m_dopplerPitch{1.0f}, m_fadeLevel{1.0f};
  std::atomic<bool> m_spatial{true};
  std::atomic<int64_t> m_seekTarget{-1};
  std::atomic<uint64_t> m_cursor{0};
  std::atomic<bool> m_atEnd{false};
  std::atomic<uint32_t> m_appliedStarts{0};
  uint32_t m_requestedStarts = 0;
  SeqVec3 m_position, m_velocity;

  // Device thread only.
  struct Fade {
    float from = 1.0f, to = 1.0f, level = 1.0f;
    uint64_t start = 0, length = 0;
    bool active = false;
  } m_fade;
  float m_prev[2] = {0, 0}, m_next[2] = {0, 0};
  bool m_prevReal = false, m_nextReal = false, m_primed = false;
  double m_frac = 0.0;
  uint64_t m_readFrame = 0;    // decoded: the file frame of the next fetch
  uint64_t m_playFrame = 0;    // the file frame being played (the cursor)
  uint64_t m_streamWait = 0;   // the seek the decoder must finish before a stream plays again
  float m_input[512];          // frames fetched ahead from the source, stereo
  uint32_t m_inputCount = 0, m_inputPos = 0;
  bool m_sourceEnded = false;
  float m_gains[2] = {1.0f, 1.0f};
  bool m_gainsValid = false;
  AudioVec3 m_lastPosition, m_lastVelocity;
};

// The engine: graph, endpoint, clock, listener, decoded-file cache, decoder thread and device.
class AudioEngine {
 public:
  static constexpr uint32_t kChannels = 2;
  static constexpr uint32_t kMaxBlockFrames = 4096;
  static constexpr uint32_t kDeviceBufferFrames = 1024;

  // An engine mixing at the sample rate (0 means 48000), with no device open.
  explicit AudioEngine(uint32_t sampleRate = 48000);
  // Closes the device and stops the decoder thread, then frees what was destroyed.
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  uint32_t SampleRate() const;
  // The node everything mixes into; it feeds the device.
  AudioNode* Endpoint();
  // Frames mixed since the engine was made.
  uint64_t TimeFrames() const;

  // Opens an SDL2 playback device (float, stereo, 48 kHz; name null for the default) on the
  // driver SDL_AUDIODRIVER names, or on SDL's paced "dummy" driver when dummyDriver is set. It
  // starts stopped. False, with SDL's reason in *error, when it can't; the graph is kept either way.
  bool OpenDevice(const char* name, bool dummyDriver, std::string* error = nullptr);
  // An offline device: nothing plays until Render is called. Replaces any open device.
  void OpenOfflineDevice();
  // Closes whatever device is open; graph and sounds stay.
  void CloseDevice();
  // Starts or stops the device's callback; false when no SDL device is open.
  bool StartDevice();
  bool StopDevice();
  bool IsDeviceOpen() const;
  bool IsOffline() const;
  // The SDL driver in use ("dummy", "disk", "pulseaudio", ...), "" when none.
  std::string DriverName() const;
  // The playback devices SDL lists on its driver (starting SDL's audio when needed).
  std::vector<std::string> PlaybackDeviceNames(bool dummyDriver = false);
  // Called on the device thread after every callback of an SDL device with the frames it mixed
  // and the steady clock (seconds) when the callback began and ended; it must neither allocate nor
  // lock. Set it while no device runs; null removes it.
  using MixObserver = void (*)(void* user, uint32_t frames, double begin, double end);
  void SetMixObserver(MixObserver observer, void* user);
  // Offline device only: mixes frames stereo frames into out; returns the frames mixed (0 when
  // the device isn't offline).
  uint32_t Render(float* out, uint32_t frames);

  // Queues the node's destruction: the device thread detaches it and hands it back, and
  // CollectGarbage frees it. Null is allowed.
  void Destroy(AudioNode* node);
  // Frees the nodes the device thread has let go of. Main thread.
  void CollectGarbage();

  // One listener: position, facing direction, world up, velocity.
  void SetListenerPosition(AudioVec3 p);
  void SetListenerDirection(AudioVec3 d);
  void SetListenerUp(AudioVec3 u);
  void SetListenerVelocity(AudioVec3 v);
  // The values last set (the device thread picks them up at its next block).
  AudioVec3 ListenerPosition() const;
  AudioVec3 ListenerDirection() const;
  AudioVec3 ListenerUp() const;
  AudioVec3 ListenerVelocity() const;

  // How many files were decoded into the cache since the engine was made.
  uint64_t DecodeCount() const;
  // Waits (up to the time) until every stream's ring is full or at its end. False on time-out.
  bool WaitForStreams(double seconds = 2.0);
  // True on the device thread while the engine mixes (the mixing callback or Render).
  static bool InMixingThread();

  struct Impl;

 private:
  friend class AudioNode;
  friend class Sound;
  friend struct AudioGraph;
  Impl& impl() { return *m_impl; }
  void Mix(float* out, uint32_t frames);
  static void DeviceCallback(void* user, unsigned char* stream, int length);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qs

// A sound node: its source (a shared decoded buffer or a stream's ring), the linear resampler at
// file rate / engine rate x pitch x doppler, the fader, the volume and the spatialiser.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "EngineImpl.h"

namespace qs {

namespace {

// Main-thread calls either queue a command or store an atomic; Process picks these up on the
// device thread. For each block it applies a pending seek, works out gains and step, and checks
// that a stream has enough frames. It then interpolates between m_prev and m_next, which
// FetchFrame feeds from m_input and RefillInput tops up from the decoded buffer or the ring. A
// stream's seek takes a detour through the decoder thread: ApplySeek posts a numbered request, and
// StreamStarved keeps the sound silent until it is answered.
constexpr float kSpeedOfSound = 343.3f;
constexpr double kMaxStep = 64.0;
constexpr uint32_t kInputFrames = 256;

AudioVec3 Sub(AudioVec3 a, AudioVec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float Dot(AudioVec3 a, AudioVec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float Length(AudioVec3 a) { return std::sqrt(Dot(a, a)); }
AudioVec3 Cross(AudioVec3 a, AudioVec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

}  // namespace

Sound* Sound::Create(AudioEngine& engine, const std::string& path, Load load, std::string* error) {
  engine.CollectGarbage();
  AudioEngine::Impl& e = engine.impl();
  auto data = std::make_shared<SoundData>();
  data->path = path;
  if (load == Load::Decoded) {
    std::shared_ptr<DecodedBuffer> buffer;
    auto it = e.cache.find(path);
    // The cache holds weak pointers, so a buffer lives only as long as something uses it. Once it
    // is gone, lock gives null and the file is decoded again.
    if (it != e.cache.end()) buffer = it->second.lock();
    if (!buffer) {
      buffer = DecodeFile(path, error);
      if (!buffer) return nullptr;
      e.cache[path] = buffer;
      ++e.decodeCount;
    }
    data->sampleRate = buffer->sampleRate;
    data->lengthFrames = buffer->frames;
    data->decoded = std::move(buffer);
  } else {
    // Streams are not cached: a ring has a single read position, so two sounds cannot share one.
    data->stream = OpenStream(path, &data->sampleRate, &data->lengthFrames, error);
    if (!data->stream) return nullptr;
    e.decoder->Add(data->stream);
  }
  return new Sound(engine, std::move(data));
}

void Sound::Destroy(Sound* sound) {
  if (sound) sound->Engine().Destroy(sound);
}

Sound::Sound(AudioEngine& engine, std::shared_ptr<SoundData> data)
    : AudioNode(engine, AudioNodeDesc{0, 1, 2, false}), m_data(std::move(data)) {
  // Not yet known to the device thread, so both views start stopped here.
  m_state = NodeState::Stopped;
  m_live.state = NodeState::Stopped;
}

Sound::~Sound() {
  // The decoder thread has its own shared pointer to the stream and would otherwise go on serving
  // a ring that nobody reads.
  if (m_data->stream) Engine().impl().decoder->Remove(m_data->stream.get());
}

// ---- main thread ----

void Sound::Start() {
  m_state = NodeState::Started;
  m_stopTime = kNever;  // a stop with a fade ends with its fade
  AudioCommand c;
  c.type = AudioCommand::Type::SoundStart;
  c.node = this;
  // The count travels in the frame field and comes back through m_appliedStarts, which lets AtEnd
  // see whether this start has been applied yet.
  c.frame = ++m_requestedStarts;
  Engine().impl().Push(c);
}

void Sound::Stop() { SetState(NodeState::Stopped); }

void Sound::StopWithFade(uint64_t frames) {
  // Sets the main thread's own view of the stop time at once; the queued command carries only the
  // fade's length.
  m_stopTime = Engine().TimeFrames() + frames;
  AudioCommand c;
  c.type = AudioCommand::Type::StopWithFade;
  c.node = this;
  c.length = frames;
  Engine().impl().Push(c);
}

void Sound::SetFade(float from, float to, uint64_t frames, uint64_t startFrame) {
  AudioCommand c;
  c.type = AudioCommand::Type::Fade;
  c.node = this;
  c.from = from;
  c.to = to;
  c.length = frames;
  c.frame = startFrame;
  Engine().impl().Push(c);
}

void Sound::SetLooping(bool loop) {
  // The flag is kept twice: Process and the decoded path read this one, while the stream has its
  // own copy. The wake lets the decoder notice the change without delay.
  m_data->looping.store(loop, std::memory_order_relaxed);
  if (m_data->stream) {
    m_data->stream->looping.store(loop, std::memory_order_relaxed);
    Engine().impl().decoder->Wake();
  }
}

bool Sound::IsLooping() const { return m_data->looping.load(std::memory_order_relaxed); }

// Holds one pending seek, in frames at the file's rate, so a later call before the next block
// replaces an earlier one. A negative value means none is pending.
void Sound::SeekToFrame(uint64_t frame) { m_seekTarget.store(int64_t(frame), std::memory_order_relaxed); }

bool Sound::AtEnd() const {
  // A start or seek still in the queue has already left the end behind.
  return m_atEnd.load(std::memory_order_acquire) &&
         m_appliedStarts.load(std::memory_order_relaxed) == m_requestedStarts &&
         m_seekTarget.load(std::memory_order_relaxed) < 0;
}

bool Sound::IsPlaying() const { return AudioNode::IsPlaying() && !AtEnd(); }

bool Sound::IsStreamed() const { return m_data->stream != nullptr; }

uint64_t Sound::LengthFrames() const { return m_data->lengthFrames; }

uint32_t Sound::FileSampleRate() const { return m_data->sampleRate; }

void Sound::SetPosition(AudioVec3 position) { m_position.Store(position); }

void Sound::SetVelocity(AudioVec3 velocity) { m_velocity.Store(velocity); }

AudioVec3 Sound::Position() const { return m_position.Peek(); }

// ---- device thread ----

void Sound::ApplyStart(uint32_t sequence) {
  // Only a sound that ran to its end is rewound; one that was stopped midway carries on from where
  // it was.
  if (m_atEnd.load(std::memory_order_relaxed)) ApplySeek(0);
  m_live.stopTime = kNever;
  m_appliedStarts.store(sequence, std::memory_order_relaxed);
}

void Sound::ApplyFade(float from, float to, uint64_t frames, uint64_t startFrame) {
  uint64_t now = Engine().impl().clock.load(std::memory_order_relaxed);
  // A negative start level means "from the current level", so a new fade can take over from a
  // running one without a jump. A start frame of kNever means now.
  m_fade.from = from < 0.0f ? m_fade.level : from;
  m_fade.to = to;
  m_fade.length = frames;
  m_fade.start = startFrame == kNever ? now : startFrame;
  m_fade.active = true;
}

void Sound::ApplySeek(uint64_t frame) {
  if (m_data->decoded) {
    m_readFrame = std::min<uint64_t>(frame, m_data->decoded->frames);
  } else {
    StreamState& s = *m_data->stream;
    uint64_t sequence = s.seekRequested.load(std::memory_order_relaxed) + 1;
    // The frame is stored before the sequence number is released, so a thread that sees the new
    // number also sees the frame that belongs to it.
    s.seekFrame.store(frame, std::memory_order_relaxed);
    s.seekRequested.store(sequence, std::memory_order_release);
    m_streamWait = sequence;
  }
  m_playFrame = frame;
  // Drops the interpolation pair and the fetched input, so nothing from the old position is heard
  // after the seek.
  m_primed = false;
  m_inputCount = m_inputPos = 0;
  m_sourceEnded = false;
  m_frac = 0.0;
  m_cursor.store(frame, std::memory_order_relaxed);
  m_atEnd.store(false, std::memory_order_release);
}

bool Sound::StreamStarved(uint64_t framesNeeded) {
  StreamState& s = *m_data->stream;
  if (m_streamWait) {
    if (s.seekDone.load(std::memory_order_acquire) < m_streamWait) return true;
    // Jumps to the write count at which the new position's data began. If reading stood at 3000
    // and the seek took effect at 5000, the 2000 stale frames between are skipped.
    s.read.store(s.seekDoneWritten.load(std::memory_order_relaxed), std::memory_order_release);
    m_streamWait = 0;
  }
  // No more frames will come, so the remainder has to play even if it is shorter than the block
  // needs.
  if (s.ended.load(std::memory_order_acquire)) return false;
  uint64_t have = s.written.load(std::memory_order_acquire) - s.read.load(std::memory_order_relaxed) +
                  (m_inputCount - m_inputPos);
  return have < framesNeeded;
}

// Fetches up to kInputFrames frames ahead; false when the source gave none.
bool Sound::RefillInput() {
  m_inputCount = m_inputPos = 0;
  if (m_data->decoded) {
    const DecodedBuffer& b = *m_data->decoded;
    while (m_inputCount < kInputFrames) {
      if (m_readFrame >= b.frames) {
        // Wrapping inside the fill joins the loop without a gap: a 100-frame buffer fills 256
        // frames as 100, 100 and 56. The test for zero frames keeps an empty looping buffer from
        // spinning here forever.
        if (!m_data->looping.load(std::memory_order_relaxed) || b.frames == 0) {
          m_sourceEnded = true;
          break;
        }
        m_readFrame = 0;
      }
      uint64_t n = std::min<uint64_t>(kInputFrames - m_inputCount, b.frames - m_readFrame);
      std::memcpy(m_input + m_inputCount * 2, b.samples.data() + m_readFrame * 2, sizeof(float) * n * 2);
      m_inputCount += uint32_t(n);
      m_readFrame += n;
    }
    return m_inputCount > 0;
  }
  StreamState& s = *m_data->stream;
  uint64_t r = s.read.load(std::memory_order_relaxed);
  // The acquire makes the samples written before this count visible to the copy below.
  uint64_t avail = s.written.load(std::memory_order_acquire) - r;
  if (avail == 0) {
    // A stream told to loop after its end was decoded runs dry until the decoder starts it over.
    if (s.ended.load(std::memory_order_acquire) && r >= s.endWritten.load(std::memory_order_relaxed) &&
        !s.looping.load(std::memory_order_relaxed))
      m_sourceEnded = true;
    return false;
  }
  uint64_t n = std::min<uint64_t>(avail, kInputFrames);
  for (uint64_t i = 0; i < n; ++i) {
    // The counters never wrap to the ring's size, so the slot is taken here: frame 32770 is slot
    // 2, which starts at float 4.
    uint64_t at = ((r + i) % StreamState::kRingFrames) * 2;
    m_input[i * 2] = s.ring[at];
    m_input[i * 2 + 1] = s.ring[at + 1];
  }
  // Published only after the copy, because it gives the slots back to the decoder thread for
  // overwriting.
  s.read.store(r + n, std::memory_order_release);
  m_inputCount = uint32_t(n);
  return true;
}

bool Sound::FetchFrame(float frame[2]) {
  if (m_inputPos == m_inputCount && !RefillInput()) {
    frame[0] = frame[1] = 0.0f;
    // A stream that ran dry mid-block plays a silent frame; only the real end ends the sound.
    return !m_sourceEnded;
  }
  frame[0] = m_input[m_inputPos * 2];
  frame[1] = m_input[m_inputPos * 2 + 1];
  ++m_inputPos;
  return true;
}

void Sound::Spatialise(float gains[2], float& pitch) {
  const ListenerState& l = Engine().impl().listener;
  m_position.Load(&m_lastPosition);
  m_velocity.Load(&m_lastVelocity);
  AudioVec3 toSource = Sub(m_lastPosition, l.position);
  float d = Length(toSource);
  const bool far = !std::isfinite(d);  // so far apart the distance overflows: heard from far away, ahead

  float minD = m_minDistance.load(std::memory_order_relaxed);
  float maxD = std::max(minD, m_maxDistance.load(std::memory_order_relaxed));
  float rolloff = m_rolloff.load(std::memory_order_relaxed);
  // Inverse distance law, with the distance held between the two limits. With minimum 1, rolloff 1
  // and distance 4, the gain is 1 / (1 + 3) = 0.25; nearer than the minimum it stays at 1.
  float denominator = minD + rolloff * (std::clamp(d, minD, maxD) - minD);
  float attenuation = denominator > 0.0f ? minD / denominator : 1.0f;
  // Written as a negation so that it catches NaN as well as negative values.
  if (!(attenuation >= 0.0f)) attenuation = 1.0f;
  attenuation = std::min(attenuation, 1.0f);

  // Constant power from the source's side: the angle runs from 0 (left) to pi/2 (right).
  float side = 0.0f;
  AudioVec3 right = Cross(l.direction, l.up);
  float rightLength = Length(right);
  if (!far && d > 1e-6f && rightLength > 1e-6f)
    side = std::clamp(Dot(toSource, right) / (d * rightLength), -1.0f, 1.0f);
  if (!std::isfinite(side)) side = 0.0f;
  // A source straight ahead gives an angle of pi/4, where both gains are 1.414 * 0.707 = 1, the
  // same as an unplaced sound. Fully to the right they are 0 and 1.414.
  float angle = (side + 1.0f) * 0.25f * 3.14159265f;
  gains[0] = attenuation * 1.41421356f * std::cos(angle);
  gains[1] = attenuation * 1.41421356f * std::sin(angle);

  // OpenAL's doppler: speeds along the source-listener line, capped at c / f.
  float f = std::max(0.0f, m_dopplerFactor.load(std::memory_order_relaxed));
  pitch = 1.0f;
  if (f > 0.0f && d > 1e-6f && !far) {
    AudioVec3 sourceToListener = Sub(l.position, m_lastPosition);
    float cap = kSpeedOfSound / f;
    float vListener = std::min(Dot(l.velocity, sourceToListener) / d, cap);
    float vSource = std::min(Dot(m_lastVelocity, sourceToListener) / d, cap);
    // The floor prevents a division by zero when the source approaches at the capped speed. With
    // factor 1 and a still listener, a source approaching at 34.33 gives 343.3 / 308.97, a pitch
    // of about 1.11.
    float denominatorD = std::max(kSpeedOfSound - f * vSource, 1e-3f);
    pitch = std::max(0.0f, (kSpeedOfSound - f * vListener) / denominatorD);
  }
  if (!std::isfinite(pitch)) pitch = 1.0f;  // a voice never plays at a pitch that is not a number
  m_dopplerPitch.store(pitch, std::memory_order_relaxed);
}

void Sound::Process(const float*, uint32_t frames, float* out) {
  // The exchange takes the request and clears it in one step, so each seek is applied once. It
  // comes before the end test because a seek revives a finished sound.
  int64_t seek = m_seekTarget.exchange(-1, std::memory_order_relaxed);
  if (seek >= 0) ApplySeek(uint64_t(seek));
  if (m_atEnd.load(std::memory_order_relaxed)) {
    std::memset(out, 0, sizeof(float) * frames * 2);
    return;
  }

  bool spatial = m_spatial.load(std::memory_order_relaxed);
  float gains[2] = {1.0f, 1.0f};
  float doppler = 1.0f;
  if (spatial)
    Spatialise(gains, doppler);
  else
    m_dopplerPitch.store(1.0f, std::memory_order_relaxed);
  // File frames consumed per output frame: a 44100 Hz file in a 48000 Hz engine at pitch 1 steps
  // by 0.91875.
  double step = double(m_data->sampleRate) / double(Engine().SampleRate()) *
                double(std::max(0.0f, m_pitch.load(std::memory_order_relaxed))) * double(doppler);
  step = std::min(step, kMaxStep);

  // Frames this block may fetch, with room for the two that priming takes. The cap is needed
  // because a fast step can ask for more than the ring holds: 512 frames at step 64 already
  // advance by 32768, and such a need might never be met.
  uint64_t needed = std::min<uint64_t>(uint64_t(m_frac + step * frames) + 3, StreamState::kRingFrames);
  if (m_data->stream && StreamStarved(needed)) {
    std::memset(out, 0, sizeof(float) * frames * 2);  // an empty ring plays silence
    // Leaves the read position and the interpolation state alone, so playback resumes at the same
    // place. A fade is timed by the engine clock and therefore moves on during the silence.
    return;
  }
  if (!m_primed) {
    m_prevReal = FetchFrame(m_prev);
    m_nextReal = FetchFrame(m_next);
    m_primed = true;
  }

  // The first block takes its gains directly, as there is no earlier value to ramp from.
  if (!m_gainsValid) {
    m_gains[0] = gains[0];
    m_gains[1] = gains[1];
    m_gainsValid = true;
  }
  const float startGains[2] = {m_gains[0], m_gains[1]};
  const float volume = m_volume.load(std::memory_order_relaxed);
  const uint64_t length = m_data->lengthFrames;
  const bool looping = m_data->looping.load(std::memory_order_relaxed);
  uint64_t now = Engine().impl().clock.load(std::memory_order_relaxed);

  uint32_t i = 0;
  for (; i < frames; ++i) {
    // The sound ends when m_prev is no longer real, one step after m_next. The last true frame is
    // thus still played, gliding into the silent frame behind it.
    if (!m_prevReal) break;
    float l = m_prev[0] + (m_next[0] - m_prev[0]) * float(m_frac);
    float r = m_prev[1] + (m_next[1] - m_prev[1]) * float(m_frac);

    // The fader, frame by frame.
    uint64_t t = now + i;
    if (m_fade.active && t >= m_fade.start) {
      // Also handles a fade of length zero, which would otherwise divide by zero below.
      if (m_fade.length == 0 || t >= m_fade.start + m_fade.length) {
        m_fade.level = m_fade.to;
        m_fade.active = false;
      } else {
        // Computed from the clock, not added up, so no error builds up: from 1 to 0 over 480
        // frames starting at 1000, frame 1240 has level 0.5.
        m_fade.level = m_fade.from + (m_fade.to - m_fade.from) * float(double(t - m_fade.start) / double(m_fade.length));
      }
    }
    float g = volume * m_fade.level;
    if (spatial) {
      // Ramps from the last block's gains and reaches the new ones exactly on the last frame, so a
      // moving source does not click at block borders.
      float k = float(i + 1) / float(frames);
      float mono = (l + r) * 0.5f * g;
      out[i * 2] = mono * (startGains[0] + (gains[0] - startGains[0]) * k);
      out[i * 2 + 1] = mono * (startGains[1] + (gains[1] - startGains[1]) * k);
    } else {
      out[i * 2] = l * g;
      out[i * 2 + 1] = r * g;
    }

    m_frac += step;
    while (m_frac >= 1.0) {
      m_frac -= 1.0;
      m_prev[0] = m_next[0];
      m_prev[1] = m_next[1];
      m_prevReal = m_nextReal;
      m_nextReal = FetchFrame(m_next);
      // Counts the frames actually stepped over, unlike the source's read position, which runs
      // ahead by whatever is buffered.
      if (++m_playFrame >= length && looping && length > 0) m_playFrame -= length;
    }
  }
  // Reached only by the break above: the rest of the block is silenced and the end is published
  // for AtEnd.
  if (i < frames) {
    std::memset(out + i * 2, 0, sizeof(float) * (frames - i) * 2);
    m_atEnd.store(true, std::memory_order_release);
  }
  m_gains[0] = gains[0];
  m_gains[1] = gains[1];
  m_fadeLevel.store(m_fade.level, std::memory_order_relaxed);
  // Keeps the reported position within the file; a length of 0 sets no limit.
  m_cursor.store(std::min(m_playFrame, length ? length : m_playFrame), std::memory_order_relaxed);
}

}  // namespace qs

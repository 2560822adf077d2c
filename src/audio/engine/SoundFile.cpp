// Sound files through libsndfile (WAV, FLAC, Ogg, MP3 as Debian builds it): whole-file decoding
// for the cache, and the decoder thread that keeps every stream's ring filled.
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "EngineImpl.h"

namespace qs {

namespace {

constexpr sf_count_t kChunkFrames = 4096;

// Mono feeds both sides; with more channels the even ones mix into the left, the odd into the right.
// A float file may hold anything: a sample that is not finite is silence, and none is louder
// than full scale, so one bad file can't blast the mix or fill a filter's memory with 1e30.
void HoldToFullScale(float* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) samples[i] = std::isfinite(samples[i]) ? std::clamp(samples[i], -1.0f, 1.0f) : 0.0f;
}

void ToStereo(const float* in, sf_count_t frames, uint32_t channels, float* out) {
  if (channels == 1) {
    for (sf_count_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = in[i];
    HoldToFullScale(out, size_t(frames) * 2);
    return;
  }
  if (channels == 2) {
    std::memcpy(out, in, sizeof(float) * size_t(frames) * 2);
    HoldToFullScale(out, size_t(frames) * 2);
    return;
  }
  float leftScale = 1.0f / float((channels + 1) / 2), rightScale = 1.0f / float(channels / 2);
  for (sf_count_t i = 0; i < frames; ++i) {
    float l = 0.0f, r = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) (c % 2 == 0 ? l : r) += in[i * channels + c];
    out[2 * i] = l * leftScale;
    out[2 * i + 1] = r * rightScale;
  }
  HoldToFullScale(out, size_t(frames) * 2);
}

SNDFILE* OpenFile(const std::string& path, SF_INFO* info, std::string* error) {
  std::memset(info, 0, sizeof(*info));
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
  if (!file) {
    if (error) *error = sf_strerror(nullptr);
    return nullptr;
  }
  if (info->channels < 1 || info->samplerate < 1) {
    if (error) *error = "no audio in the file";
    sf_close(file);
    return nullptr;
  }
  return file;
}

// The header's frame count is exact for these; MPEG's is an estimate.
bool HeaderLengthExact(const SF_INFO& info) {
  int major = info.format & SF_FORMAT_TYPEMASK;
  return major != SF_FORMAT_MPEG && info.frames > 0 && info.frames != SF_COUNT_MAX;
}

}  // namespace

std::shared_ptr<DecodedBuffer> DecodeFile(const std::string& path, std::string* error) {
  SF_INFO info;
  SNDFILE* file = OpenFile(path, &info, error);
  if (!file) return nullptr;
  auto buffer = std::make_shared<DecodedBuffer>();
  buffer->sampleRate = uint32_t(info.samplerate);
  std::vector<float> chunk(size_t(kChunkFrames) * size_t(info.channels));
  for (;;) {
    sf_count_t got = sf_readf_float(file, chunk.data(), kChunkFrames);
    if (got <= 0) break;
    size_t at = buffer->samples.size();
    buffer->samples.resize(at + size_t(got) * 2);
    ToStereo(chunk.data(), got, uint32_t(info.channels), buffer->samples.data() + at);
  }
  buffer->frames = buffer->samples.size() / 2;
  int status = sf_error(file);
  std::string reason = status != SF_ERR_NO_ERROR ? sf_strerror(file) : "";
  sf_close(file);
  if (reason.empty() && HeaderLengthExact(info) && buffer->frames < uint64_t(info.frames))
    reason = "the file ends before its last frame";
  if (reason.empty() && buffer->frames == 0) reason = "no audio in the file";
  if (!reason.empty()) {
    if (error) *error = reason;
    return nullptr;
  }
  return buffer;
}

StreamState::~StreamState() {
  if (file) sf_close(static_cast<SNDFILE*>(file));
}

std::shared_ptr<StreamState> OpenStream(const std::string& path, uint32_t* sampleRate, uint64_t* length,
                                        std::string* error) {
  SF_INFO info;
  SNDFILE* file = OpenFile(path, &info, error);
  if (!file) return nullptr;
  auto stream = std::make_shared<StreamState>();
  stream->file = file;
  stream->fileChannels = uint32_t(info.channels);
  stream->chunk.resize(size_t(kChunkFrames) * size_t(info.channels));
  *sampleRate = uint32_t(info.samplerate);
  *length = info.frames > 0 && info.frames != SF_COUNT_MAX ? uint64_t(info.frames) : 0;
  // A file that opens but yields nothing is refused now rather than played as silence.
  if (sf_readf_float(file, stream->chunk.data(), 1) != 1 || sf_seek(file, 0, SEEK_SET) != 0) {
    if (error) *error = "no audio in the file";
    return nullptr;
  }
  return stream;
}

// ---- the decoder thread ----

StreamDecoder::StreamDecoder() : m_thread([this] { Run(); }) {}

StreamDecoder::~StreamDecoder() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

void StreamDecoder::Add(const std::shared_ptr<StreamState>& stream) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streams.push_back(stream);
    m_poked = true;
  }
  m_wake.notify_all();
}

void StreamDecoder::Remove(const StreamState* stream) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (size_t i = 0; i < m_streams.size(); ++i)
    if (m_streams[i].get() == stream) {
      m_streams.erase(m_streams.begin() + long(i));
      break;
    }
}

void StreamDecoder::Wake() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_poked = true;
  }
  m_wake.notify_all();
}

bool StreamDecoder::Satisfied(const StreamState& s) {
  if (s.seekRequested.load(std::memory_order_acquire) != s.seekDone.load(std::memory_order_acquire)) return false;
  // A looping stream that reached the end before looping was switched on is not done: the decoder
  // carries on from the start.
  if (s.ended.load(std::memory_order_acquire)) return !s.looping.load(std::memory_order_relaxed);
  return s.written.load(std::memory_order_relaxed) - s.read.load(std::memory_order_relaxed) >= StreamState::kRingFrames;
}

bool StreamDecoder::Fill(StreamState& s) {
  auto* file = static_cast<SNDFILE*>(s.file);
  uint64_t requested = s.seekRequested.load(std::memory_order_acquire);
  if (requested != s.seekDone.load(std::memory_order_relaxed)) {
    sf_seek(file, sf_count_t(s.seekFrame.load(std::memory_order_relaxed)), SEEK_SET);
    s.ended.store(false, std::memory_order_relaxed);
    s.seekDoneWritten.store(s.written.load(std::memory_order_relaxed), std::memory_order_relaxed);
    s.seekDone.store(requested, std::memory_order_release);
  }
  if (s.ended.load(std::memory_order_relaxed)) {
    if (!s.looping.load(std::memory_order_relaxed)) return false;
    // Looping switched on after the end: carry on from the start.
    sf_seek(file, 0, SEEK_SET);
    s.ended.store(false, std::memory_order_release);
  }
  bool wrapped = false;
  for (;;) {
    uint64_t w = s.written.load(std::memory_order_relaxed);
    uint64_t room = StreamState::kRingFrames - (w - s.read.load(std::memory_order_acquire));
    if (room == 0) return true;
    sf_count_t want = sf_count_t(std::min<uint64_t>(room, uint64_t(kChunkFrames)));
    want = std::min<sf_count_t>(want, sf_count_t(StreamState::kRingFrames - w % StreamState::kRingFrames));
    sf_count_t got = sf_readf_float(file, s.chunk.data(), want);
    if (got <= 0) {
      if (s.looping.load(std::memory_order_relaxed) && !wrapped) {
        wrapped = true;  // an empty file must not spin here
        sf_seek(file, 0, SEEK_SET);
        continue;
      }
      s.endWritten.store(w, std::memory_order_relaxed);
      s.ended.store(true, std::memory_order_release);
      return false;
    }
    wrapped = false;
    ToStereo(s.chunk.data(), got, s.fileChannels, s.ring.data() + (w % StreamState::kRingFrames) * 2);
    s.written.store(w + uint64_t(got), std::memory_order_release);
  }
}

void StreamDecoder::Run() {
  std::vector<std::shared_ptr<StreamState>> streams;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait_for(lock, std::chrono::milliseconds(2), [this] { return m_quit || m_poked; });
      if (m_quit) return;
      m_poked = false;
      streams = m_streams;
    }
    for (auto& s : streams) Fill(*s);
    streams.clear();
  }
}

bool StreamDecoder::WaitFilled(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    bool all = true;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (auto& s : m_streams) all = all && Satisfied(*s);
      m_poked = true;
    }
    m_wake.notify_all();
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace qs

// The engine core: node requests queued from the main thread, applied and walked on the device
// thread, and the destroyed nodes handed back for freeing.
#include "EngineImpl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace qs {

namespace {
// One flag per thread, so InMixingThread answers false on the main thread even while the device
// thread is in the middle of a mix.
thread_local bool t_mixing = false;

struct MixingScope {
  MixingScope() { t_mixing = true; }
  ~MixingScope() { t_mixing = false; }
};
}  // namespace

// ---- nodes ----

AudioNode::AudioNode(AudioEngine& engine, const AudioNodeDesc& desc) : m_engine(&engine), m_desc(desc) {}

AudioNode::~AudioNode() = default;

// The checks use only what is fixed at creation, so they can run on the calling thread. True means
// the request was queued: a loop shows only in the live links, and Link drops such an attachment
// later.
bool AudioNode::AttachTo(AudioNode* target) {
  if (!target || target == this || m_desc.outputBuses == 0 || target->m_desc.inputBuses == 0 ||
      target->m_engine != m_engine || m_desc.channels != target->m_desc.channels)
    return false;
  AudioCommand c;
  c.type = AudioCommand::Type::Attach;
  c.node = this;
  c.target = target;
  m_engine->impl().Push(c);
  return true;
}

void AudioNode::Detach() {
  AudioCommand c;
  c.type = AudioCommand::Type::Detach;
  c.node = this;
  m_engine->impl().Push(c);
}

void AudioNode::SetState(NodeState state) {
  m_state = state;
  AudioCommand c;
  c.type = AudioCommand::Type::State;
  c.node = this;
  // The frame field doubles as the flag here: 1 for started, 0 for stopped, as Apply reads it.
  c.frame = state == NodeState::Started ? 1 : 0;
  m_engine->impl().Push(c);
}

void AudioNode::SetStartTime(uint64_t frame) {
  m_startTime = frame;
  AudioCommand c;
  c.type = AudioCommand::Type::StartTime;
  c.node = this;
  c.frame = frame;
  m_engine->impl().Push(c);
}

void AudioNode::SetStopTime(uint64_t frame) {
  m_stopTime = frame;
  AudioCommand c;
  c.type = AudioCommand::Type::StopTime;
  c.node = this;
  c.frame = frame;
  m_engine->impl().Push(c);
}

bool AudioNode::IsPlaying() const {
  uint64_t now = m_engine->TimeFrames();
  return m_state == NodeState::Started && now >= m_startTime && now < m_stopTime;
}

void EndpointNode::Process(const float* in, uint32_t frames, float* out) {
  if (in)
    std::memcpy(out, in, sizeof(float) * frames * AudioEngine::kChannels);
  else
    std::memset(out, 0, sizeof(float) * frames * AudioEngine::kChannels);
}

// ---- the graph on the device thread ----

void AudioGraph::Unlink(AudioNode* source) {
  AudioNode::Live& s = source->m_live;
  if (!s.output) return;
  // Without a previous sibling the source heads its target's input list, so the head itself has to
  // move on.
  if (s.prevSibling)
    s.prevSibling->m_live.nextSibling = s.nextSibling;
  else
    s.output->m_live.firstInput = s.nextSibling;
  if (s.nextSibling) s.nextSibling->m_live.prevSibling = s.prevSibling;
  s.output = s.prevSibling = s.nextSibling = nullptr;
}

void AudioGraph::Link(AudioNode* source, AudioNode* target) {
  // A loop would never end the walk: refuse an attachment that closes one.
  for (AudioNode* n = target; n; n = n->m_live.output)
    if (n == source) return;
  // Done after the loop check, so a refused attachment leaves the old one in place, and before
  // firstInput is read, or a source attached again to the same target could become its own
  // sibling.
  Unlink(source);
  AudioNode::Live& s = source->m_live;
  s.output = target;
  s.nextSibling = target->m_live.firstInput;
  if (s.nextSibling) s.nextSibling->m_live.prevSibling = source;
  target->m_live.firstInput = source;
}

void AudioGraph::Apply(AudioEngine::Impl& e, const AudioCommand& c) {
  AudioNode* n = c.node;
  switch (c.type) {
    case AudioCommand::Type::Attach: Link(n, c.target); break;
    case AudioCommand::Type::Detach: Unlink(n); break;
    case AudioCommand::Type::State: n->m_live.state = c.frame ? NodeState::Started : NodeState::Stopped; break;
    case AudioCommand::Type::StartTime: n->m_live.startTime = c.frame; break;
    case AudioCommand::Type::StopTime: n->m_live.stopTime = c.frame; break;
    case AudioCommand::Type::SoundStart:
      n->m_live.state = NodeState::Started;
      static_cast<Sound*>(n)->ApplyStart(uint32_t(c.frame));
      break;
    case AudioCommand::Type::Fade:
      static_cast<Sound*>(n)->ApplyFade(c.from, c.to, c.length, c.frame);
      break;
    case AudioCommand::Type::StopWithFade: {
      // The clock stands at the first frame not yet mixed, so the fade and the stop time share one
      // origin: at clock 48000 with a length of 4800, the last frame heard is 52799. The -1 starts
      // the fade from the current level, which avoids a jump.
      uint64_t now = e.clock.load(std::memory_order_relaxed);
      static_cast<Sound*>(n)->ApplyFade(-1.0f, 0.0f, c.length, AudioNode::kNever);
      n->m_live.stopTime = now + c.length;
      break;
    }
    case AudioCommand::Type::Destroy: {
      // Both sides are cut so that no live link still points at the node once it is handed over;
      // its inputs survive, unattached. The node then goes onto a lock-free stack. A failed
      // exchange reloads head, so the next pointer is set again on each try, and the release order
      // pairs with the acquire in CollectGarbage.
      Unlink(n);
      while (AudioNode* input = n->m_live.firstInput) Unlink(input);
      AudioNode* head = e.freed.load(std::memory_order_relaxed);
      do {
        n->m_nextFreed = head;
      } while (!e.freed.compare_exchange_weak(head, n, std::memory_order_release, std::memory_order_relaxed));
      break;
    }
  }
}

// Fills out with one block of the node, pulling its inputs depth first. The node runs only for the
// part of the block inside its start and stop times, and the rest is silence: at clock 1000 with
// start 1100, stop 1400 and 512 frames, begin is 100 and end is 400, so Process gets 300 frames.
void AudioGraph::ProcessNode(AudioEngine::Impl& e, AudioNode* node, float* out, uint32_t frames, int depth) {
  const uint32_t ch = AudioEngine::kChannels;
  const AudioNode::Live& live = node->m_live;
  uint64_t now = e.clock.load(std::memory_order_relaxed);
  uint64_t begin = live.startTime > now ? live.startTime - now : 0;
  uint64_t end = live.stopTime > now ? std::min<uint64_t>(frames, live.stopTime - now) : 0;
  // Returning here leaves the inputs unpulled, so nothing upstream advances. The depth limit
  // matches the arena, which holds two block buffers for each level; a deeper chain is silent
  // instead of running past it.
  if (live.state == NodeState::Stopped || begin >= end || depth >= AudioEngine::Impl::kMaxDepth) {
    std::memset(out, 0, sizeof(float) * frames * ch);
    return;
  }
  const float* in = nullptr;
  if (live.firstInput) {
    // Each level has its own pair of buffers: at depth 1 these are slots 2 and 3. An input writes
    // its result into part while summing its own inputs in slots 4 and 5, so the running sum here
    // is never overwritten.
    float* sum = e.Slot(depth * 2);
    float* part = e.Slot(depth * 2 + 1);
    std::memset(sum, 0, sizeof(float) * frames * ch);
    for (AudioNode* input = live.firstInput; input; input = input->m_live.nextSibling) {
      ProcessNode(e, input, part, frames, depth + 1);
      for (uint32_t i = 0; i < frames * ch; ++i) sum[i] += part[i];
    }
    in = sum;
  } else if (node->m_desc.inputBuses > 0 && !node->m_desc.continuous) {
    std::memset(out, 0, sizeof(float) * frames * ch);
    return;
  }
  if (begin > 0) std::memset(out, 0, sizeof(float) * begin * ch);
  // The inputs were mixed for the whole block, so in is shifted by the same begin as out to keep
  // the frames aligned.
  node->Process(in ? in + begin * ch : nullptr, uint32_t(end - begin), out + begin * ch);
  if (end < frames) std::memset(out + end * ch, 0, sizeof(float) * (frames - end) * ch);
  HoldSamples(out + begin * ch, uint32_t(end - begin) * ch);
}

void AudioGraph::HoldSamples(float* samples, uint32_t count) {
  // A gain as large as a float goes, or one NaN, must not turn every node after it into NaN.
  for (uint32_t i = 0; i < count; ++i) {
    const float s = samples[i];
    // The comparison is negated so that NaN, which fails every comparison, takes this branch too.
    // NaN becomes silence, and an infinity becomes the limit with its sign kept.
    if (!(std::fabs(s) <= kLoudestSample)) samples[i] = std::isnan(s) ? 0.0f : std::copysign(kLoudestSample, s);
  }
}

// ---- the engine ----

AudioEngine::Impl::Impl(AudioEngine& engine, uint32_t rate)
    : owner(engine), sampleRate(rate ? rate : 48000), arena(size_t(kMaxDepth) * 2 * kMaxBlockFrames * kChannels) {
  // Mix copies these values over the listener at its start, so they must hold the listener's
  // defaults from the outset and not zeros.
  listenerPosition.Store(listener.position);
  listenerDirection.Store(listener.direction);
  listenerUp.Store(listener.up);
  listenerVelocity.Store(listener.velocity);
}

// Hands a request to whichever thread may apply it. With a device running or offline it waits for
// the next Mix; with neither, it is applied before this returns, so graph changes take effect even
// when nothing mixes.
void AudioEngine::Impl::Push(const AudioCommand& c) {
  while (!commands.TryPush(c)) {
    // Full: a running device drains it within a block; with none running nobody else will.
    if (deviceRunning)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    else
      DrainCommands();
  }
  if (!deviceRunning && !offline) DrainCommands();
}

void AudioEngine::Impl::DrainCommands() {
  AudioCommand c;
  while (commands.TryPop(c)) AudioGraph::Apply(*this, c);
}

AudioEngine::AudioEngine(uint32_t sampleRate) : m_impl(std::make_unique<Impl>(*this, sampleRate)) {
  m_impl->endpoint = std::make_unique<EndpointNode>(*this);
  m_impl->decoder = std::make_unique<StreamDecoder>();
}

AudioEngine::~AudioEngine() {
  // Closing comes first so that no callback walks the graph while nodes are being freed.
  CloseDevice();
  m_impl->DrainCommands();
  CollectGarbage();
  m_impl->decoder.reset();
  m_impl->StopSdlAudio();
}

uint32_t AudioEngine::SampleRate() const { return m_impl->sampleRate; }

AudioNode* AudioEngine::Endpoint() { return m_impl->endpoint.get(); }

uint64_t AudioEngine::TimeFrames() const { return m_impl->clock.load(std::memory_order_relaxed); }

bool AudioEngine::InMixingThread() { return t_mixing; }

void AudioEngine::Mix(float* out, uint32_t frames) {
  MixingScope scope;
  Impl& e = *m_impl;
  // Requests and the listener are taken once per call, so all blocks of a long call share them.
  e.DrainCommands();
  e.listenerPosition.Load(&e.listener.position);
  e.listenerDirection.Load(&e.listener.direction);
  e.listenerUp.Load(&e.listener.up);
  e.listenerVelocity.Load(&e.listener.velocity);
  while (frames > 0) {
    // The arena's buffers hold kMaxBlockFrames, so a longer request is split: 10000 frames go as
    // 4096, 4096 and 1808.
    uint32_t block = std::min(frames, kMaxBlockFrames);
    AudioGraph::ProcessNode(e, e.endpoint.get(), out, block, 0);
    // The device takes nothing past full scale; a sample that is not a number is silence.
    for (size_t i = 0; i < size_t(block) * kChannels; ++i)
      out[i] = std::isfinite(out[i]) ? std::clamp(out[i], -1.0f, 1.0f) : 0.0f;
    // Moved only after the walk, so every node in a block works out its window from the same time.
    e.clock.fetch_add(block, std::memory_order_relaxed);
    out += size_t(block) * kChannels;
    frames -= block;
  }
}

uint32_t AudioEngine::Render(float* out, uint32_t frames) {
  if (!m_impl->offline || !out) return 0;
  Mix(out, frames);
  return frames;
}

void AudioEngine::Destroy(AudioNode* node) {
  // The endpoint belongs to the engine's own unique_ptr, and deleting it here would free it twice.
  if (!node || node == Endpoint()) return;
  AudioCommand c;
  c.type = AudioCommand::Type::Destroy;
  c.node = node;
  m_impl->Push(c);
  // With no device the request has already been applied, so the node is freed before this returns.
  // With one running it is usually freed by a later collection.
  CollectGarbage();
}

void AudioEngine::CollectGarbage() {
  // Taking the whole list in one exchange leaves the device thread free to start a new one. The
  // next pointer is read before the delete, since it lives inside the node.
  AudioNode* n = m_impl->freed.exchange(nullptr, std::memory_order_acquire);
  while (n) {
    AudioNode* next = n->m_nextFreed;
    delete n;
    n = next;
  }
}

void AudioEngine::SetListenerPosition(AudioVec3 p) { m_impl->listenerPosition.Store(p); }
void AudioEngine::SetListenerDirection(AudioVec3 d) { m_impl->listenerDirection.Store(d); }
void AudioEngine::SetListenerUp(AudioVec3 u) { m_impl->listenerUp.Store(u); }
void AudioEngine::SetListenerVelocity(AudioVec3 v) { m_impl->listenerVelocity.Store(v); }
// Peek ignores the sequence number, which is enough here because the main thread, the only writer,
// is also the one reading.
AudioVec3 AudioEngine::ListenerPosition() const { return m_impl->listenerPosition.Peek(); }
AudioVec3 AudioEngine::ListenerDirection() const { return m_impl->listenerDirection.Peek(); }
AudioVec3 AudioEngine::ListenerUp() const { return m_impl->listenerUp.Peek(); }
AudioVec3 AudioEngine::ListenerVelocity() const { return m_impl->listenerVelocity.Peek(); }

uint64_t AudioEngine::DecodeCount() const { return m_impl->decodeCount; }

bool AudioEngine::WaitForStreams(double seconds) { return m_impl->decoder->WaitFilled(seconds); }

}  // namespace qs

// The mixer: snapshot fades, ducking and the bus meters, written to the five bus nodes.
#include <algorithm>
#include <cmath>

#include "audio/AudioEngineBlock.h"

namespace qs {

namespace {

// Keeps one mix record per bus and recomputes it in UpdateMixer, where the gains and cutoffs go to
// the bus nodes. SetSnapshot records where each bus stands and where it should go, SetDuck edits
// the rule list, and the next UpdateMixer turns both, with the stored bus volumes, into one gain
// and one cutoff per bus. BusState returns what that pass left behind, while BusLevel reads the
// node's meter directly.
constexpr float kDefaultAttack = 0.08f;
constexpr float kDefaultRelease = 0.6f;
constexpr float kDuckSnap = 1e-4f;

bool ValidBus(Bus bus) { return static_cast<int>(bus) >= 0 && static_cast<int>(bus) < AudioSystem::kBusCount; }

}  // namespace

void AudioSystem::DefineSnapshot(const std::string& name, const MixSnapshot& entries) {
  m_engine->snapshots[name] = entries;
}

bool AudioSystem::SetSnapshot(const std::string& name, float fade) {
  Engine& e = *m_engine;
  static const MixSnapshot kEmpty;
  const MixSnapshot* snapshot = &kEmpty;
  // "default" is always the built-in empty one, even when a script stored one under that name.
  if (name != "default") {
    auto found = e.snapshots.find(name);
    if (found == e.snapshots.end()) return false;
    snapshot = &found->second;
  }
  for (int bus = 0; bus < kBusCount; ++bus) {
    Engine::BusMix& m = e.mix[bus];
    // Starting from the values last applied, not from the old target, lets a snapshot set in the
    // middle of a fade carry on without a jump.
    m.fromVolume = m.applied.snapshot;
    m.fromCutoff = std::max(20.0f, m.applied.lowpass);
    m.toVolume = 1.0f;
    m.toCutoff = 20000.0f;
    for (const SnapshotEntry& entry : *snapshot) {
      if (static_cast<int>(entry.bus) != bus) continue;
      m.toVolume = std::max(0.0f, entry.volume);
      m.toCutoff = std::clamp(entry.lowpass, 20.0f, 20000.0f);
    }
  }
  e.currentSnapshot = name;
  e.fadeTime = std::max(0.0f, fade);
  e.fadeProgress = 0.0f;
  // With dt 0 the fade goes straight to its end while the ducking does not advance, since its
  // smoothing factor is 1 - exp(0) = 0.
  if (e.fadeTime == 0.0f) UpdateMixer(0.0f);
  return true;
}

const std::string& AudioSystem::CurrentSnapshot() const { return m_engine->currentSnapshot; }

void AudioSystem::SetDuck(const DuckRule& rule) {
  std::vector<DuckRule>& ducks = m_engine->ducks;
  ducks.erase(std::remove_if(ducks.begin(), ducks.end(),
                             [&](const DuckRule& r) { return r.bus == rule.bus && r.by == rule.by; }),
              ducks.end());
  if (rule.amount >= 1.0f || rule.bus == rule.by) return;
  ducks.push_back(rule);
}

std::vector<DuckRule> AudioSystem::Ducks() const { return m_engine->ducks; }

BusMixState AudioSystem::BusState(Bus bus) const {
  if (!ValidBus(bus)) return BusMixState{};
  return m_engine->mix[static_cast<int>(bus)].applied;
}

float AudioSystem::BusLevel(Bus bus) const {
  const Engine& e = *m_engine;
  if (!e.Running() || !ValidBus(bus)) return 0.0f;
  return LowpassNode::Level(e.buses[static_cast<int>(bus)]);
}

void AudioSystem::UpdateMixer(float dt) {
  Engine& e = *m_engine;
  dt = std::max(0.0f, dt);
  if (e.fadeProgress < 1.0f) e.fadeProgress = e.fadeTime > 0.0f ? std::min(1.0f, e.fadeProgress + dt / e.fadeTime) : 1.0f;

  float target[kBusCount], attack[kBusCount], release[kBusCount];
  std::fill(std::begin(target), std::end(target), 1.0f);
  std::fill(std::begin(attack), std::end(attack), kDefaultAttack);
  std::fill(std::begin(release), std::end(release), kDefaultRelease);
  for (const DuckRule& rule : e.ducks) {
    if (!ValidBus(rule.bus) || !ValidBus(rule.by)) continue;
    const int bus = static_cast<int>(rule.bus);
    // The levels are what the device thread measured over the last frames.
    const float level = LowpassNode::Level(e.buses[static_cast<int>(rule.by)]);
    // The deepest duck wins whatever the order of the rules: with amounts 0.5 and 0.35 both
    // triggered, the target is 0.35 with that rule's attack and release.
    if (level > rule.threshold && target[bus] > rule.amount) {
      target[bus] = std::clamp(rule.amount, 0.0f, 1.0f);
      attack[bus] = rule.attack;
      release[bus] = rule.release;
    } else if (target[bus] == 1.0f) {
      // An untriggered rule still lends its release while nothing ducks the bus, so the recovery
      // after a duck runs at the rule's pace and not at the default.
      release[bus] = rule.release;
    }
  }

  const float progress = e.fadeProgress;
  for (int bus = 0; bus < kBusCount; ++bus) {
    Engine::BusMix& m = e.mix[bus];
    BusMixState& a = m.applied;
    a.volume = std::clamp(e.busVolumes[bus], 0.0f, 1.0f);
    a.snapshot = m.fromVolume + (m.toVolume - m.fromVolume) * progress;
    // The cutoff glides by equal ratios, not equal steps: from 20000 to 200 Hz it is at 2000 Hz
    // halfway. The ratio needs ends above 0, hence the 20 Hz floor in SetSnapshot.
    a.lowpass = m.fromCutoff * std::pow(m.toCutoff / m.fromCutoff, progress);
    const float time = m.duckState > target[bus] ? attack[bus] : release[bus];
    // Exponential smoothing: from 1 towards 0.35 with an attack of 0.08 s, a step of 0.08 s covers
    // 63% of the way and gives about 0.59. It only approaches the target, so the next line snaps
    // the last bit.
    m.duckState += (target[bus] - m.duckState) * (1.0f - std::exp(-dt / std::max(0.001f, time)));
    if (std::fabs(m.duckState - target[bus]) <= kDuckSnap) m.duckState = target[bus];
    a.duck = m.duckState;
    a.gain = a.snapshot * a.volume * a.duck;
    LowpassNode::SetGain(e.buses[bus], a.gain);
    LowpassNode::SetCutoff(e.buses[bus], a.lowpass);
    a.level = LowpassNode::Level(e.buses[bus]);
  }
}

}  // namespace qs

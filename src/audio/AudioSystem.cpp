// The audio system's device layer: opening the output (or the silent one), the bus graph, the
// mixing callback's statistics, choosing another output, pausing and shutting down.
#include "audio/AudioSystem.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "app/core/Log.h"
#include "audio/AudioEngineBlock.h"

namespace qs {

namespace {

// Brings the audio engine up and down and keeps its state consistent in between. Init opens a
// device, starts it and builds the node graph, and sets initialised only once all of that worked;
// a failing step undoes its own work, because Shutdown returns at once while the flag is false.
// SelectOutput and SetPaused share the paused flag, and SetTimeScale stores a pitch factor and
// passes it on to the existing voices. Shutdown releases voices and music first, then the graph,
// then the engine.
bool NullRequested() {
  const char* value = std::getenv("QS_AUDIO_NULL");
  return value && value[0] != '\0' && value[0] != '0';
}

std::string Lower(std::string text) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for bytes outside ASCII.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The device thread, after the engine mixed a buffer.
void MixCallback(void* user, uint32_t frames, double begin, double end) {
  // The pointer is the one Init registers with SetMixObserver, the AudioEngine itself and not the
  // Engine block.
  auto* engine = static_cast<AudioEngine*>(user);
  RecordMixCallback(ProcessMixerStats(), ProcessPreviousMixStart(), frames, engine->SampleRate(), begin, end);
}

// Opens a playback device, float stereo at 48 kHz, stopped: null name for the default output.
bool OpenDevice(AudioEngine& engine, const char* name, bool dummy) { return engine.OpenDevice(name, dummy); }

}  // namespace

AudioSystem::AudioSystem() : m_engine(std::make_unique<Engine>()) {}

AudioSystem::~AudioSystem() { Shutdown(); }

bool AudioSystem::Init() {
  Engine& e = *m_engine;
  if (e.initialised) return true;
  e.engine = std::make_unique<AudioEngine>(48000);
  e.engine->SetMixObserver(&MixCallback, e.engine.get());
  e.paused = false;
  e.dummy = false;
  if (e.offline) {
    e.engine->OpenOfflineDevice();
  } else {
    const bool nullMode = NullRequested();
    // When the silent device is asked for, the short-circuit keeps the real output from being
    // opened at all.
    if (nullMode || !OpenDevice(*e.engine, nullptr, false)) {
      if (!OpenDevice(*e.engine, nullptr, true)) {
        e.engine.reset();
        Log("warn ", "Audio device unavailable - running without sound");
        return false;
      }
      e.dummy = true;
      if (nullMode) {
        Log("info ", "Audio: mixing to a silent device (QS_AUDIO_NULL)");
      } else {
        Log("warn ", "Audio device unavailable - mixing to a silent one");
      }
    }
  }
  // The engine starts its device at once, mixing an empty graph until the nodes are wired.
  e.engine->StartDevice();
  if (!BuildGraph()) {
    Log("warn ", "Audio: couldn't build the mixer - running without sound");
    // Nodes were created on this engine, so they go before it is reset. The release also covers a
    // graph that is only partly built.
    ReleaseGraph();
    e.engine.reset();
    return false;
  }
  e.initialised = true;
  return true;
}

bool AudioSystem::BuildGraph() {
  Engine& e = *m_engine;
  AudioEngine* engine = e.engine.get();
  int index = 0;
  // Counts the nodes in creation order, buses 0 to 4 and the reverb 5, and reports the one
  // numbered failNode as not made. The callers then destroy the real node and null its slot, so a
  // forced failure takes the same path as a real one.
  auto made = [&e, &index](auto* node) { return index++ == e.failNode ? nullptr : node; };
  for (int bus = 0; bus < kBusCount; ++bus) {
    e.buses[bus] = LowpassNode::Create(engine, e.NodeRate());
    if (!made(e.buses[bus])) {
      LowpassNode::Destroy(e.buses[bus]);
      e.buses[bus] = nullptr;
    }
  }
  e.reverb = ReverbNode::Create(engine, e.NodeRate());
  if (!made(e.reverb)) {
    ReverbNode::Destroy(e.reverb);
    e.reverb = nullptr;
  }
  // Checked only after every node was tried, so the attaching below can rely on all six.
  if (!e.reverb || std::find(std::begin(e.buses), std::end(e.buses), nullptr) != std::end(e.buses)) return false;

  auto bus = [&e](Bus b) { return e.buses[static_cast<int>(b)]; };
  bus(Bus::Master)->AttachTo(engine->Endpoint());
  bus(Bus::Music)->AttachTo(bus(Bus::Master));
  e.reverb->AttachTo(bus(Bus::Master));
  for (Bus b : {Bus::Effects, Bus::Voice, Bus::Ambience}) bus(b)->AttachTo(e.reverb);
  return true;
}

void AudioSystem::ReleaseGraph() {
  Engine& e = *m_engine;
  ReverbNode::Destroy(e.reverb);
  e.reverb = nullptr;
  for (LowpassNode*& node : e.buses) {
    LowpassNode::Destroy(node);
    // Nulling each slot keeps later calls from reaching a freed node and lets Init fill the graph
    // again.
    node = nullptr;
  }
}

bool AudioSystem::SelectOutput(const std::wstring& id, const std::vector<std::string>& names) {
  Engine& e = *m_engine;
  if (!e.Running()) return false;
  std::string chosenName = "the default output";
  bool chosen = false;
  // An id without names still enters the search, matches nothing and returns false; only when both
  // are empty does the default output get reopened.
  if (!id.empty() || !names.empty()) {
    if (e.engine->IsOffline()) return false;  // nothing to list
    // SDL lists no device ids, so only the name pass can choose.
    for (const std::string& device : e.engine->PlaybackDeviceNames(e.dummy)) {
      // The order of the devices decides, not the order of the names: with devices "USB Speakers"
      // and "Headphones" and the names "headphones" and "usb", the speakers are chosen because
      // they are listed first.
      const std::string lowered = Lower(device);
      for (const std::string& wanted : names) {
        if (lowered.find(Lower(wanted)) != std::string::npos) {
          chosenName = device;
          chosen = true;
          break;
        }
      }
      if (chosen) break;
    }
    if (!chosen) return false;
  }

  if (!OpenDevice(*e.engine, chosen ? chosenName.c_str() : nullptr, e.dummy)) {
    Log("warn ", "Audio: couldn't open %s; back to the default output", chosenName.c_str());
    if (!OpenDevice(*e.engine, nullptr, e.dummy)) {
      Log("warn ", "Audio device unavailable - running without sound");
      return false;
    }
    chosenName = "the default output";
  }
  // OpenDevice leaves the device stopped, so it is started here, unless the game is paused;
  // SetPaused(false) then starts it later.
  if (!e.paused) e.engine->StartDevice();
  Log("info ", "Audio: playing through %s", chosenName.c_str());
  return true;
}

void AudioSystem::SetPaused(bool paused) {
  Engine& e = *m_engine;
  if (!e.Running()) return;
  e.paused = paused;
  if (paused) {
    e.engine->StopDevice();
  } else {
    e.engine->StartDevice();
  }
}

void AudioSystem::SetTimeScale(float scale) {
  Engine& e = *m_engine;
  // An unchanged scale returns early and spares the walk over all voices; infinite and NaN scales
  // are refused before they reach the square root.
  if (!e.Running() || scale == e.lastTimeScale || !std::isfinite(scale)) return;
  e.lastTimeScale = scale;
  // The square root softens the effect: a scale of 0.25 gives pitch 0.5 and 4 gives 2, while 0.04
  // would give 0.2 and is held at 0.4.
  e.pitchFactor = std::clamp(std::sqrt(scale), 0.4f, 2.0f);
  for (std::vector<Voice>* list : {&e.entityVoices, &e.oneShots}) {
    for (Voice& voice : *list) {
      const float pitch = e.VoicePitch(voice);
      if (voice.sound && pitch > 0.0f) voice.sound->SetPitch(pitch);
    }
  }
}

void AudioSystem::Shutdown() {
  Engine& e = *m_engine;
  if (!e.initialised) return;
  // Sounds are attached to the bus nodes, so voices and music are released while those nodes still
  // exist.
  ClearEntityVoices();
  e.ReleaseAll(e.oneShots);
  ReleaseMusic();
  ReleaseGraph();
  e.engine.reset();  // closes the device, then frees every node handed back
  e.initialised = false;
}

}  // namespace qs

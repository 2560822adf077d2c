// The audio benchmarks' mixing graph on an offline engine: five bus low-pass nodes and the reverb
// wired as the audio system wires them (master to the endpoint, music and reverb to master, the
// other three buses to the reverb), and each voice through a low-pass node of its own.
#pragma once

#include "audio/engine/AudioEngine.h"

#include <string>
#include <vector>

namespace qs::bench {

struct BenchGraph {
  AudioEngine engine;
  LowpassNode* buses[5] = {};
  ReverbNode* reverb = nullptr;
  std::vector<Sound*> sounds;
  std::vector<LowpassNode*> filters;

  BenchGraph() {
    engine.OpenOfflineDevice();
    for (auto*& b : buses) b = LowpassNode::Create(&engine, 0);
    reverb = ReverbNode::Create(&engine, 0);
    buses[0]->AttachTo(engine.Endpoint());
    buses[1]->AttachTo(buses[0]);
    reverb->AttachTo(buses[0]);
    for (int b = 2; b < 5; ++b) buses[b]->AttachTo(reverb);
  }
  // A decoded sound through its own filter into bus 2 + n % 3 (effects, voice, ambience), started.
  Sound* AddVoice(const std::string& path, int n) {
    Sound* s = Sound::Create(engine, path, Sound::Load::Decoded);
    LowpassNode* f = LowpassNode::Create(&engine, 0);
    s->AttachTo(f);
    f->AttachTo(buses[2 + n % 3]);
    sounds.push_back(s);
    filters.push_back(f);
    return s;
  }
  ~BenchGraph() {
    for (Sound* s : sounds) Sound::Destroy(s);
    for (LowpassNode* f : filters) LowpassNode::Destroy(f);
    for (auto* b : buses) LowpassNode::Destroy(b);
    ReverbNode::Destroy(reverb);
    std::vector<float> out(2048);
    engine.Render(out.data(), 1024);  // lets the mixer hand the nodes back
    engine.CollectGarbage();
  }
};

}  // namespace qs::bench

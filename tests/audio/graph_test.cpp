// The node graph on an offline engine: attachment rules, summing, continuous processing, start
// and stop times, the clock, destruction, and the sound fader.
#include <gtest/gtest.h>
#include <sndfile.h>

#include "AudioTestSupport.h"

namespace qs {
namespace {

using audiotest::Render;
using audiotest::SineNode;

// A pass-through of our own that records how often it ran and when it was freed.
class CountingNode : public AudioNode {
 public:
  CountingNode(AudioEngine& engine, AudioNodeDesc desc, bool* freed = nullptr) : AudioNode(engine, desc), m_freed(freed) {}
  ~CountingNode() override {
    // freed is optional. The flag lives in the test, because the node can't be asked once it is
    // deleted.
    if (m_freed) *m_freed = true;
  }
  // The engine passes null for in when nothing feeds the node, and out must still be filled, here
  // with zeros. The loop counts interleaved stereo samples, two per frame.
  void Process(const float* in, uint32_t frames, float* out) override {
    ++calls;
    sawInput = in != nullptr;
    for (uint32_t i = 0; i < frames * 2; ++i) out[i] = in ? in[i] : 0.0f;
  }
  int calls = 0;
  bool sawInput = false;

 private:
  bool* m_freed;
};

TEST(AudioGraph, AttachesOnlyMatchingBuses) {
  AudioEngine engine;
  auto* source = new SineNode(engine, 0.0, 1.0f);
  // The description gives input buses, output buses, channels and whether the node is continuous.
  // The nodes below change one of these each, so that each refusal has a single cause.
  auto* filter = new CountingNode(engine, AudioNodeDesc{1, 1, 2, false});
  auto* sink = new CountingNode(engine, AudioNodeDesc{1, 0, 2, false});
  auto* mono = new CountingNode(engine, AudioNodeDesc{1, 1, 1, false});
  AudioEngine other;
  struct Case {
    const char* what;
    AudioNode* from;
    AudioNode* to;
    bool ok;
  };
  const Case cases[] = {
      {"source to filter", source, filter, true},
      {"filter to endpoint", filter, engine.Endpoint(), true},
      {"into a node without an input bus", filter, source, false},
      {"out of a node without an output bus", sink, filter, false},
      {"stereo into mono", source, mono, false},
      {"to nothing", source, nullptr, false},
      {"to itself", filter, filter, false},
      {"to another engine", source, other.Endpoint(), false},
  };
  // The cases run in order on the same nodes, so filter is already attached to the endpoint when
  // the attempt to attach it to itself is refused.
  for (const Case& c : cases) EXPECT_EQ(c.from->AttachTo(c.to), c.ok) << c.what;
  // The casts give the list one element type; a braced list of different pointer types can't be
  // deduced.
  for (AudioNode* n : {static_cast<AudioNode*>(source), static_cast<AudioNode*>(filter),
                       static_cast<AudioNode*>(sink), static_cast<AudioNode*>(mono)})
    engine.Destroy(n);
}

TEST(AudioGraph, InputsSumAndNoInputIsSilence) {
  AudioEngine engine;
  engine.OpenOfflineDevice();
  // At 0 Hz the node puts out its amplitude as a constant, so a sum can be checked on any sample:
  // 0.25 + 0.5 = 0.75.
  auto* a = new SineNode(engine, 0.0, 0.25f);
  auto* b = new SineNode(engine, 0.0, 0.5f);
  auto* mixer = new CountingNode(engine, AudioNodeDesc{1, 1, 2, false});
  a->AttachTo(mixer);
  b->AttachTo(mixer);
  mixer->AttachTo(engine.Endpoint());
  std::vector<float> out = Render(engine, 512);
  EXPECT_FLOAT_EQ(out[100], 0.75f);
  EXPECT_TRUE(mixer->sawInput);

  engine.Destroy(a);
  engine.Destroy(b);
  // Taken after both inputs are gone and before the next render, so that one more call would show.
  int calls = mixer->calls;
  out = Render(engine, 512);
  EXPECT_EQ(out[100], 0.0f);
  EXPECT_EQ(mixer->calls, calls) << "a node that isn't continuous rests without input";

  auto* ringing = new CountingNode(engine, AudioNodeDesc{1, 1, 2, true});
  ringing->AttachTo(engine.Endpoint());
  Render(engine, 512);
  EXPECT_EQ(ringing->calls, 1) << "a continuous node runs with silent input";
  // Silent input arrives as a null pointer, not as a buffer of zeros.
  EXPECT_FALSE(ringing->sawInput);

  auto* unattached = new CountingNode(engine, AudioNodeDesc{1, 1, 2, true});
  Render(engine, 512);
  EXPECT_EQ(unattached->calls, 0) << "only nodes that reach the endpoint run";
  for (AudioNode* n : {static_cast<AudioNode*>(mixer), static_cast<AudioNode*>(ringing), static_cast<AudioNode*>(unattached)})
    engine.Destroy(n);
}

TEST(AudioGraph, NodesPlayBetweenTheirStartAndStopFrames) {
  AudioEngine engine;
  engine.OpenOfflineDevice();
  auto* source = new SineNode(engine, 0.0, 1.0f);
  source->AttachTo(engine.Endpoint());
  source->SetStartTime(1000);
  source->SetStopTime(3000);
  EXPECT_FALSE(source->IsPlaying());
  // Blocks of 700 frames put the start in the second block (700 to 1399) and the stop in the fifth
  // (2800 to 3499), so both have to be honoured inside a block.
  std::vector<float> out = Render(engine, 4096, 700);  // block edges fall inside the range
  EXPECT_EQ(engine.TimeFrames(), 4096u);
  // The start frame is played and the stop frame isn't: 1000 to 2999 sound.
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(out[i * 2], (i >= 1000 && i < 3000) ? 1.0f : 0.0f) << "frame " << i;
  // The clock stands at 4096, past the old stop time. Taking that away is enough to make the node
  // play again, as its state was never changed.
  source->SetStopTime(AudioNode::kNever);
  EXPECT_TRUE(source->IsPlaying());
  source->SetState(NodeState::Stopped);
  out = Render(engine, 256);
  EXPECT_EQ(out[10], 0.0f);
  EXPECT_FALSE(source->IsPlaying());
  engine.Destroy(source);
}

TEST(AudioGraph, DestroyedNodesAreDetachedAndFreedOnTheMainThread) {
  AudioEngine engine;
  engine.OpenOfflineDevice();
  bool freed = false, childFreed = false;
  auto* parent = new CountingNode(engine, AudioNodeDesc{1, 1, 2, true}, &freed);
  auto* child = new CountingNode(engine, AudioNodeDesc{1, 1, 2, true}, &childFreed);
  child->AttachTo(parent);
  parent->AttachTo(engine.Endpoint());
  Render(engine, 256);
  engine.Destroy(parent);
  EXPECT_FALSE(freed) << "the device thread still holds it until its next block";
  // Freeing takes two steps: a rendered block makes the device side let go of the node, then
  // CollectGarbage runs its destructor.
  Render(engine, 256);
  engine.CollectGarbage();
  EXPECT_TRUE(freed);
  int calls = child->calls;
  // The child is continuous and would run if it still reached the endpoint, so an unchanged count
  // shows the detachment.
  Render(engine, 256);
  EXPECT_EQ(child->calls, calls) << "its input was detached with it";
  // Destroying a node doesn't destroy its inputs; the child remains the test's to destroy.
  EXPECT_FALSE(childFreed);
  engine.Destroy(child);
  engine.Destroy(nullptr);
}

TEST(AudioGraph, LoopsAreRefused) {
  AudioEngine engine;
  engine.OpenOfflineDevice();
  auto* a = new CountingNode(engine, AudioNodeDesc{1, 1, 2, true});
  auto* b = new CountingNode(engine, AudioNodeDesc{1, 1, 2, true});
  a->AttachTo(b);
  b->AttachTo(engine.Endpoint());
  b->AttachTo(a);  // would close a loop: the device thread keeps b on the endpoint
  Render(engine, 256);
  // One call each shows that a still feeds b and b still feeds the endpoint, with neither run
  // twice in the block.
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(b->calls, 1);
  engine.Destroy(a);
  engine.Destroy(b);
}

TEST(SoundFader, FadesLinearlyAndStopsWithAFade) {
  audiotest::TempDir dir;
  // Two seconds of mono at a constant 1, so each output sample is the gain itself: volume times
  // fade level.
  std::vector<float> ones(48000 * 2, 1.0f);
  ASSERT_TRUE(audiotest::WriteSamples(dir.File("dc.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, ones));
  AudioEngine engine;
  engine.OpenOfflineDevice();
  Sound* s = Sound::Create(engine, dir.File("dc.wav"), Sound::Load::Decoded);
  ASSERT_NE(s, nullptr);
  s->SetSpatialization(false);
  s->SetVolume(0.5f);
  s->AttachTo(engine.Endpoint());
  s->Start();
  EXPECT_EQ(s->FadeLevel(), 1.0f);
  // The arguments are the level from, the level to, the length in frames and the frame to begin
  // at.
  s->SetFade(0.0f, 1.0f, 4800, 1000);  // from frame 1000, over 100 ms
  std::vector<float> out = Render(engine, 9600);
  EXPECT_FLOAT_EQ(out[500 * 2], 0.5f) << "before the fade begins the level holds";
  EXPECT_NEAR(out[1000 * 2], 0.0f, 1e-6f);
  // Frame 3400 is 2400 frames into a fade of 4800, so the level is 0.5; times the volume of 0.5
  // that is 0.25.
  EXPECT_NEAR(out[3400 * 2], 0.25f, 1e-4f) << "halfway";
  EXPECT_FLOAT_EQ(out[7000 * 2], 0.5f);
  EXPECT_FLOAT_EQ(s->FadeLevel(), 1.0f);

  // A negative start level means the current one. With no length the level is 0.2 from the first
  // frame, which gives 0.2 * 0.5 = 0.1.
  s->SetFade(-1.0f, 0.2f, 0);  // from the current level, at once
  out = Render(engine, 256);
  EXPECT_FLOAT_EQ(out[10], 0.1f);
  s->StopWithFade(2400);
  // Still playing, because the stop takes effect only as the fade is rendered.
  EXPECT_TRUE(s->IsPlaying());
  out = Render(engine, 4800);
  // Halfway through the fade from 0.2 the level is 0.1, and the volume halves it to 0.05.
  EXPECT_NEAR(out[1200 * 2], 0.05f, 1e-4f);
  EXPECT_EQ(out[2400 * 2], 0.0f);
  EXPECT_FALSE(s->IsPlaying()) << "stopped once its fade ended";
  Sound::Destroy(s);
}

}  // namespace
}  // namespace qs

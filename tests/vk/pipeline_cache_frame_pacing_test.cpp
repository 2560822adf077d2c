// The per-frame context state next to the pipeline cache: latency pacing, HDR levels and GPU
// timestamps, driven through a recording device.
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "vk/FramePacing.h"

namespace qs::vk {
namespace {

using qs::test::LogCapture;

// Records every driver call; present waits answer from a script (timeout by default).
class RecordingDevice : public LatencyDevice {
 public:
  // 0 and 2 are the values of VK_SUCCESS and VK_TIMEOUT. The fake answers at once, so the timeout
  // shows only in the recorded text; with presentedUpTo at 30, ids up to 30 count as done.
  int WaitForPresent(uint64_t id, uint64_t timeoutNs) override {
    calls.push_back("wait " + std::to_string(id) + " " + std::to_string(timeoutNs));
    return id <= presentedUpTo ? 0 : 2;
  }
  void SetSleepMode(bool on, bool boost, uint32_t us) override {
    // std::to_string prints a bool as 1 or 0 and no space parts the two, so on with boost reads
    // "sleep mode 11".
    calls.push_back("sleep mode " + std::to_string(on) + std::to_string(boost) + " " + std::to_string(us));
  }
  bool LatencySleep(uint64_t value) override {
    calls.push_back("sleep " + std::to_string(value));
    return true;
  }
  void WaitSleepSemaphore(uint64_t value, uint64_t timeoutNs) override {
    calls.push_back("semaphore " + std::to_string(value) + " " + std::to_string(timeoutNs));
  }
  void SetMarker(LatencyMarker marker, uint64_t id) override {
    calls.push_back("marker " + std::to_string(static_cast<int>(marker)) + " " + std::to_string(id));
  }
  void AntiLagUpdate(bool on, uint32_t fps, bool withPresentation, uint64_t frame) override {
    calls.push_back("anti-lag " + std::to_string(on) + " " + std::to_string(fps) + " " + std::to_string(withPresentation) +
                    " " + std::to_string(frame));
  }
  void StreamlinePace(int mode, float fps) override {
    calls.push_back("streamline " + std::to_string(mode) + " " + std::to_string(static_cast<int>(fps)));
  }
  float StreamlineLatencyMs() override { return 7.5f; }
  double Now() override { return now; }

  std::vector<std::string> calls;
  uint64_t presentedUpTo = 0;
  double now = 100.0;
};

// A swapchain and no provider. Below, {true, true} stands for a provider and {false, false} for no
// swapchain.
constexpr FrameSurroundings kWindow{true, false};

TEST(LatencyMode, LimitAndChangeMark) {
  LatencyState state;
  EXPECT_EQ(SetLatencyMode(state, 1, 5), 10.0f);
  EXPECT_EQ(SetLatencyMode(state, 1, 0), 0.0f);
  EXPECT_EQ(SetLatencyMode(state, 1, -3), 0.0f);
  EXPECT_EQ(SetLatencyMode(state, 1, 144), 144.0f);
  state.settingsChanged = false;
  SetLatencyMode(state, 1, 144);
  EXPECT_FALSE(state.settingsChanged) << "the same values change nothing";
  SetLatencyMode(state, 2, 144);
  EXPECT_TRUE(state.settingsChanged);
}

// The table fixes the order of choice: reflex before anti_lag, anti_lag before present_wait. The
// name and the active flag are separate answers: present_wait is named but isn't active low
// latency, and with Streamline frame generation the backend is "reflex" at mode 0 while
// LowLatencyActive stays false.
TEST(LatencyBackend, FollowsTheExtensionsAndTheProvider) {
  struct Case {
    LatencyCaps caps;
    int mode;
    FrameSurroundings frame;
    const char* backend;
    bool active;
  } cases[] = {
      {{}, 1, kWindow, "off", false},
      {{.presentWait = true}, 1, kWindow, "present_wait", false},
      {{.antiLag = true, .presentWait = true}, 1, kWindow, "anti_lag", true},
      {{.reflex = true, .antiLag = true}, 1, kWindow, "reflex", true},
      {{.reflex = true}, 0, kWindow, "off", false},
      {{.reflex = true}, 1, {true, true}, "off", false},
      {{.reflex = true}, 1, {false, false}, "off", false},
      {{.streamline = true, .streamlineReflex = true, .streamlineFrameGen = true}, 0, kWindow, "reflex", false},
      {{.streamline = true, .streamlineReflex = true}, 2, kWindow, "reflex", true},
      {{.streamline = true, .streamlineReflex = true}, 2, {true, true}, "off", false},
  };
  for (const Case& c : cases) {
    LatencyState state;
    state.mode = c.mode;
    EXPECT_STREQ(LatencyBackend(state, c.caps, c.frame), c.backend) << "case " << (&c - cases);
    EXPECT_EQ(LowLatencyActive(state, c.caps, c.frame), c.active) << "case " << (&c - cases);
  }
}

TEST(PaceFrame, ReflexSendsSleepModeOnceThenSleepsEachFrame) {
  LatencyState state;
  SetLatencyMode(state, 2, 60);
  // Markers carry the id of the present to come, lastPresentId + 1 = 42. The second frame repeats
  // 42 because nothing here advances lastPresentId.
  state.lastPresentId = 41;
  RecordingDevice device;
  LatencyCaps caps{.reflex = true};
  // Mode 2 turns boost on, and the limit of 60 becomes an interval of 1000000 / 60 = 16666 us,
  // rounded down. The sleep value goes up by one a frame, and the semaphore wait for that same
  // value is capped at 200 ms.
  PaceFrame(state, caps, kWindow, device);
  PaceFrame(state, caps, kWindow, device);
  EXPECT_EQ(device.calls, (std::vector<std::string>{
                              "sleep mode 11 16666", "sleep 1", "semaphore 1 200000000", "marker 0 42", "marker 6 42",
                              "sleep 2", "semaphore 2 200000000", "marker 0 42", "marker 6 42"}));
  // The limit stays at 60, yet the interval sent is 0: with the mode off the limit isn't passed
  // on, and the same call makes no sleep, semaphore wait or marker.
  SetLatencyMode(state, 0, 60);
  device.calls.clear();
  PaceFrame(state, caps, kWindow, device);
  EXPECT_EQ(device.calls, (std::vector<std::string>{"sleep mode 00 0"})) << "turning off is sent, then nothing";
}

TEST(PaceFrame, AntiLagEachFrameAndOffOnce) {
  LatencyState state;
  SetLatencyMode(state, 1, 59.9f);
  RecordingDevice device;
  LatencyCaps caps{.antiLag = true};
  PaceFrame(state, caps, kWindow, device);
  SetLatencyMode(state, 0, 0);
  // The first frame after switching off sends one update of zeros; the frame after it must add
  // nothing.
  PaceFrame(state, caps, kWindow, device);
  PaceFrame(state, caps, kWindow, device);
  EXPECT_EQ(device.calls, (std::vector<std::string>{"anti-lag 1 59 1 1", "anti-lag 0 0 0 0"}));
}

TEST(PaceFrame, PresentWaitMeasuresLatencyAndKeepsSixteenRecords) {
  LatencyState state;
  RecordingDevice device;
  LatencyCaps caps{.presentWait = true};
  for (int frame = 0; frame < 40; ++frame) {
    // PaceFrame records the coming present, and the next line stands in for the present itself.
    // After 40 frames ids 1 to 40 were recorded and the oldest dropped, which leaves 40 - 16 + 1 =
    // 25 at the front.
    PaceFrame(state, caps, kWindow, device);
    state.lastPresentId += 1;  // each frame presents
    ASSERT_LE(state.history.size(), kPresentHistory);
  }
  EXPECT_EQ(state.history.size(), kPresentHistory);
  EXPECT_EQ(state.history.front().presentId, 25u);
  EXPECT_EQ(state.latencyMs, 0.0f) << "no present completed yet";

  // presents 25..30 are done 20 ms after their frames left; the draining takes them oldest first
  device.presentedUpTo = 30;
  device.now += 0.020;
  // Six records are drained and present 41 is added, leaving 31 to 41. The first sample is taken
  // whole: six steps of 0.1 up from 0 would reach only about 9.4 ms.
  PaceFrame(state, caps, kWindow, device);
  EXPECT_NEAR(state.latencyMs, 20.0f, 0.01f);
  EXPECT_EQ(state.history.front().presentId, 31u);
  EXPECT_EQ(state.history.back().presentId, 41u);

  AddLatencySample(state, 30.0f);
  EXPECT_NEAR(state.latencyMs, 21.0f, 0.01f) << "smoothed by 0.1";
}

TEST(PaceFrame, PresentWaitPacingWaitsForTheLastPresent) {
  LatencyState state;
  SetLatencyMode(state, 1, 0);
  state.lastPresentId = 5;
  state.history = {{5, 99.990}};
  RecordingDevice device;
  PaceFrame(state, LatencyCaps{.presentWait = true}, kWindow, device);
  // the drain looks without waiting (present 5 is not done); the pacing then waits up to 100 ms for it
  EXPECT_EQ(device.calls.front(), "wait 5 0");
  EXPECT_EQ(device.calls.back(), "wait 5 100000000");
}

TEST(PaceFrame, ProviderOrNoSwapchainTouchesNoExtension) {
  LatencyState state;
  SetLatencyMode(state, 2, 60);
  state.lastPresentId = 3;
  RecordingDevice device;
  LatencyCaps all{.reflex = true, .antiLag = true, .presentWait = true};
  PaceFrame(state, all, {true, true}, device);
  PaceFrame(state, all, {false, false}, device);
  EXPECT_TRUE(device.calls.empty());
  EXPECT_TRUE(state.history.empty());
}

TEST(PaceFrame, StreamlinePacesInsteadAndReportsEveryEighthFrame) {
  LatencyState state;
  SetLatencyMode(state, 2, 90);
  RecordingDevice device;
  LatencyCaps caps{.reflex = true, .streamline = true, .streamlineReflex = true};
  // Seven frames leave the latency unread; the eighth takes StreamlineLatencyMs as it is, with no
  // smoothing up from 0.
  for (int i = 0; i < 7; ++i) PaceFrame(state, caps, kWindow, device);
  EXPECT_EQ(state.latencyMs, 0.0f);
  PaceFrame(state, caps, kWindow, device);
  EXPECT_EQ(state.latencyMs, 7.5f);
  EXPECT_EQ(device.calls.front(), "streamline 2 90");
  // Unlike the extensions in the test above, Streamline is still called when there is a provider:
  // it gets mode 0 and limit 0, so Reflex doesn't stay on from earlier frames.
  PaceFrame(state, caps, {true, true}, device);
  EXPECT_EQ(device.calls.back(), "streamline 0 0") << "a provider turns Reflex off";
}

// Paper white is held to 40..1000 and the peak to paper white..10000. In the second case the peak
// of 100 lies below the paper white of 300 and is raised to it.
TEST(Hdr, LevelsAreClamped) {
  struct Case {
    float paper, peak, storedPaper, storedPeak;
  } cases[] = {{20, 5000, 40, 5000}, {300, 100, 300, 300}, {2000, 20000, 1000, 10000}};
  for (const Case& c : cases) {
    HdrState state;
    SetHdr(state, 1, c.paper, c.peak, true);
    EXPECT_EQ(state.paperWhite, c.storedPaper);
    EXPECT_EQ(state.peak, c.storedPeak);
  }
}

TEST(Hdr, ModeChangeRemakesTheSwapchainLevelChangeSendsMetadata) {
  HdrState state;
  HdrChange change = SetHdr(state, 1, 200, 1000, true);
  EXPECT_TRUE(change.swapchainOutOfDate);
  EXPECT_FALSE(change.sendMetadata) << "nothing new to send";
  state.modeInUse = 1;  // the new swapchain is HDR10
  change = SetHdr(state, 2, 200, 1000, true);
  EXPECT_TRUE(change.swapchainOutOfDate);
  // modeInUse is still 1 while the requested mode is 2, yet the swapchain isn't reported again:
  // SetHdr reports a change of the request, not a lasting difference between the two.
  change = SetHdr(state, 2, 250, 1000, true);
  EXPECT_FALSE(change.swapchainOutOfDate);
  EXPECT_TRUE(change.sendMetadata);
  // The level is stored even when it can't be sent: 260 turns up below as maxFrameAverageLight,
  // which follows paper white.
  EXPECT_FALSE(SetHdr(state, 2, 260, 1000, false).sendMetadata) << "no swapchain to send it to";
  HdrMetadataValues values = HdrMetadataFor(state);
  EXPECT_EQ(values.maxLuminance, 1000.0f);
  EXPECT_EQ(values.maxFrameAverageLight, 260.0f);
  EXPECT_FLOAT_EQ(values.green[1], 0.797f);

  bool vsync = true;
  EXPECT_FALSE(SetVsync(vsync, true));
  EXPECT_TRUE(SetVsync(vsync, false));
}

TEST(GpuTimestamps, ThirtyTwoMarksPerFrame) {
  TimestampSlot slot;
  int last = -1;
  // A slot's first two queries are the frame's start and end, so mark 31 of slot 1 lands at
  // kQueriesPerSlot + 2 + 31. A mark too many gets -1 and leaves markCount alone.
  for (int i = 0; i < kMaxGpuMarks; ++i) last = NextMarkQuery(slot, 1, "pass");
  EXPECT_EQ(last, 1 * kQueriesPerSlot + 2 + 31) << "the 32nd mark is kept";
  EXPECT_EQ(NextMarkQuery(slot, 1, "pass"), -1) << "the 33rd is ignored";
  EXPECT_EQ(slot.markCount, kMaxGpuMarks);
}

TEST(GpuTimestamps, MarksGiveTimeSinceThePreviousMark) {
  GpuTimes times;
  times.periodNs = 1000;  // 1 tick = 1 us
  TimestampSlot slot;
  NextMarkQuery(slot, 0, "before work");
  NextMarkQuery(slot, 0, "shadows");
  NextMarkQuery(slot, 0, "out of order");
  NextMarkQuery(slot, 0, "scene");
  // start, end, marks: at the start, +2 ms, earlier than shadows, +3 ms
  uint64_t values[] = {10000, 16000, 10000, 12000, 11000, 15000};
  // The frame takes (16000 - 10000) x 1 us = 6 ms. "out of order" lies before "shadows" and counts
  // as 0 ms without moving the base back: "scene" is measured from 12000, giving 3 ms and not 4.
  ASSERT_TRUE(ReadFrameTimestamps(times, slot, 0, values));
  EXPECT_FLOAT_EQ(times.frameMs, 6.0f);
  ASSERT_EQ(times.named.size(), 4u);
  EXPECT_EQ(times.named[0].name, "before work");
  EXPECT_FLOAT_EQ(times.named[0].ms, 0.0f);
  EXPECT_FLOAT_EQ(times.named[1].ms, 2.0f);
  EXPECT_FLOAT_EQ(times.named[2].ms, 0.0f);
  EXPECT_FLOAT_EQ(times.named[3].ms, 3.0f);

  uint64_t next[] = {0, 4000, 0, 4000, 4000, 4000};
  ASSERT_TRUE(ReadFrameTimestamps(times, slot, 0, next));
  EXPECT_FLOAT_EQ(times.frameMs, 4.0f) << "the frame time is not smoothed";
  EXPECT_FLOAT_EQ(times.named[1].ms, 2.0f + (4.0f - 2.0f) * 0.05f) << "pass times are";
  EXPECT_FLOAT_EQ(times.named[3].ms, 3.0f * 0.95f);
}

TEST(GpuTimestamps, FailedReadBackWarnsOnceAndKeepsTheTimes) {
  LogCapture log;
  GpuTimes times;
  times.frameMs = 5;
  TimestampSlot slot;
  NextMarkQuery(slot, 0, "scene");
  uint64_t backwards[] = {900, 100, 500};
  EXPECT_FALSE(ReadFrameTimestamps(times, slot, 0, backwards));
  // These values are in order; this read fails because the third argument, the query result, is 1
  // instead of 0.
  uint64_t fine[] = {0, 100, 50};
  EXPECT_FALSE(ReadFrameTimestamps(times, slot, 1, fine));
  EXPECT_EQ(times.frameMs, 5.0f);
  EXPECT_TRUE(times.named.empty());
  EXPECT_TRUE(log.Has("warn ", "Vulkan: the frame's timestamps didn't read back (result 0, start 900, end 100, 1 marks)"));
  EXPECT_EQ(log.Lines().size(), 1u) << "once per run";
}

TEST(GpuTimestamps, AsyncComputeIsSmoothedUnderItsName) {
  GpuTimes times;
  times.periodNs = 1;
  ReadComputeTimestamps(times, 0, 0, 2'000'000);
  // Counted as 0 ms, this sample would pull the average down to 1.9; left out, the next one gives
  // 2 + (4 - 2) x 0.05 = 2.1 ms.
  ReadComputeTimestamps(times, 0, 10, 5);  // end before start: skipped
  ReadComputeTimestamps(times, 0, 0, 4'000'000);
  ASSERT_EQ(times.named.size(), 1u);
  EXPECT_EQ(times.named[0].name, "async compute");
  EXPECT_FLOAT_EQ(times.asyncComputeMs, 2.0f + 2.0f * 0.05f);
  EXPECT_FLOAT_EQ(times.named[0].ms, times.asyncComputeMs);
}

}  // namespace
}  // namespace qs::vk

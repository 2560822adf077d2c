// Latency pacing, HDR settings and GPU timestamp bookkeeping.
#include "vk/FramePacing.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "app/core/Log.h"

namespace qs::vk {

namespace {

constexpr int kSuccess = 0;
constexpr int kTimeout = 2;
constexpr uint64_t kReflexSleepTimeoutNs = 200'000'000;
constexpr uint64_t kPresentWaitTimeoutNs = 100'000'000;

// A swapchain provider presents on its own schedule, so pacing steps aside while one is active.
bool PacingOn(const LatencyState& state, const FrameSurroundings& frame) {
  return state.mode != 0 && !frame.providerActive && frame.swapchain;
}

void TakeSample(LatencyState& state, const PresentRecord& record, double now) {
  AddLatencySample(state, static_cast<float>((now - record.time) * 1000.0));
}

// Matches by the text of the name. A new name takes its first sample whole; after that each sample
// moves the value by a twentieth of the difference, so 10 ms with a 12 ms sample becomes 10.1 ms.
void FoldNamed(std::vector<GpuTime>& named, const char* name, float sampleMs) {
  for (GpuTime& time : named) {
    if (time.name == name) {
      time.ms += (sampleMs - time.ms) * 0.05f;
      return;
    }
  }
  named.push_back({name, sampleMs});
}

// A name marked twice in one frame counts both sections.
void AddToFrame(std::vector<GpuTime>& frame, const char* name, float sampleMs) {
  for (GpuTime& time : frame) {
    if (time.name == name) {
      time.ms += sampleMs;
      return;
    }
  }
  frame.push_back({name, sampleMs});
}

}  // namespace

float SetLatencyMode(LatencyState& state, int mode, float fps) {
  float limit = fps > 0 ? std::max(fps, 10.0f) : 0.0f;
  // The raised limit is what gets compared, so going from 8 to 5 fps changes nothing: both are
  // stored as 10.
  if (mode == state.mode && limit == state.fpsLimit) return limit;
  state.mode = mode;
  state.fpsLimit = limit;
  state.settingsChanged = true;
  return limit;
}

bool LowLatencyActive(const LatencyState& state, const LatencyCaps& caps, const FrameSurroundings& frame) {
  if (caps.streamlineReflex) return state.mode != 0 && frame.swapchain && !frame.providerActive;
  return (caps.reflex || caps.antiLag) && PacingOn(state, frame);
}

// Tests the backends in the order in which PaceFrame picks one, so keep the two in step.
const char* LatencyBackend(const LatencyState& state, const LatencyCaps& caps, const FrameSurroundings& frame) {
  if (caps.streamlineReflex) {
    bool wanted = state.mode != 0 || caps.streamlineFrameGen;  // Streamline's frame generation runs with Reflex
    return frame.swapchain && !frame.providerActive && wanted ? "reflex" : "off";
  }
  if (!PacingOn(state, frame)) return "off";
  if (caps.reflex) return "reflex";
  if (caps.antiLag) return "anti_lag";
  if (caps.presentWait) return "present_wait";
  return "off";
}

void AddLatencySample(LatencyState& state, float sampleMs) {
  // Zero stands for not measured, so the first sample is taken whole instead of creeping up from
  // 0. Later, 20 ms with a 30 ms sample becomes 21 ms.
  if (state.latencyMs <= 0) {
    state.latencyMs = sampleMs;
  } else {
    state.latencyMs += (sampleMs - state.latencyMs) * 0.1f;
  }
}

void OnSwapchainRecreated(LatencyState& state) {
  // The recorded present ids belong to the old swapchain and can't be waited for on the new one.
  state.history.clear();
  state.settingsChanged = true;
}

void PaceFrame(LatencyState& state, const LatencyCaps& caps, const FrameSurroundings& frame, LatencyDevice& device) {
  if (!frame.swapchain) return;
  if (caps.streamline) {
    // Modes other than 1 and 2 are sent as 0, and an active provider turns both the mode and the
    // limit off.
    int mode = frame.providerActive ? 0 : (state.mode == 2 ? 2 : state.mode == 1 ? 1 : 0);
    device.StreamlinePace(mode, frame.providerActive ? 0.0f : state.fpsLimit);
    state.sleepCounter += 1;
    // The measured latency is fetched on every eighth frame only.
    if (state.sleepCounter % 8 == 0) state.latencyMs = device.StreamlineLatencyMs();
    return;
  }
  bool on = PacingOn(state, frame);
  // The id this frame is expected to present with. It is only predicted here, so lastPresentId has
  // to be advanced elsewhere when the present happens.
  uint64_t comingId = state.lastPresentId + 1;

  if (caps.presentWait && !frame.providerActive) {
    while (!state.history.empty()) {
      PresentRecord oldest = state.history.front();
      // A zero timeout only polls. Records are oldest first, so the first one still pending ends
      // the loop; a failed wait drops its record without a sample. This runs with pacing off too,
      // which keeps the latency measured.
      int result = device.WaitForPresent(oldest.presentId, 0);
      if (result == kTimeout) break;
      state.history.pop_front();
      if (result == kSuccess) TakeSample(state, oldest, device.Now());
    }
  }
  if (caps.reflex && !frame.providerActive && state.settingsChanged) {
    // A limit of 60 fps gives 16666 microseconds. With pacing off the interval is 0, and the call
    // still goes out so that the driver leaves its low-latency mode.
    uint32_t intervalUs = on && state.fpsLimit > 0 ? static_cast<uint32_t>(1'000'000.0 / state.fpsLimit) : 0;
    device.SetSleepMode(on, on && state.mode == 2, intervalUs);
    state.settingsChanged = false;
  }

  if (on) {
    if (caps.reflex) {
      state.sleepCounter += 1;
      // The semaphore is signalled only if the sleep call succeeded; waiting regardless would
      // stall for the whole timeout. The counter rises on each frame because the value waited for
      // must be a new one.
      if (device.LatencySleep(state.sleepCounter)) device.WaitSleepSemaphore(state.sleepCounter, kReflexSleepTimeoutNs);
      // Marked after the sleep, so the time spent waiting isn't counted as simulation.
      device.SetMarker(LatencyMarker::SimulationStart, comingId);
      device.SetMarker(LatencyMarker::InputSample, comingId);
    } else if (caps.antiLag) {
      device.AntiLagUpdate(true, static_cast<uint32_t>(state.fpsLimit), true, comingId);
    } else if (caps.presentWait && state.lastPresentId != 0) {
      // Blocks until the previous present is done, so frames don't queue up behind it. The id is 0
      // before the first present, when there is nothing to wait for.
      if (device.WaitForPresent(state.lastPresentId, kPresentWaitTimeoutNs) == kSuccess) {
        double now = device.Now();
        // The wait proves all ids up to this one done, so the records left by the polling above
        // are closed with the same time.
        while (!state.history.empty() && state.history.front().presentId <= state.lastPresentId) {
          TakeSample(state, state.history.front(), now);
          state.history.pop_front();
        }
      }
    }
  } else if (caps.antiLag && !frame.providerActive && state.settingsChanged) {
    // Switching off is sent once per settings change, unlike the update above, which goes out on
    // each paced frame.
    device.AntiLagUpdate(false, 0, false, 0);
    state.settingsChanged = false;
  }

  if (caps.presentWait && !frame.providerActive) {
    // Recorded last, after any blocking, so the latency starts when the frame is let go and
    // excludes the pacing wait.
    state.history.push_back({comingId, device.Now()});
    if (state.history.size() > kPresentHistory) state.history.pop_front();
  }
}

HdrChange SetHdr(HdrState& state, int mode, float paperWhite, float peak, bool swapchainExists) {
  HdrChange change;
  if (mode != state.requestedMode) {
    state.requestedMode = mode;
    change.swapchainOutOfDate = true;
  }
  paperWhite = std::clamp(paperWhite, 40.0f, 1000.0f);
  // Clamped after paper white, which is its lower bound: paper white 500 with peak 300 stores a
  // peak of 500.
  peak = std::clamp(peak, paperWhite, 10000.0f);
  if (paperWhite == state.paperWhite && peak == state.peak) return change;
  state.paperWhite = paperWhite;
  state.peak = peak;
  // Goes by the mode in use, not the one requested, because a new mode takes effect only with a
  // new swapchain.
  change.sendMetadata = state.modeInUse != 0 && swapchainExists;
  return change;
}

HdrMetadataValues HdrMetadataFor(const HdrState& state) {
  HdrMetadataValues values{};
  values.red[0] = 0.708f, values.red[1] = 0.292f;
  values.green[0] = 0.170f, values.green[1] = 0.797f;
  values.blue[0] = 0.131f, values.blue[1] = 0.046f;
  values.white[0] = 0.3127f, values.white[1] = 0.3290f;
  values.maxLuminance = state.peak;
  values.minLuminance = 0.001f;
  values.maxContentLight = state.peak;
  values.maxFrameAverageLight = state.paperWhite;
  return values;
}

bool SetVsync(bool& vsync, bool on) {
  if (vsync == on) return false;
  vsync = on;
  return true;
}

int NextMarkQuery(TimestampSlot& slot, int slotIndex, const char* name) {
  if (slot.markCount >= kMaxGpuMarks) return -1;
  // Only the pointer is kept, so the name must live until ReadFrameTimestamps has used it, as a
  // string literal does. The third mark of slot 1 gets query 34 + 2 + 2 = 38.
  slot.marks[slot.markCount] = name;
  return slotIndex * kQueriesPerSlot + 2 + slot.markCount++;
}

// Expects values to hold the start, the end and then markCount marks. Each mark closes the section
// that began at the mark before it, or at the frame start.
bool ReadFrameTimestamps(GpuTimes& times, const TimestampSlot& slot, int result, const uint64_t* values) {
  uint64_t start = values[0], end = values[1];
  if (result != kSuccess || end < start) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      Log("warn ", "Vulkan: the frame's timestamps didn't read back (result %d, start %llu, end %llu, %d marks)", result,
          static_cast<unsigned long long>(start), static_cast<unsigned long long>(end), slot.markCount);
    }
    return false;
  }
  double toMs = static_cast<double>(times.periodNs) / 1'000'000.0;
  times.frameMs = static_cast<float>(static_cast<double>(end - start) * toMs);
  times.lastSerial = slot.serial;
  times.lastFrame.clear();
  uint64_t previous = start;
  for (int i = 0; i < slot.markCount; ++i) {
    // A mark earlier than its predecessor counts as zero length; the unsigned subtraction would
    // wrap otherwise. Start 100 with marks 150, 140 and 200 gives 50, 0 and 50 ticks.
    uint64_t time = std::max(values[2 + i], previous);
    const float ms = static_cast<float>(static_cast<double>(time - previous) * toMs);
    FoldNamed(times.named, slot.marks[i], ms);
    AddToFrame(times.lastFrame, slot.marks[i], ms);
    previous = time;
  }
  // The compute time comes from ReadComputeTimestamps, which therefore has to run first for the
  // same frame. Setting it back to -1 keeps it from being counted again in the next one.
  if (times.lastComputeMs >= 0) AddToFrame(times.lastFrame, "async compute", times.lastComputeMs);
  times.lastComputeMs = -1;
  return true;
}

void ReadComputeTimestamps(GpuTimes& times, int result, uint64_t start, uint64_t end) {
  if (result != kSuccess || end < start) return;
  float sample = static_cast<float>(static_cast<double>(end - start) * times.periodNs / 1'000'000.0);
  times.lastComputeMs = sample;
  if (times.asyncComputeMs == 0) {
    times.asyncComputeMs = sample;
  } else {
    times.asyncComputeMs += (sample - times.asyncComputeMs) * 0.05f;
  }
  for (GpuTime& time : times.named) {
    if (time.name == "async compute") {
      // The value is smoothed already, so it is assigned; passing it through FoldNamed would
      // smooth it twice.
      time.ms = times.asyncComputeMs;
      return;
    }
  }
  times.named.push_back({"async compute", times.asyncComputeMs});
}

}  // namespace qs::vk

// What the context does around each frame beyond drawing and presenting: low-latency pacing
// (NVIDIA Reflex through VK_NV_low_latency2 or Streamline, AMD Anti-Lag 2, or waiting for an
// earlier present), the measured present latency, the HDR output settings and metadata, vsync, and
// the GPU timestamps that give the frame's GPU time and named per-pass times.
//
// The decisions live here as plain state and functions; the calls into the driver go through
// LatencyDevice (VulkanLatencyDevice on a real swapchain, a recording fake in tests), so a device
// without an extension simply has that capability off. Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace qs::vk {

// ---- latency ----

// A present id and the steady-clock time (s) at which PaceFrame let its frame go.
struct PresentRecord {
  uint64_t presentId = 0;
  double time = 0;
};

inline constexpr size_t kPresentHistory = 16;

struct LatencyState {
  int mode = 0;           // 0 off, 1 on, 2 on with boost
  float fpsLimit = 0;     // frames per second; 0 none
  bool settingsChanged = true;
  uint64_t lastPresentId = 0;
  uint64_t sleepCounter = 0;
  std::deque<PresentRecord> history;  // oldest first, at most kPresentHistory
  float latencyMs = 0;                // 0 until measured
};

// What the device and the run offer for pacing; every flag false on a device without them.
struct LatencyCaps {
  bool reflex = false;             // VK_NV_low_latency2 on
  bool antiLag = false;            // VK_AMD_anti_lag on
  bool presentWait = false;        // VK_KHR_present_id and VK_KHR_present_wait on
  bool streamline = false;         // NVIDIA Streamline started
  bool streamlineReflex = false;   // Streamline's Reflex available
  bool streamlineFrameGen = false; // Streamline's frame generation on
};

// This frame's surroundings.
struct FrameSurroundings {
  bool swapchain = false;
  bool providerActive = false;  // a swapchain provider (frame generation) presents
};

enum class LatencyMarker { SimulationStart, SimulationEnd, RenderSubmitStart, RenderSubmitEnd, PresentStart, PresentEnd, InputSample };

// The driver calls pacing makes. Results are VkResult values (0 success, 2 timeout).
class LatencyDevice {
 public:
  virtual ~LatencyDevice() = default;
  virtual int WaitForPresent(uint64_t presentId, uint64_t timeoutNs) = 0;
  virtual void SetSleepMode(bool lowLatency, bool boost, uint32_t minimumIntervalUs) = 0;
  // vkLatencySleepNV signalling the sleep semaphore with the value; true when the call succeeded.
  virtual bool LatencySleep(uint64_t value) = 0;
  virtual void WaitSleepSemaphore(uint64_t value, uint64_t timeoutNs) = 0;
  virtual void SetMarker(LatencyMarker marker, uint64_t presentId) = 0;
  // vkAntiLagUpdateAMD; with presentation info ("input" stage, the frame index) only when on.
  virtual void AntiLagUpdate(bool on, uint32_t maxFps, bool withPresentation, uint64_t frameIndex) = 0;
  // NVIDIA Streamline's pacing, in its order; LatencyMs its measured latency.
  virtual void StreamlinePace(int reflexMode, float fpsLimit) = 0;
  virtual float StreamlineLatencyMs() = 0;
  virtual double Now() = 0;  // steady clock, seconds
};

// Stores the mode and limit (0 when fps is not above 0, else at least 10) and gives the limit;
// marks the settings changed only when either differs.
float SetLatencyMode(LatencyState& state, int mode, float fps);

// Whether pacing is lowering latency now (present wait alone doesn't count).
bool LowLatencyActive(const LatencyState& state, const LatencyCaps& caps, const FrameSurroundings& frame);

// "reflex", "anti_lag", "present_wait" or "off".
const char* LatencyBackend(const LatencyState& state, const LatencyCaps& caps, const FrameSurroundings& frame);

// Paces once before the frame's work; may block up to 200 ms (Reflex) or 100 ms (present wait).
void PaceFrame(LatencyState& state, const LatencyCaps& caps, const FrameSurroundings& frame, LatencyDevice& device);

// Folds one present-latency sample (ms) into the measured latency (smoothing 0.1).
void AddLatencySample(LatencyState& state, float sampleMs);

// A swapchain made again: the history goes and the sleep mode is sent again.
void OnSwapchainRecreated(LatencyState& state);

// ---- HDR and vsync ----

struct HdrState {
  int modeInUse = 0;       // 0 SDR, 1 HDR10, 2 scRGB (decided when the swapchain is made)
  int requestedMode = 0;
  int hdr10Format = 0;     // VkFormat found; 0 none
  int scrgbFormat = 0;
  float paperWhite = 200;  // nits
  float peak = 1000;       // nits
  bool reportLogged = false;
};

struct HdrMetadataValues {
  float red[2], green[2], blue[2], white[2];
  float maxLuminance, minLuminance, maxContentLight, maxFrameAverageLight;
};

// What SetHdr asks of the swapchain.
struct HdrChange {
  bool swapchainOutOfDate = false;  // the mode changed: make the swapchain again
  bool sendMetadata = false;        // new levels while HDR is in use on a swapchain
};

// Stores the requested mode and the clamped levels (paper white 40..1000, peak paper white..10000).
HdrChange SetHdr(HdrState& state, int mode, float paperWhite, float peak, bool swapchainExists);

// BT.2020 primaries, D65 white, the peak and paper white as light levels.
HdrMetadataValues HdrMetadataFor(const HdrState& state);

// Stores vsync; true when it changed (the swapchain is then out of date).
bool SetVsync(bool& vsync, bool on);

// ---- GPU timestamps ----

inline constexpr int kQueriesPerSlot = 34;  // frame start, frame end, 32 marks
inline constexpr int kMaxGpuMarks = 32;

struct GpuTime {
  std::string name;
  float ms = 0;
};

// One frame slot's marks and what it wrote.
struct TimestampSlot {
  const char* marks[kMaxGpuMarks] = {};
  int markCount = 0;
  bool timestampsWritten = false;
  bool computeWritten = false;
  uint64_t serial = 0;  // the frame these queries belong to
};

struct GpuTimes {
  float periodNs = 1;       // nanoseconds per tick
  float frameMs = 0;
  float asyncComputeMs = 0; // smoothed
  std::vector<GpuTime> named;  // in the order first seen, smoothed
  // The newest frame read back, as it was: its serial and its own pass times (async compute last
  // when that frame ran it).
  uint64_t lastSerial = 0;
  std::vector<GpuTime> lastFrame;
  float lastComputeMs = -1;  // the slot's compute time until its frame times are read; -1 none
};

// The query index for the slot's next mark (slot x 34 + 2 + index), or -1 when the slot is full.
int NextMarkQuery(TimestampSlot& slot, int slotIndex, const char* name);

// Folds the slot's frame queries (start, end, then one per mark) into the times, and makes them the
// newest frame's own. False, with the read-back warning logged once per run, when the read failed
// or the end is before the start.
bool ReadFrameTimestamps(GpuTimes& times, const TimestampSlot& slot, int result, const uint64_t* values);

// Folds the compute start and end into the async compute time ("async compute").
void ReadComputeTimestamps(GpuTimes& times, int result, uint64_t start, uint64_t end);

}  // namespace qs::vk

// GPU time of each section of an OpenGL frame, from timestamp queries that are read only once they
// report their results (up to three frames later), never waiting for the GPU. A mark's name ends
// its section; times are smoothed for display. Main thread, with the OpenGL context current.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace qs {

// GPU time of one pass, in milliseconds.
using GpuPassTimes = std::vector<std::pair<std::string, float>>;

// One frame's own pass times as they came back, with the serial of the frame that recorded them.
struct FramePassTimes {
  uint64_t serial = 0;
  GpuPassTimes passes;
};
// The newest read-back frames, oldest first; a reader that looks after every frame misses none.
using RecentPassTimes = std::deque<FramePassTimes>;
inline constexpr size_t kRecentPassFrames = 8;

// Appends a frame, dropping the oldest beyond kRecentPassFrames.
void KeepRecentPasses(RecentPassTimes& recent, FramePassTimes frame);

class GpuProfiler {
 public:
  static constexpr int kFrames = 4;
  static constexpr int kMarks = 24;

  struct Frame {
    std::array<uint32_t, kMarks + 1> queries{};  // 0: the frame's start
    std::array<const char*, kMarks> names{};
    int count = 0;  // marks issued; -1 once the frame's results were read
    uint64_t serial = 0;
  };

  GpuProfiler() = default;
  ~GpuProfiler() { Release(); }
  GpuProfiler(const GpuProfiler&) = delete;
  GpuProfiler& operator=(const GpuProfiler&) = delete;

  // Once at the start of each frame: makes the queries on first use, reads every finished frame's
  // sections into `times` and `recent`, then starts the next frame (serial + 1) with its start
  // timestamp.
  void BeginFrame();
  // Ends the current section under that name (a string constant); ignored past 24 marks a frame.
  void Mark(const char* name);
  // Deletes the queries; the next BeginFrame makes them again. Nothing when there are none.
  void Release();

  // Moves a section's stored time 5 % of the way to a new measurement; a name not seen before is
  // added with the measurement as it is.
  static void AddSample(GpuPassTimes& times, const char* name, float milliseconds);

  std::array<Frame, kFrames> frames{};
  int current = 0;
  bool created = false;
  GpuPassTimes times;  // in order of first appearance, kept for the whole run
  RecentPassTimes recent;
  uint64_t serial = 0;  // the frame begun last
};

}  // namespace qs

// The stage profiler: process-wide CPU timings of named zones, smoothed per frame, for the
// profiler overlay and scripts. Present in every build; while switched off a zone costs one
// atomic load. Any thread may open zones and add times; the zone list is under one mutex, the
// interned names under another, and each thread's open zones are its own.
//
//   qs::profiler::BeginZone("Physics"); ... qs::profiler::EndZone();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qs::profiler {

struct SnapshotEntry {
  const char* name;
  float ms;      // smoothed milliseconds a frame
  float max_ms;  // largest per-frame milliseconds of the last 60-frame window
  int32_t calls; // additions in the last frame
};

// Switches timing on or off; returns the previous state. Switching on forgets every zone.
bool SetEnabled(bool on);
// True while timing is on.
bool Enabled();
// Closes the frame: folds this frame's totals into the smoothed values. Nothing while off.
void NewFrame();
// Adds nanoseconds to the zone of that name (a stable pointer; zones match by pointer, then text).
void Add(const char* name, uint64_t ns);
// Opens a zone on the calling thread; the name must outlive the profiler (a literal or interned).
void BeginZone(const char* name);
// Closes the calling thread's innermost zone; nothing when none is open. A zone opened while the
// profiler was off adds nothing.
void EndZone();
// A stable pointer to a copy of the text, for names made at run time; kept until the process ends.
const char* InternName(const std::string& name);
// The zones seen in at least one frame, largest smoothed time first; at most max_count when
// max_count is above 0.
std::vector<SnapshotEntry> Snapshot(int max_count);
// Frames closed by NewFrame since the process started (the 60-frame windows count from it).
int32_t FrameCount();
// The steady clock in nanoseconds, for callers that time a block themselves.
uint64_t NowNs();

// Times the enclosing block as a zone.
class ScopedZone {
 public:
  explicit ScopedZone(const char* name) { BeginZone(name); }
  ~ScopedZone() { EndZone(); }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;
};

}  // namespace qs::profiler

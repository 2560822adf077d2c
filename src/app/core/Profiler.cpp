// The stage profiler's zone list, smoothing and per-thread zone stacks.
#include "app/core/Profiler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

namespace qs::profiler {

namespace {

// BeginZone pushes a name and start time on the calling thread's own stack; EndZone pops it and
// passes the elapsed time to Add, which sums it into the shared zone list. NewFrame folds each sum
// into the smoothed time and the maxima, then zeroes it for the next frame, and Snapshot copies
// the results out. Zones keep the name pointer and not the text, so a name must stay valid as long
// as its zone is listed.
struct Zone {
  const char* name = nullptr;
  uint64_t total_ns = 0;
  int32_t count = 0;
  float ms = 0.0f;
  float max_ms = 0.0f;
  float window_max_ms = 0.0f;
  int32_t calls = 0;
  bool seen = false;
};

struct OpenZone {
  const char* name;
  uint64_t start_ns;  // 0 when the profiler was off at the start
};

std::atomic<bool> g_enabled{false};
std::mutex g_zonesMutex;
std::vector<Zone> g_zones;   // first-seen order, under g_zonesMutex
int32_t g_frameCounter = 0;  // under g_zonesMutex
std::mutex g_namesMutex;
std::set<std::string>* g_names = new std::set<std::string>;  // never freed: names stay valid at exit
thread_local std::vector<OpenZone> t_open;

}  // namespace

uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

bool SetEnabled(bool on) {
  if (g_enabled.load() == on) return on;
  const bool previous = g_enabled.exchange(on);
  if (on) {
    std::lock_guard<std::mutex> lock(g_zonesMutex);
    // g_frameCounter runs on, so the first window after switching on may be shorter than 60
    // frames.
    g_zones.clear();
  }
  return previous;
}

bool Enabled() { return g_enabled.load(std::memory_order_relaxed); }

void Add(const char* name, uint64_t ns) {
  std::lock_guard<std::mutex> lock(g_zonesMutex);
  Zone* zone = nullptr;
  for (Zone& z : g_zones) {
    if (z.name == name) {
      zone = &z;
      break;
    }
  }
  if (!zone) {
    // Equal literals from different source files may have different addresses, so the text decides
    // when no pointer matches.
    for (Zone& z : g_zones) {
      if (std::strcmp(z.name, name) == 0) {
        zone = &z;
        break;
      }
    }
  }
  if (!zone) {
    g_zones.push_back(Zone{});
    zone = &g_zones.back();
    zone->name = name;
  }
  zone->total_ns += ns;
  zone->count += 1;
}

void BeginZone(const char* name) {
  // Pushed even while timing is off, so that each EndZone still pops its own BeginZone if timing
  // is switched in between.
  t_open.push_back({name, g_enabled.load(std::memory_order_relaxed) ? NowNs() : 0});
}

void EndZone() {
  if (t_open.empty()) return;
  const OpenZone top = t_open.back();
  t_open.pop_back();
  if (top.start_ns != 0) Add(top.name, NowNs() - top.start_ns);
}

void NewFrame() {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(g_zonesMutex);
  g_frameCounter += 1;
  const bool windowEnds = g_frameCounter % 60 == 0;
  for (Zone& z : g_zones) {
    const float v = static_cast<float>(static_cast<double>(z.total_ns) * 1e-6);
    // The first frame is taken as it is; later ones move the value a tenth of the way: 2.0 ms
    // followed by a 4.0 ms frame gives 2.2.
    z.ms = z.seen ? z.ms + 0.1f * (v - z.ms) : v;
    z.seen = true;
    if (windowEnds) {
      // At a window's end the maximum is replaced by that window's own peak, so an old spike drops
      // out; between ends it can only rise.
      z.max_ms = std::max(v, z.window_max_ms);
      z.window_max_ms = 0.0f;
    } else {
      z.window_max_ms = std::max(v, z.window_max_ms);
      z.max_ms = std::max(v, z.max_ms);
    }
    z.calls = z.count;
    z.count = 0;
    z.total_ns = 0;
  }
}

int32_t FrameCount() {
  std::lock_guard<std::mutex> lock(g_zonesMutex);
  return g_frameCounter;
}

const char* InternName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_namesMutex);
  // Set nodes don't move when others are inserted, so the pointer stays valid; a repeated name
  // gets the same one.
  return g_names->insert(name).first->c_str();
}

std::vector<SnapshotEntry> Snapshot(int max_count) {
  std::vector<SnapshotEntry> out;
  {
    std::lock_guard<std::mutex> lock(g_zonesMutex);
    for (const Zone& z : g_zones) {
      if (z.seen) out.push_back({z.name, z.ms, z.max_ms, z.calls});
    }
  }
  // Stable, so zones with equal times keep their first-seen order.
  std::stable_sort(out.begin(), out.end(),
                   [](const SnapshotEntry& a, const SnapshotEntry& b) { return a.ms > b.ms; });
  if (max_count > 0 && static_cast<size_t>(max_count) < out.size()) out.resize(max_count);
  return out;
}

}  // namespace qs::profiler

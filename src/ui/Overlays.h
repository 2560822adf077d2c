// The developer overlays: the stats window at the top left (frame rate, renderer and physics
// counts, position, player state, key help, streaming, navigation and status lines), the paused
// "World" window with live sliders for the level's sky and exposure, the navigation-mesh edges
// near the camera behind every window, and the profiler window at the bottom right (stage CPU
// times and the renderer's GPU pass times).
//
// Each window is drawn from a plain record the frame loop fills; the pure parts (key-help wrapping,
// edge projection, the profiler's lists) are functions of their own so tests read them directly.
// Main thread only, inside the UI frame.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "app/core/Profiler.h"

struct ImDrawList;

namespace qs {

struct NavEdge;
struct WorldSettings;
struct GraphicsSettings;

// ---- stats window ----

struct StatsOverlayInputs {
  std::string level_name;
  float fps = 0.0f;
  int draws = 0, culled = 0, instanced = 0, lights = 0, shadow_faces = 0, bodies = 0;
  glm::vec3 camera_position{0.0f};  // engine space; shown Z-up
  bool flying = false, on_ground = false;
  std::vector<std::string> key_help_items;  // "binding label" per script control; empty: the default help
  bool has_streaming = false;
  int cells_loaded = 0, cells_total = 0, cells_loading = 0;
  bool navmesh_ready = false;
  int nav_polygons = 0, nav_obstacles = 0, nav_closed = 0;
  bool live_link = false, gamepad = false;
  std::string status_text;
  float status_time = 0.0f;
};

// The key-help lines: items joined by two blanks, a line written out before an item that would
// take it past 60 bytes (the blanks not counted); an item longer than that stands alone.
std::vector<std::string> KeyHelpLines(const std::vector<std::string>& items);
// The stats window's text lines, in order, without the separators and colours.
std::vector<std::string> StatsLines(const StatsOverlayInputs& stats);
// Draws the "##stats" window at (10, 10).
void DrawStatsWindow(const StatsOverlayInputs& stats);
// Draws the paused "World" window (at (10, 220) the first time) editing the world settings, the
// field of view and three graphics switches at once.
void DrawWorldWindow(WorldSettings& world, float& fov, GraphicsSettings& graphics);

// ---- navigation-mesh overlay ----

struct ScreenEdge {
  glm::vec2 from{0.0f}, to{0.0f};
  bool closed = false;
};

// The edges to draw: those whose first end is within 60 m of the camera and both of whose ends
// project in front of it (clip w at least 0.05) and within 1.5 of the screen in x/w and y/w.
std::vector<ScreenEdge> ProjectNavEdges(const std::vector<NavEdge>& edges, const glm::mat4& viewProjection,
                                        glm::vec3 cameraPosition, glm::vec2 display,
                                        const std::function<bool(uint64_t)>& isClosed);
// Draws the edges: closed ones red and 2 px, the rest cyan and 1 px.
void DrawNavEdges(ImDrawList* list, const std::vector<ScreenEdge>& edges);

// ---- profiler window ----

struct GpuPassList {
  std::vector<std::pair<std::string, float>> shown;  // the 10 slowest, slowest first
  float total_ms = 0.0f;                             // of every pass
  float scale_ms = 0.0f;                             // the slowest pass
};

// The stage entries without the one named exactly "Frame".
std::vector<profiler::SnapshotEntry> ProfilerCpuRows(const std::vector<profiler::SnapshotEntry>& snapshot);
// The passes sorted by time, largest first, cut to 10, with the total of all.
GpuPassList ProfilerGpuRows(const std::vector<std::pair<std::string, float>>& timings);
// Draws the "##profiler" window with its bottom-right corner 10 px inside the display's.
void DrawProfilerWindow(float fps, const std::vector<profiler::SnapshotEntry>& snapshot,
                        const std::vector<std::pair<std::string, float>>& gpuTimings);

}  // namespace qs

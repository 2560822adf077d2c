// The developer overlays' windows and their pure parts.
#include "ui/Overlays.h"

#include "nav/Navigation.h"
#include "render/GraphicsSettings.h"
#include "scene/WorldSettings.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <glm/vec4.hpp>
#include <imgui.h>

namespace qs {
namespace {

constexpr ImGuiWindowFlags kOverlayFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                           ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                           ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                           ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoNav |
                                           ImGuiWindowFlags_NoFocusOnAppearing;
constexpr size_t kKeyHelpBytes = 60;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

void Line(const std::string& text) { ImGui::TextUnformatted(text.c_str()); }

void Coloured(float r, float g, float b, const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(r, g, b, 1.0f));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

void Bar(float fraction) {
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float length = 120.0f * std::clamp(fraction, 0.0f, 1.0f);
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(top.x, top.y + 3.0f), ImVec2(top.x + length, top.y + 13.0f),
                                            IM_COL32(255, 170, 60, 200));
  ImGui::Dummy(ImVec2(120.0f, 14.0f));
}

}  // namespace

std::vector<std::string> KeyHelpLines(const std::vector<std::string>& items) {
  std::vector<std::string> lines;
  std::string line;
  size_t counted = 0;  // the line's bytes without the joining blanks
  for (const std::string& item : items) {
    if (!line.empty() && item.size() + counted > kKeyHelpBytes) {
      lines.push_back(line);
      line.clear();
      counted = 0;
    }
    if (!line.empty()) line += "  ";
    line += item;
    counted += item.size();
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> StatsLines(const StatsOverlayInputs& s) {
  std::vector<std::string> lines;
  lines.push_back("Emberwell  |  " + s.level_name);
  const float fps = s.fps > 0.0f ? s.fps : 0.0f;
  lines.push_back(Format("%.1f FPS (%.2f ms)", fps, fps > 0.0f ? 1000.0f / fps : 0.0f));
  lines.push_back(Format("Draws %d (culled %d, %d instanced)  Lights %d (%d shadow faces)  Bodies %d", s.draws, s.culled,
                         s.instanced, s.lights, s.shadow_faces, s.bodies));
  const char* state = s.flying ? "[FLY]" : (s.on_ground ? "[ground]" : "[air]");
  lines.push_back(Format("Pos %.1f %.1f %.1f  %s", s.camera_position.x, -s.camera_position.z, s.camera_position.y, state));
  if (s.key_help_items.empty()) {
    lines.push_back("WASD move  Space jump  Shift sprint  V fly  C camera");
    lines.push_back("E use  LMB pick up  RMB throw  R respawn");
  } else {
    for (std::string& line : KeyHelpLines(s.key_help_items)) lines.push_back(std::move(line));
  }
  lines.push_back("F5 reload  F1 overlay  F3 navmesh  Esc pause (rebind keys there)");
  if (s.has_streaming)
    lines.push_back(Format("World streaming: %d of %d cells loaded, %d loading", s.cells_loaded, s.cells_total,
                           s.cells_loading));
  if (s.navmesh_ready)
    lines.push_back(Format("Navmesh: %d polygons, %d moving obstacles (%d closed)", s.nav_polygons, s.nav_obstacles,
                           s.nav_closed));
  if (s.live_link) lines.push_back("Live link: Blender connected");
  if (s.gamepad) lines.push_back("Gamepad connected");
  if (s.status_time > 0.0f) lines.push_back(s.status_text);
  return lines;
}

void DrawStatsWindow(const StatsOverlayInputs& s) {
  const std::vector<std::string> lines = StatsLines(s);
  ImGui::SetNextWindowPos(ImVec2(10.0f, 10.0f), ImGuiCond_Always, ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowBgAlpha(0.55f);
  if (ImGui::Begin("##stats", nullptr, kOverlayFlags)) {
    // The fixed lines: title, frame rate, counts, position; then key help and the rest.
    size_t next = 0;
    Line(lines[next++]);
    ImGui::Separator();
    for (int i = 0; i < 3; ++i) Line(lines[next++]);
    ImGui::Separator();
    const size_t coloured = (s.live_link ? 1 : 0) + (s.gamepad ? 1 : 0) + (s.status_time > 0.0f ? 1 : 0);
    while (next < lines.size() - coloured) Line(lines[next++]);
    if (s.live_link) Coloured(1.0f, 0.7f, 0.3f, lines[next++]);
    if (s.gamepad) Coloured(0.6f, 0.8f, 1.0f, lines[next++]);
    if (s.status_time > 0.0f) Coloured(0.4f, 1.0f, 0.5f, lines[next++]);
  }
  ImGui::End();
}

void DrawWorldWindow(WorldSettings& world, float& fov, GraphicsSettings& graphics) {
  ImGui::SetNextWindowPos(ImVec2(10.0f, 220.0f), ImGuiCond_FirstUseEver);
  // It opens with the pause menu, which keeps the keyboard focus.
  if (ImGui::Begin("World", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing)) {
    ImGui::ColorEdit3("Sky zenith", &world.sky_zenith.x);
    ImGui::ColorEdit3("Sky horizon", &world.sky_horizon.x);
    ImGui::ColorEdit3("Ground", &world.ground.x);
    ImGui::SliderFloat("Ambient", &world.ambient, 0.0f, 3.0f, "%.3f");
    ImGui::SliderFloat("Exposure", &world.exposure, 0.1f, 4.0f, "%.3f");
    ImGui::SliderFloat("Bloom", &world.bloom, 0.0f, 2.0f, "%.3f");
    ImGui::SliderFloat("Fog", &world.fog, 0.0f, 0.05f, "%.4f");
    ImGui::SliderFloat("FOV", &fov, 40.0f, 110.0f, "%.3f");
    ImGui::Checkbox("SSAO", &graphics.ssao);
    ImGui::Checkbox("Bloom on", &graphics.bloom);
    ImGui::Checkbox("Point/spot shadows", &graphics.shadows);
  }
  ImGui::End();
}

std::vector<ScreenEdge> ProjectNavEdges(const std::vector<NavEdge>& edges, const glm::mat4& viewProjection,
                                        glm::vec3 cameraPosition, glm::vec2 display,
                                        const std::function<bool(uint64_t)>& isClosed) {
  std::vector<ScreenEdge> out;
  auto project = [&](glm::vec3 point, glm::vec2& screen) {
    const glm::vec4 clip = viewProjection * glm::vec4(point, 1.0f);
    if (clip.w < 0.05f) return false;
    const float x = clip.x / clip.w, y = clip.y / clip.w;
    if (x < -1.5f || x > 1.5f || y < -1.5f || y > 1.5f) return false;
    screen = glm::vec2((x * 0.5f + 0.5f) * display.x, (0.5f - y * 0.5f) * display.y);
    return true;
  };
  for (const NavEdge& edge : edges) {
    if (glm::length(edge.from - cameraPosition) > 60.0f) continue;
    ScreenEdge shown;
    if (!project(edge.from, shown.from) || !project(edge.to, shown.to)) continue;
    shown.closed = isClosed && isClosed(edge.poly);
    out.push_back(shown);
  }
  return out;
}

void DrawNavEdges(ImDrawList* list, const std::vector<ScreenEdge>& edges) {
  for (const ScreenEdge& edge : edges) {
    if (edge.closed)
      list->AddLine(ImVec2(edge.from.x, edge.from.y), ImVec2(edge.to.x, edge.to.y), IM_COL32(255, 60, 40, 220), 2.0f);
    else
      list->AddLine(ImVec2(edge.from.x, edge.from.y), ImVec2(edge.to.x, edge.to.y), IM_COL32(40, 220, 255, 140), 1.0f);
  }
}

std::vector<profiler::SnapshotEntry> ProfilerCpuRows(const std::vector<profiler::SnapshotEntry>& snapshot) {
  std::vector<profiler::SnapshotEntry> rows;
  for (const profiler::SnapshotEntry& entry : snapshot)
    if (!entry.name || std::strcmp(entry.name, "Frame") != 0) rows.push_back(entry);
  return rows;
}

GpuPassList ProfilerGpuRows(const std::vector<std::pair<std::string, float>>& timings) {
  GpuPassList list;
  list.shown = timings;
  std::stable_sort(list.shown.begin(), list.shown.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& pass : timings) list.total_ms += pass.second;
  if (!list.shown.empty()) list.scale_ms = list.shown.front().second;
  if (list.shown.size() > 10) list.shown.resize(10);
  return list;
}

void DrawProfilerWindow(float fps, const std::vector<profiler::SnapshotEntry>& snapshot,
                        const std::vector<std::pair<std::string, float>>& gpuTimings) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x - 10.0f, display.y - 10.0f), ImGuiCond_Always, ImVec2(1.0f, 1.0f));
  ImGui::SetNextWindowBgAlpha(0.6f);
  if (ImGui::Begin("##profiler", nullptr, kOverlayFlags)) {
    Line(Format("Profiler  %.2f ms a frame%s", 1000.0f / std::max(1.0f, fps), ""));
    ImGui::Separator();
    Coloured(1.0f, 0.75f, 0.4f, "CPU");
    const std::vector<profiler::SnapshotEntry> rows = ProfilerCpuRows(snapshot);
    float scale = 0.0f;
    for (const profiler::SnapshotEntry& row : rows) scale = std::max(scale, row.ms);
    for (const profiler::SnapshotEntry& row : rows) {
      Line(row.name ? row.name : "");
      ImGui::SameLine(190.0f);
      Line(Format("%6.2f ms", row.ms));
      if (row.max_ms >= 0.0f) {
        ImGui::SameLine(270.0f);
        Line(Format("max %5.2f", row.max_ms));
        ImGui::SameLine(350.0f);
      }
      if (row.calls > 1) {
        if (row.max_ms < 0.0f) ImGui::SameLine();
        Line(Format("x%d", row.calls));
      }
      ImGui::SameLine(390.0f);
      Bar(row.ms / std::max(scale, 0.01f));
    }

    const GpuPassList gpu = ProfilerGpuRows(gpuTimings);
    if (!gpu.shown.empty()) {
      ImGui::Separator();
      Coloured(0.5f, 0.8f, 1.0f, Format("GPU  %.2f ms", gpu.total_ms));
      for (const auto& [name, ms] : gpu.shown) {
        Line(name);
        ImGui::SameLine(190.0f);
        Line(Format("%6.2f ms", ms));
        ImGui::SameLine(390.0f);
        Bar(ms / std::max(gpu.scale_ms, 0.01f));
      }
    }
  }
  ImGui::End();
}

}  // namespace qs

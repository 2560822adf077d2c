/*
 * Measures GPU sections with timestamp queries kept in a ring of four frames. BeginFrame collects
 * the frames whose results have arrived, then opens the next slot with a start stamp, and each
 * Mark adds a stamp that closes a section. A section's time is the gap between two neighbouring
 * stamps, and it feeds both the smoothed times and that frame's own list.
 */
#include "render/GpuProfiler.h"

#include "app/core/GlLoader.h"

#include <cstring>
#include <utility>

namespace qs {
namespace {

// A name marked twice in one frame counts both sections.
void AddToFrame(GpuPassTimes& times, const char* name, float milliseconds) {
  for (auto& [stored, value] : times) {
    if (stored == name) {
      value += milliseconds;
      return;
    }
  }
  times.emplace_back(name, milliseconds);
}

}  // namespace

void GpuProfiler::AddSample(GpuPassTimes& times, const char* name, float milliseconds) {
  for (auto& [stored, value] : times) {
    if (stored == name) {
      // A stored 2.0 ms and a new 4.0 ms give 2.1 ms.
      value += (milliseconds - value) * 0.05f;
      return;
    }
  }
  times.emplace_back(name, milliseconds);
}

void KeepRecentPasses(RecentPassTimes& recent, FramePassTimes frame) {
  recent.push_back(std::move(frame));
  while (recent.size() > kRecentPassFrames) recent.pop_front();
}

void GpuProfiler::BeginFrame() {
  if (!created) {
    for (Frame& frame : frames) {
      glGenQueries(static_cast<GLsizei>(frame.queries.size()), frame.queries.data());
      frame.count = 0;
    }
    created = true;
  }
  // Starts at the slot after the current one, the oldest, and ends with the frame just finished,
  // so `recent` receives frames in order.
  for (int i = 1; i <= kFrames; ++i) {
    Frame& frame = frames[(current + i) % kFrames];
    // Skips slots already read (-1) and those without a mark (0).
    if (frame.count <= 0) continue;
    GLint available = 0;
    // The frame's last stamp is asked for, as the earlier ones were issued before it.
    glGetQueryObjectiv(frame.queries[frame.count], GL_QUERY_RESULT_AVAILABLE, &available);
    if (!available) continue;
    GLuint64 previous = 0;
    glGetQueryObjectui64v(frame.queries[0], GL_QUERY_RESULT, &previous);
    FramePassTimes own{frame.serial, {}};
    for (int j = 0; j < frame.count; ++j) {
      GLuint64 now = 0;
      glGetQueryObjectui64v(frame.queries[j + 1], GL_QUERY_RESULT, &now);
      // Nanoseconds to milliseconds: a gap of 2,500,000 becomes 2.5.
      const float ms = static_cast<float>(static_cast<double>(now - previous) * 1e-6);
      AddSample(times, frame.names[j], ms);
      AddToFrame(own.passes, frame.names[j], ms);
      previous = now;
    }
    KeepRecentPasses(recent, std::move(own));
    frame.count = -1;
  }
  current = (current + 1) % kFrames;
  // The slot is reused even if its results never arrived; those times are dropped instead of
  // waiting.
  frames[current].count = 0;
  frames[current].serial = ++serial;
  glQueryCounter(frames[current].queries[0], GL_TIMESTAMP);
}

void GpuProfiler::Mark(const char* name) {
  Frame& frame = frames[current];
  if (!created || frame.count < 0 || frame.count >= kMarks) return;
  // Only the pointer is kept until the frame is read back, so the text must live that long.
  frame.names[frame.count] = name;
  ++frame.count;
  // The count is already raised, so section j ends at query j + 1, and the 24th mark uses the last
  // of the 25 queries.
  glQueryCounter(frame.queries[frame.count], GL_TIMESTAMP);
}

void GpuProfiler::Release() {
  if (created && glDeleteQueries != nullptr) {
    for (Frame& frame : frames) glDeleteQueries(static_cast<GLsizei>(frame.queries.size()), frame.queries.data());
  }
  // Clears the counts too, so the next BeginFrame doesn't read results from deleted queries. The
  // gathered times and the serial stay.
  for (Frame& frame : frames) frame = Frame{};
  created = false;
}

}  // namespace qs

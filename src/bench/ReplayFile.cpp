// The replay file: made whole in one buffer and written in one call, read whole and parsed from
// memory. Every count is weighed against what the rest of the file could hold before anything is
// made from it, so a short hostile file can't ask for a large allocation.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/core/Files.h"
#include "app/core/Log.h"
#include "bench/Replay.h"
#include "bench/UiEvent.h"

namespace qs {
namespace {

constexpr char kMagic[8] = {'Q', 'S', 'R', 'E', 'P', 'L', 'A', 'Y'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 16;
// The least room each record can take: a frame with no events or notes, a note of two empty
// strings, a level of empty strings and no frames.
constexpr size_t kMinFrameSize = 134 + 4 + 8 + 4;
constexpr size_t kMinNoteSize = 8;
constexpr size_t kMinLevelSize = 20;
// The longest frame the world steps whole; a live frame never reaches it (0.1 s plus smoothing).
constexpr float kMaxFrameStep = 0.4f;
// Seconds: past it a float clock no longer counts a second.
constexpr double kMaxLevelClock = 1e7;
// Pixels a mouse may move in one frame: far beyond any screen, well inside what a look angle takes.
constexpr double kMaxMouseMove = 1e6;

class Writer {
 public:
  template <typename T>
  void Put(const T& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    m_bytes.insert(m_bytes.end(), bytes, bytes + sizeof(T));
  }
  void PutBytes(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), bytes, bytes + size);
  }
  void PutString(const std::string& text) {
    Put(static_cast<uint32_t>(text.size()));
    PutBytes(text.data(), text.size());
  }
  const std::vector<uint8_t>& Bytes() const { return m_bytes; }

 private:
  std::vector<uint8_t> m_bytes;
};

// Reads past the end clear ok and give 0 or an empty string, and so does every read after.
class Reader {
 public:
  Reader(const std::vector<uint8_t>& bytes, size_t at) : m_bytes(bytes), m_at(at) {}

  template <typename T>
  T Get() {
    T value{};
    if (Take(sizeof(T))) std::memcpy(&value, m_bytes.data() + m_at - sizeof(T), sizeof(T));
    return value;
  }
  std::string GetString() {
    const uint32_t size = Get<uint32_t>();
    if (!Take(size)) return {};
    return std::string(reinterpret_cast<const char*>(m_bytes.data() + m_at - size), size);
  }
  // The next size bytes, or null (ok cleared) when they aren't there.
  const uint8_t* GetBytes(size_t size) { return Take(size) ? m_bytes.data() + m_at - size : nullptr; }
  // A count of records of at least minSize bytes each; one the rest of the file can't hold clears ok.
  uint32_t GetCount(size_t minSize) {
    const uint32_t count = Get<uint32_t>();
    if (ok && count > Remaining() / minSize) ok = false;
    return ok ? count : 0;
  }
  size_t Remaining() const { return m_bytes.size() - m_at; }

  bool ok = true;

 private:
  bool Take(size_t size) {
    if (!ok || size > Remaining()) {
      ok = false;
      return false;
    }
    m_at += size;
    return true;
  }

  const std::vector<uint8_t>& m_bytes;
  size_t m_at;
};

void WriteFrame(Writer& out, const Replay::Frame& frame) {
  out.Put(frame.dt);
  uint8_t keys[Window::kKeyCount / 8] = {};
  for (int k = 0; k < Window::kKeyCount; ++k)
    if (frame.input.keys[k]) keys[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  out.PutBytes(keys, sizeof keys);
  uint8_t buttons = 0;
  for (int b = 0; b < Window::kMouseButtonCount; ++b)
    if (frame.input.mouse[b]) buttons |= static_cast<uint8_t>(1u << b);
  out.Put(buttons);
  out.Put(frame.input.cursor_x);
  out.Put(frame.input.cursor_y);
  out.Put(frame.input.mouse_dx);
  out.Put(frame.input.mouse_dy);
  out.Put(static_cast<uint8_t>(frame.pad.connected ? 1 : 0));
  out.PutBytes(frame.pad.buttons, sizeof frame.pad.buttons);
  out.PutBytes(frame.pad.axes, sizeof frame.pad.axes);
  out.Put(static_cast<uint32_t>(frame.ui_events.size()));
  out.PutBytes(frame.ui_events.data(), frame.ui_events.size());
  out.Put(frame.world_hash);
  out.Put(static_cast<uint32_t>(frame.notes.size()));
  for (const auto& [key, value] : frame.notes) {
    out.PutString(key);
    out.PutString(value);
  }
}

void ReadFrame(Reader& in, Replay::Frame& frame) {
  frame.dt = in.Get<float>();
  if (const uint8_t* keys = in.GetBytes(Window::kKeyCount / 8))
    for (int k = 0; k < Window::kKeyCount; ++k) frame.input.keys[k] = (keys[k / 8] >> (k % 8)) & 1;
  const uint8_t buttons = in.Get<uint8_t>();
  for (int b = 0; b < Window::kMouseButtonCount; ++b) frame.input.mouse[b] = (buttons >> b) & 1;
  frame.input.cursor_x = in.Get<double>();
  frame.input.cursor_y = in.Get<double>();
  frame.input.mouse_dx = in.Get<float>();
  frame.input.mouse_dy = in.Get<float>();
  frame.pad.connected = in.Get<uint8_t>() != 0;
  if (const uint8_t* padButtons = in.GetBytes(sizeof frame.pad.buttons))
    std::memcpy(frame.pad.buttons, padButtons, sizeof frame.pad.buttons);
  for (float& axis : frame.pad.axes) axis = in.Get<float>();
  const uint32_t eventBytes = in.GetCount(1);
  if (const uint8_t* events = in.GetBytes(eventBytes)) frame.ui_events.assign(events, events + eventBytes);
  frame.world_hash = in.Get<uint64_t>();
  const uint32_t notes = in.GetCount(kMinNoteSize);
  for (uint32_t i = 0; i < notes && in.ok; ++i) {
    std::string key = in.GetString();
    std::string value = in.GetString();
    frame.notes.emplace_back(std::move(key), std::move(value));
  }
}

bool Within(double v, double lo, double hi) { return v >= lo && v <= hi; }  // NaN is not

// The first number of a frame the game can't take (a time step the world would not step, a NaN
// cursor), as "<what> <value>"; empty when every number is in range.
std::string FrameNumberOutOfRange(const Replay::Frame& frame) {
  char text[96];
  auto named = [&](const char* what, double v) {
    std::snprintf(text, sizeof text, "%s %g", what, v);
    return std::string(text);
  };
  if (!Within(frame.dt, 0.0, kMaxFrameStep)) return named("a time step of", frame.dt);
  for (double v : {frame.input.cursor_x, frame.input.cursor_y})
    if (!std::isfinite(v)) return named("a cursor coordinate of", v);
  for (float v : {frame.input.mouse_dx, frame.input.mouse_dy})
    if (!Within(v, -kMaxMouseMove, kMaxMouseMove)) return named("a mouse movement of", v);
  for (float axis : frame.pad.axes)
    if (!Within(axis, -1.0, 1.0)) return named("a gamepad axis of", axis);
  for (size_t at = 0; at + sizeof(UiEvent) <= frame.ui_events.size(); at += sizeof(UiEvent)) {
    UiEvent event;
    std::memcpy(&event, frame.ui_events.data() + at, sizeof event);
    if (event.type != kUiMousePos && event.type != kUiMouseWheel) continue;
    // A position may be the UI's own "no mouse", -FLT_MAX; nothing a float can't hold.
    for (float v : {event.mouse.x, event.mouse.y})
      if (!std::isfinite(v)) return named("a UI mouse coordinate of", v);
  }
  return {};
}

// True when the recording's clocks and every frame's numbers are in range; else logs the first
// that is not, so a NaN or a step of 1e30 never reaches the world.
bool NumbersInRange(const std::string& path, const std::vector<Replay::Level>& levels) {
  for (size_t l = 0; l < levels.size(); ++l) {
    if (!Within(levels[l].clock, 0.0, kMaxLevelClock)) {
      Log("error", "Replay: %s level %zu starts at a game clock of %g s, outside 0 to %g s; it isn't played",
          path.c_str(), l, double(levels[l].clock), kMaxLevelClock);
      return false;
    }
    for (size_t f = 0; f < levels[l].frames.size(); ++f) {
      const std::string bad = FrameNumberOutOfRange(levels[l].frames[f]);
      if (bad.empty()) continue;
      Log("error", "Replay: %s level %zu frame %zu holds %s, outside what the game plays; it isn't played", path.c_str(),
          l, f + 1, bad.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

bool Replay::Save() const {
  Writer out;
  out.PutBytes(kMagic, sizeof kMagic);
  out.Put(kVersion);
  out.Put(static_cast<uint32_t>(sizeof(UiEvent)));
  out.Put(static_cast<uint32_t>(m_levels.size()));
  for (const Level& level : m_levels) {
    out.PutString(level.path);
    out.PutString(level.game_data);
    out.Put(level.seed);
    out.Put(level.clock);
    out.Put(static_cast<uint32_t>(level.frames.size()));
    for (const Frame& frame : level.frames) WriteFrame(out, frame);
  }

  return WriteBytesAtomic(m_path, std::string(out.Bytes().begin(), out.Bytes().end()));
}

bool Replay::Load(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::error_code missing;
  if (!std::filesystem::exists(path, missing) || std::filesystem::is_directory(path, missing)) {
    Log("error", "Replay: no file %s", path.c_str());
    return false;
  }
  if (std::string why; !ReadOutsideFile(path, kReplayFileLimit, bytes, &why)) {
    Log("error", "Replay: can't read %s: %s", path.c_str(), why.c_str());
    return false;
  }
  uint32_t version = 0, recordSize = 0;
  if (bytes.size() >= kHeaderSize) {
    std::memcpy(&version, bytes.data() + 8, 4);
    std::memcpy(&recordSize, bytes.data() + 12, 4);
  }
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 || version != kVersion ||
      recordSize != sizeof(UiEvent)) {
    Log("error", "Replay: %s isn't a replay this build can play", path.c_str());
    return false;
  }

  Reader in(bytes, kHeaderSize);
  std::vector<Level> levels;
  const uint32_t levelCount = in.GetCount(kMinLevelSize);
  for (uint32_t l = 0; l < levelCount && in.ok; ++l) {
    Level level;
    level.path = in.GetString();
    level.game_data = in.GetString();
    level.seed = in.Get<uint32_t>();
    level.clock = in.Get<float>();
    const uint32_t frameCount = in.GetCount(kMinFrameSize);
    for (uint32_t f = 0; f < frameCount && in.ok; ++f) {
      level.frames.emplace_back();
      ReadFrame(in, level.frames.back());
    }
    levels.push_back(std::move(level));
  }
  if (!in.ok || levels.empty()) {
    Log("error", "Replay: %s is cut short or empty", path.c_str());
    return false;
  }
  if (!NumbersInRange(path, levels)) return false;
  m_levels = std::move(levels);
  return true;
}

}  // namespace qs

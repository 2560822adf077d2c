// Reading a level's "qs_cinematics" text. Authoring tools and hand edits both write it, so a value
// of the wrong JSON type is never fatal: a bad cut, track or event is dropped with one warning,
// a bad field of the cinematic itself keeps its default with one warning.
#include "anim/Cinematics.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/core/Log.h"
#include "app/core/OutsideJson.h"

namespace qs {
namespace {

using Json = nlohmann::json;

enum class Kind { Number, String, Bool };

bool OfKind(const Json& v, Kind kind) {
  switch (kind) {
    case Kind::Number: return v.is_number();
    case Kind::String: return v.is_string();
    case Kind::Bool: return v.is_boolean();
  }
  return false;
}

// The member when it is absent or of the kind wanted; false when it is present and of another.
template <typename T>
bool Read(const Json& object, const char* key, Kind kind, T& out) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!OfKind(*it, kind)) return false;
  out = it->template get<T>();
  return true;
}

bool ReadCut(const Json& j, CinematicCut& cut) {
  return j.is_object() && Read(j, "time", Kind::Number, cut.time) && Read(j, "camera", Kind::String, cut.camera) &&
         Read(j, "fov", Kind::Number, cut.fov);
}

bool ReadTrack(const Json& j, CinematicTrack& track) {
  if (!j.is_object()) return false;
  const bool ok = Read(j, "object", Kind::String, track.object) && Read(j, "clip", Kind::String, track.clip) &&
                  Read(j, "start", Kind::Number, track.start) && Read(j, "clip_start", Kind::Number, track.clip_start) &&
                  Read(j, "speed", Kind::Number, track.speed) && Read(j, "hold", Kind::Bool, track.hold);
  track.end = track.start;  // a track without an end pins one pose
  return ok && Read(j, "end", Kind::Number, track.end);
}

bool ReadEvent(const Json& j, CinematicEvent& event) {
  return j.is_object() && Read(j, "time", Kind::Number, event.time) && Read(j, "name", Kind::String, event.name);
}

template <typename T, typename Reader>
void ReadList(const Json& object, const char* key, const char* what, const std::string& name, std::vector<T>& out,
              Reader reader) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  if (!it->is_array()) {
    Log("warn ", "Cinematic \"%s\": \"%s\" isn't a list; it has none", name.c_str(), key);
    return;
  }
  for (const Json& element : *it) {
    T item;
    if (reader(element, item))
      out.push_back(std::move(item));
    else
      Log("warn ", "Cinematic \"%s\": a %s of the wrong shape is left out", name.c_str(), what);
  }
}

template <typename T>
void ReadField(const Json& object, const char* key, Kind kind, const std::string& name, T& out) {
  if (!Read(object, key, kind, out))
    Log("warn ", "Cinematic \"%s\": \"%s\" is of the wrong type; the default stands", name.c_str(), key);
}

}  // namespace

void Cinematics::Load(const std::string& text) {
  cinematics.clear();
  playing = -1;
  clock = 0.0f;
  m_queue.clear();
  m_saved = {};
  m_skip = m_stop = false;
  m_trackStarted.clear();
  m_trackFailed.clear();
  if (text.empty()) return;
  const Json root = ParseOutsideJson(text, "Cinematics (qs_cinematics)");
  if (!root.is_object()) {
    Log("warn ", "Cinematics: qs_cinematics isn't JSON");
    return;
  }
  std::vector<std::string> keys;
  for (auto it = root.begin(); it != root.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());  // std::string orders by unsigned bytes
  for (const std::string& key : keys) {
    const Json& j = root.at(key);
    if (!j.is_object()) continue;
    Cinematic c;
    c.name = key;
    ReadField(j, "duration", Kind::Number, key, c.duration);
    ReadField(j, "skippable", Kind::Bool, key, c.skippable);
    ReadField(j, "hide_hud", Kind::Bool, key, c.hide_hud);
    ReadField(j, "letterbox", Kind::Number, key, c.letterbox);
    c.letterbox = std::clamp(c.letterbox, 0.0f, 0.4f);
    ReadList(j, "cuts", "cut", key, c.cuts, ReadCut);
    ReadList(j, "tracks", "track", key, c.tracks, ReadTrack);
    ReadList(j, "events", "event", key, c.events, ReadEvent);
    std::stable_sort(c.cuts.begin(), c.cuts.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    std::stable_sort(c.events.begin(), c.events.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    cinematics.push_back(std::move(c));
  }
  Log("info ", "Cinematics: %zu in the level", cinematics.size());
}

}  // namespace qs

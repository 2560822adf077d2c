// The gate every number from outside the program passes where it enters: a script setter, a level
// key, a settings key. One NaN or infinity spreads through everything it touches (a body, the game
// clock, a voice), and an absurd value breaks what reads it, so a value that is not finite once
// stored as a 32-bit float is refused (the caller keeps the old value or takes the default) and
// one beyond its stated range is clamped. Each kind of warning comes once per name, for the gate's
// life: scripts make a gate with each level's bindings, the level reader one per level load.
//
//   if (!gate.Check("camera.fov", {v})) return;        // refused, old value kept
//   fov = gate.Clamp("camera.fov", v, 1.0, 179.0);     // clamped
//
// Any thread: the warning set is guarded by a mutex; the checks themselves touch no state.
#pragma once

#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <glm/vec3.hpp>

namespace qs {

// Metres from the origin along any axis: the farthest anything in the world may be, at every
// border (level nodes and meshes, bodies, scripts, snapshots, replays). A float still places a point
// there to 6 cm, and a box of twice that size keeps a volume a float holds, which Bullet's tree needs.
inline constexpr double kWorldReach = 1e6;

// Finite once it is a float: 1e39 counts as infinite.
inline bool FiniteAsFloat(double v) { return std::isfinite(v) && std::abs(v) <= std::numeric_limits<float>::max(); }
inline bool FiniteAsFloat(const glm::vec3& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Every component within kWorldReach of the origin (NaN is not).
inline bool WithinReach(const glm::vec3& v) {
  return std::abs(v.x) <= kWorldReach && std::abs(v.y) <= kWorldReach && std::abs(v.z) <= kWorldReach;
}

class FiniteGate {
 public:
  // Where the numbers come from; it chooses the warnings' texts.
  enum class Border { Script, Level, Settings };

  explicit FiniteGate(Border border = Border::Script) : m_border(border) {}

  // True when every value is finite once it is a float; else false, with the border's refusal
  // logged the first time the name sees one: "Script <name>: ignored a value that is not a finite
  // number", "Level: key <name> holds a number that is not finite; using its default" or
  // "Settings: key \"<name>\" is not a finite number; using its default".
  bool Check(const char* name, std::initializer_list<double> values);
  bool Check(const char* name, const glm::vec3& v) { return Check(name, {v.x, v.y, v.z}); }

  // v held within [lo, hi]; a value outside is moved to the nearer end, logged the first time the
  // name is clamped: "<border> <name>: <v> is outside <lo> to <hi>; using <end>". A NaN gives lo.
  float Clamp(const char* name, double v, double lo, double hi);
  // Each component held within [lo, hi], warned as above.
  glm::vec3 Clamp(const char* name, const glm::vec3& v, double lo, double hi) {
    return {Clamp(name, v.x, lo, hi), Clamp(name, v.y, lo, hi), Clamp(name, v.z, lo, hi)};
  }

  // Forgets which names have warned, so a new level warns again.
  void Reset();

  // Names the level node whose keys the calling thread reads until the scope ends, so the Level
  // border's warnings say "Level: key <name> of '<node>' ..." and come once per node and key.
  class NodeScope {
   public:
    explicit NodeScope(const std::string& node);
    ~NodeScope();
    NodeScope(const NodeScope&) = delete;
    NodeScope& operator=(const NodeScope&) = delete;

   private:
    std::string m_outer;
  };

 private:
  void Refused(const char* name);
  void Clamped(const char* name, double v, double lo, double hi, double used);
  bool FirstTime(const std::string& key);

  Border m_border;
  std::mutex m_mutex;
  std::unordered_set<std::string> m_warned;
};

}  // namespace qs

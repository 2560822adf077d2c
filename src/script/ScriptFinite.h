// The gate that keeps script numbers that are not finite (math.huge, NaN) out of the physics world
// and the vehicles: a single NaN in a body spreads through every body it touches. A member given
// one ignores that call and warns once; the gate is made afresh with each level's bindings, so
// the warning comes once per member and level. Main thread only.
#pragma once

#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>

#include <glm/vec3.hpp>

namespace qs {

class FiniteGate {
 public:
  // True when every value is finite, also once it is a float; else false, with "Script <member>:
  // ignored a value that is not a finite number" logged the first time the member sees one.
  bool Check(const char* member, std::initializer_list<double> values) {
    for (double v : values) {
      if (!std::isfinite(v) || std::abs(v) > std::numeric_limits<float>::max()) {
        Warn(member);
        return false;
      }
    }
    return true;
  }
  bool Check(const char* member, const glm::vec3& v) { return Check(member, {v.x, v.y, v.z}); }

 private:
  void Warn(const char* member);
  std::unordered_set<std::string> m_warned;
};

// A gate shared by the lambdas of one binding pass.
inline std::shared_ptr<FiniteGate> NewFiniteGate() { return std::make_shared<FiniteGate>(); }

}  // namespace qs

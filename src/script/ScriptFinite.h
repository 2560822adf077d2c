// The gate that keeps script numbers that are not finite (math.huge, NaN) or beyond a member's
// range out of the world: a single NaN in a body spreads through every body it touches. A member
// given one ignores that call (or clamps the value) and warns once; the gate is made afresh with
// each level's bindings, so the warning comes once per member and level. Main thread only.
#pragma once

#include <memory>

#include "app/core/FiniteGate.h"

namespace qs {

// Metres: the farthest from the origin a script may place anything, the world's own reach.
inline constexpr double kScriptReach = kWorldReach;
// What a script may give a body along one axis: metres per second, degrees per second, newton
// seconds. Past them two calls in one frame overflow a float; the world then holds a body to its
// own speed limits.
inline constexpr double kScriptSpeed = 1e4;
inline constexpr double kScriptSpin = 1e5;
inline constexpr double kScriptImpulse = 1e8;
// Pixels a script may move the mouse by in one call.
inline constexpr double kScriptMouseMove = 1e6;
// The largest factor a script may scale an entity by along one axis.
inline constexpr double kScriptScale = 1e4;

// A gate shared by the lambdas of one binding pass.
inline std::shared_ptr<FiniteGate> NewFiniteGate() { return std::make_shared<FiniteGate>(FiniteGate::Border::Script); }

}  // namespace qs

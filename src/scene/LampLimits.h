// What a lamp may hold to be drawn. Every renderer (both rasterisers, their ray tracers and path
// tracers) and the level importer apply this one rule, so a lamp with a bad number in a level or
// from a script looks the same everywhere: one that is not finite is absent, and its intensity is
// held to what the half-float colour targets carry.
#pragma once

#include <glm/vec3.hpp>

namespace qs {

struct Light;

// The largest value a lamp's light record may carry: a half float's largest, 65504.
inline constexpr float kMaxLampRadiance = 65504.0f;

// False for a lamp whose colour, intensity, range, cone, size or sun angle is not finite.
bool LampUsable(const Light& light);
// What a light record's colour is divided by: 1 for the sun, pi for an area lamp, else 4 pi.
float LampDivisor(const Light& light);
// The highest intensity the lamp can be drawn with: its colour times it, over the divisor, stays
// at or below kMaxLampRadiance.
float MaxLampIntensity(const Light& light);
// The colour times the intensity as it is drawn: both raised to at least 0, the intensity lowered
// to MaxLampIntensity. For a usable lamp only.
glm::vec3 LampPower(const Light& light);

}  // namespace qs

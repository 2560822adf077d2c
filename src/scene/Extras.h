// Typed reads of the `qs_` keys in a level's extras, and the turns from Blender's Z-up space into the
// engine's Y-up space that some keys need. Every read takes a default that it returns, without a
// message, when the extras are not an object, the key is absent or its value has the wrong type;
// clamps are the caller's, applied after the read. A number that is not finite once it is a 32-bit
// float (1e39 in the file) also gives the default, with the level gate's warning "Level: key %s
// holds a number that is not finite; using its default" once per key and level load.
//
//   const nlohmann::json extras = qs::ParseExtras(node.extras_json_string);
//   const bool visible = qs::ExtraBool(extras, "qs_visible", true);
//
// Any thread: the reads keep no state but the gate's warned keys, which it guards.
#pragma once

#include <cstdint>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <nlohmann/json_fwd.hpp>

namespace qs {

class FiniteGate;

// The gate of the numbers levels give, for the reads below and the importer's clamps; a level load
// resets its warnings.
FiniteGate& LevelNumbers();

// Parses extras text without exceptions; anything but a JSON object (bad text, a number, an array,
// nothing) gives null, in which every key reads as absent.
nlohmann::json ParseExtras(const std::string& text);

// True when the key exists, whatever its value (null and false included).
bool HasExtra(const nlohmann::json& extras, const char* key);
// A boolean (0 or 1), an integer, or a floating number truncated toward zero (the default when it
// doesn't fit 32 bits).
int32_t ExtraInt(const nlohmann::json& extras, const char* key, int32_t fallback);
// Any number or boolean, as a 32-bit float.
float ExtraFloat(const nlohmann::json& extras, const char* key, float fallback);
// A boolean, or a number (true unless it equals 0; NaN is true).
bool ExtraBool(const nlohmann::json& extras, const char* key, bool fallback);
// A string only.
std::string ExtraString(const nlohmann::json& extras, const char* key, const std::string& fallback);
// An array of at least 2, 3 or 4 numbers gives its first elements; anything else, also an array with
// a non-number among those elements, gives the default.
glm::vec2 ExtraVec2(const nlohmann::json& extras, const char* key, const glm::vec2& fallback);
glm::vec3 ExtraVec3(const nlohmann::json& extras, const char* key, const glm::vec3& fallback);
glm::vec4 ExtraVec4(const nlohmann::json& extras, const char* key, const glm::vec4& fallback);
// An array of exactly 2 numbers sets flag, low and high; otherwise nothing is written.
void ExtraRange(const nlohmann::json& extras, const char* key, bool& flag, float& low, float& high);
// True, with out set, when the key holds an array of exactly n numbers (n at most 4).
bool ExtraExactNumbers(const nlohmann::json& extras, const char* key, int n, float* out);

// A Blender point (x, y, z) in the engine's frame: (x, z, -y).
glm::vec3 BlenderPoint(const glm::vec3& p);
// A Blender extent (sizes along the axes): (x, z, y), no sign change.
glm::vec3 BlenderExtent(const glm::vec3& e);
// A Blender rotation given as [w, x, y, z]: r q r^-1 with r the -90 degree turn about X, normalised.
glm::quat BlenderRotation(const glm::vec4& wxyz);

}  // namespace qs

// The typed `qs_` key reads and the Blender-to-Y-up turns.
#include "scene/Extras.h"

#include "app/core/OutsideJson.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/core/FiniteGate.h"

namespace qs {

namespace {

// Null both for an absent key and for extras that aren't an object; a key holding JSON null gives
// a pointer. The pointer leads into extras and lasts only as long as that value stays unchanged.
const nlohmann::json* Find(const nlohmann::json& extras, const char* key) {
  if (!extras.is_object()) return nullptr;
  const auto it = extras.find(key);
  return it == extras.end() ? nullptr : &*it;
}

// Booleans don't count here, so an array such as [true, 1] is refused, while ExtraFloat accepts a
// lone true as 1.
bool IsNumber(const nlohmann::json& v) { return v.is_number(); }

// An array of at least n numbers in its first n places, each finite as a float.
bool LeadingNumbers(const nlohmann::json* v, size_t n, float* out, const char* key) {
  if (!v || !v->is_array() || v->size() < n) return false;
  // All types are checked before anything is written or warned about. A number that isn't finite
  // is found only in the second loop, when earlier elements may already be in out, so out counts
  // only when the answer is true.
  for (size_t i = 0; i < n; ++i)
    if (!IsNumber((*v)[i])) return false;
  for (size_t i = 0; i < n; ++i) {
    const double d = (*v)[i].get<double>();
    if (!LevelNumbers().Check(key, {d})) return false;
    out[i] = static_cast<float>(d);
  }
  return true;
}

}  // namespace

// One gate for all reads, made on first use, so the keys already warned about are shared between
// them.
FiniteGate& LevelNumbers() {
  static FiniteGate gate(FiniteGate::Border::Level);
  return gate;
}

nlohmann::json ParseExtras(const std::string& text) {
  nlohmann::json value = ParseOutsideJson(text, "Level extras");
  if (!value.is_object()) return nullptr;
  return value;
}

bool HasExtra(const nlohmann::json& extras, const char* key) { return Find(extras, key) != nullptr; }

int32_t ExtraInt(const nlohmann::json& extras, const char* key, int32_t fallback) {
  const nlohmann::json* v = Find(extras, key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  // Must come before the signed case: is_number_integer is also true for unsigned values, and
  // 18446744073709551615 read as int64_t would turn into -1 and pass the range test.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(u) : fallback;
  }
  if (v->is_number_integer()) {
    const int64_t i = v->get<int64_t>();
    return i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()
               ? static_cast<int32_t>(i)
               : fallback;
  }
  if (v->is_number_float()) {
    if (!LevelNumbers().Check(key, {v->get<double>()})) return fallback;
    // Cut before the range test, so 2147483647.5 still fits as 2147483647. 3e9 is finite but too
    // large, and gives the default without a warning.
    const double d = std::trunc(v->get<double>());
    return d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max()
               ? static_cast<int32_t>(d)
               : fallback;
  }
  return fallback;
}

float ExtraFloat(const nlohmann::json& extras, const char* key, float fallback) {
  const nlohmann::json* v = Find(extras, key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>() ? 1.0f : 0.0f;
  if (v->is_number()) return LevelNumbers().Check(key, {v->get<double>()}) ? v->get<float>() : fallback;
  return fallback;
}

bool ExtraBool(const nlohmann::json& extras, const char* key, bool fallback) {
  const nlohmann::json* v = Find(extras, key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  // The finite gate isn't asked, as only zero matters: 0.5 and 1e39 are true, -0.0 is false.
  if (v->is_number()) return !(v->get<double>() == 0.0);
  return fallback;
}

std::string ExtraString(const nlohmann::json& extras, const char* key, const std::string& fallback) {
  const nlohmann::json* v = Find(extras, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

glm::vec2 ExtraVec2(const nlohmann::json& extras, const char* key, const glm::vec2& fallback) {
  float f[2];
  // Read into a local array, so the result is either wholly from the file or wholly the default,
  // never a mix.
  return LeadingNumbers(Find(extras, key), 2, f, key) ? glm::vec2(f[0], f[1]) : fallback;
}

glm::vec3 ExtraVec3(const nlohmann::json& extras, const char* key, const glm::vec3& fallback) {
  float f[3];
  return LeadingNumbers(Find(extras, key), 3, f, key) ? glm::vec3(f[0], f[1], f[2]) : fallback;
}

glm::vec4 ExtraVec4(const nlohmann::json& extras, const char* key, const glm::vec4& fallback) {
  float f[4];
  return LeadingNumbers(Find(extras, key), 4, f, key) ? glm::vec4(f[0], f[1], f[2], f[3]) : fallback;
}

bool ExtraExactNumbers(const nlohmann::json& extras, const char* key, int n, float* out) {
  const nlohmann::json* v = Find(extras, key);
  if (!v || !v->is_array() || v->size() != static_cast<size_t>(n)) return false;
  return LeadingNumbers(v, static_cast<size_t>(n), out, key);
}

void ExtraRange(const nlohmann::json& extras, const char* key, bool& flag, float& low, float& high) {
  float f[2];
  // Through a local array too: for [1, 1e39] the first number is read before the second fails, and
  // low must not change then.
  if (!ExtraExactNumbers(extras, key, 2, f)) return;
  flag = true;
  low = f[0];
  high = f[1];
}

glm::vec3 BlenderPoint(const glm::vec3& p) { return {p.x, p.z, -p.y}; }

// Sizes have no direction, so y and z only trade places: (1, 2, 3) gives (1, 3, 2), where
// BlenderPoint gives (1, 3, -2).
glm::vec3 BlenderExtent(const glm::vec3& e) { return {e.x, e.z, e.y}; }

glm::quat BlenderRotation(const glm::vec4& wxyz) {
  const glm::quat q(wxyz.x, wxyz.y, wxyz.z, wxyz.w);  // glm takes (w, x, y, z)
  const glm::quat r = glm::angleAxis(glm::radians(-90.0f), glm::vec3(1.0f, 0.0f, 0.0f));
  // Turning the frame on both sides keeps the angle and moves only the axis: a turn about
  // Blender's Z becomes the same turn about the engine's Y.
  const glm::quat turned = r * q * glm::inverse(r);
  const float length = glm::length(turned);
  // [0, 0, 0, 0] has length 0 and gives the identity instead of a division by zero. A NaN length
  // fails the test as well and ends the same way.
  return length > 0.0f ? turned / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

}  // namespace qs

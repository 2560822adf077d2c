// Cloth and hair from a node's keys: the cloth's solver values and pins, and the hair groom with
// its strands, whose points come as Base64 little-endian floats.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/core/Log.h"
#include "physics/SoftBodyComponents.h"
#include "scene/EffectKeyImport.h"
#include "scene/Extras.h"
#include "scene/GltfImporter.h"
#include "scene/Scene.h"

namespace qs {

namespace {

// Turns a node's keys into Cloth and HairGroom components. ImportClothAndHairKeys picks the
// importers by their switches; each builds its component in full, bringing values into range, and
// only then puts it on the entity. Hair takes the longer path: Base64 text becomes bytes, bytes
// become points, and the strand counts are cut to the number of points, so the points must be
// decoded first. Cloth pins arrive as flat groups of four numbers.
int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard-alphabet Base64 up to the first "="; false for any other character (blanks and line
// breaks too) or a text that gives no byte.
bool DecodeBase64(const std::string& text, std::vector<uint8_t>& bytes) {
  bytes.clear();
  bytes.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    if (c == '=') break;
    const int sextet = SextetOf(c);
    if (sextet < 0) return false;
    // Old bits run off the top of the 32, which does no harm: at most 6 of them are still waiting
    // when a new sextet comes in. Four sextets give 24 bits, so three bytes; two give 12 bits, so
    // one byte, and the 4 left over are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(sextet);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<uint8_t>((bits >> held) & 0xFFu));
    }
  }
  return !bytes.empty();
}

// Builds the value from its bytes by shifts, so the result doesn't depend on the machine's byte
// order or on p being aligned.
float LittleEndianFloat(const uint8_t* p) {
  const uint32_t u = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// A strand count: a non-negative whole number counts as itself, anything else as 0.
uint64_t StrandCount(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>() > 0 ? static_cast<uint64_t>(v.get<int64_t>()) : 0;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just under 2^64 (about 1.845e19), which keeps the cast defined. 3.0 counts as
    // 3; 2.5, -1.0 and NaN count as 0.
    return d >= 0.0 && d < 1.8e19 && std::floor(d) == d ? static_cast<uint64_t>(d) : 0;
  }
  return 0;
}

// The counts in order while their running total fits the points; the first that doesn't, and all
// after it, are dropped.
std::vector<uint32_t> StrandCounts(const nlohmann::json& extras, size_t points) {
  std::vector<uint32_t> counts;
  if (!extras.is_object()) return counts;
  const auto it = extras.find("qs_hair_counts");
  if (it == extras.end() || !it->is_array()) return counts;
  uint64_t total = 0;
  for (const nlohmann::json& v : *it) {
    const uint64_t count = StrandCount(v);
    // Compared by subtraction because total + count could wrap for a huge count; total never
    // exceeds points, so the difference can't. With 10 points, the counts 4, 5, 3 keep 4 and 5,
    // since 3 is more than the 1 left.
    if (count > points - total) break;
    total += count;
    counts.push_back(static_cast<uint32_t>(count));
  }
  return counts;
}

// The static empty string gives the reference something lasting to name when the entity has no
// name.
const std::string& EntityName(Scene& scene, Entity e) {
  static const std::string kNone;
  const NameComponent* name = scene.registry.TryGet<NameComponent>(e);
  return name ? name->name : kNone;
}

}  // namespace

std::vector<float> ExtraNumberGroups(const nlohmann::json& extras, const char* key, size_t n) {
  std::vector<float> out;
  if (!extras.is_object() || n == 0) return out;
  const auto it = extras.find(key);
  if (it == extras.end() || !it->is_array()) return out;
  const nlohmann::json& array = *it;
  // Steps by whole groups, so a group with a non-number in it is skipped without shifting those
  // after it. With n = 4, ten entries make two groups and the last two are ignored.
  for (size_t k = 0; k + n <= array.size(); k += n) {
    bool numbers = true;
    for (size_t i = 0; i < n; ++i) numbers = numbers && array[k + i].is_number();
    if (!numbers) continue;
    for (size_t i = 0; i < n; ++i) out.push_back(array[k + i].get<float>());
  }
  return out;
}

void ImportClothAndHairKeys(Scene& scene, const NodeContext& ctx) {
  // Both switches are ignored on a node without a mesh. A node may have both, and then gets both
  // components.
  if (!ctx.has_mesh) return;
  if (ExtraBool(*ctx.extras, "qs_cloth", false)) ImportCloth(scene, ctx.entity, *ctx.extras);
  if (ExtraBool(*ctx.extras, "qs_hair", false)) ImportHair(scene, ctx.entity, *ctx.extras);
}

void ImportCloth(Scene& scene, Entity entity, const nlohmann::json& x) {
  Cloth cloth;
  cloth.stiffness = std::clamp(ExtraFloat(x, "qs_cloth_stiffness", 0.9f), 0.0f, 1.0f);
  cloth.bend = std::clamp(ExtraFloat(x, "qs_cloth_bend", 0.3f), 0.0f, 1.0f);
  cloth.damping = std::max(0.0f, ExtraFloat(x, "qs_cloth_damping", 0.1f));
  cloth.friction = std::max(0.0f, ExtraFloat(x, "qs_cloth_friction", 0.4f));
  cloth.gravity_factor = ExtraFloat(x, "qs_cloth_gravity", 1.0f);
  cloth.thickness = std::max(0.0f, ExtraFloat(x, "qs_cloth_thickness", 0.01f));
  cloth.pin_reach = std::max(0.0f, ExtraFloat(x, "qs_cloth_pin_reach", 0.2f));
  cloth.density = std::max(0.01f, ExtraFloat(x, "qs_cloth_density", 0.3f));
  cloth.iterations = std::clamp(ExtraInt(x, "qs_cloth_iterations", 5), 1, 50);
  // Wind and pin positions go through the same conversion, so they end up in the same axes; a
  // pin's fourth number is passed on unconverted.
  cloth.wind = BlenderPoint(ExtraVec3(x, "qs_cloth_wind", glm::vec3(0.0f)));
  cloth.gusts = std::clamp(ExtraFloat(x, "qs_cloth_gusts", 0.3f), 0.0f, 1.0f);
  const std::vector<float> pins = ExtraNumberGroups(x, "qs_cloth_pins", 4);
  for (size_t i = 0; i + 4 <= pins.size(); i += 4)
    cloth.pins.push_back(ClothPin{BlenderPoint(glm::vec3(pins[i], pins[i + 1], pins[i + 2])), pins[i + 3]});
  scene.registry.EmplaceOrReplace<Cloth>(entity, std::move(cloth));
}

void ImportHair(Scene& scene, Entity entity, const nlohmann::json& x) {
  std::vector<uint8_t> bytes;
  // Text that decodes to no bytes ends here as well, with the warning, and leaves the entity's
  // components untouched.
  if (!DecodeBase64(ExtraString(x, "qs_hair_points", ""), bytes)) {
    Log("warn ", "%s: its hair's points can't be read", EntityName(scene, entity).c_str());
    return;
  }
  HairGroom groom;
  groom.root_points.reserve(bytes.size() / 12);
  // A point is three 4-byte floats. Bytes short of a whole point are ignored: 30 bytes give two
  // points.
  for (size_t at = 0; at + 12 <= bytes.size(); at += 12) {
    const glm::vec3 p(LittleEndianFloat(&bytes[at]), LittleEndianFloat(&bytes[at + 4]), LittleEndianFloat(&bytes[at + 8]));
    groom.root_points.push_back(BlenderPoint(p));
  }
  groom.strand_points = StrandCounts(x, groom.root_points.size());
  // Without a usable count there is no way to divide the points into strands, so no groom is
  // added, and this case isn't logged.
  if (groom.strand_points.empty()) return;

  groom.bone = ExtraString(x, "qs_hair_bone", "");
  groom.width = std::max(1e-5f, ExtraFloat(x, "qs_hair_width", 0.002f));
  groom.tip = std::clamp(ExtraFloat(x, "qs_hair_tip", 0.3f), 0.0f, 1.0f);
  groom.color = ExtraVec3(x, "qs_hair_color", glm::vec3(0.12f, 0.08f, 0.05f));
  groom.roughness = std::clamp(ExtraFloat(x, "qs_hair_roughness", 0.45f), 0.0f, 1.0f);
  groom.stiffness = std::clamp(ExtraFloat(x, "qs_hair_stiffness", 0.5f), 0.0f, 1.0f);
  groom.damping = std::max(0.0f, ExtraFloat(x, "qs_hair_damping", 2.0f));
  groom.gravity_factor = ExtraFloat(x, "qs_hair_gravity", 1.0f);
  groom.simulated_share = std::clamp(ExtraFloat(x, "qs_hair_simulated", 0.1f), 0.01f, 1.0f);
  groom.collide = ExtraBool(x, "qs_hair_collide", true);
  scene.registry.EmplaceOrReplace<HairGroom>(entity, std::move(groom));
}

}  // namespace qs

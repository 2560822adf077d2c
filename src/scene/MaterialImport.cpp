// glTF materials as qs::Material records: the core metallic-roughness model, the KHR_materials
// extensions the engine draws, and the `qs_` extras of the Blender add-on (subsurface, thin
// transmission, wind, impostors, parallax height, splat terrain, graphs and baked images).
#include <tiny_gltf.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/core/Log.h"
#include "render/Material.h"
#include "scene/Extras.h"
#include "scene/GltfFiles.h"
#include "scene/GltfImporter.h"
#include "scene/GltfIndex.h"
#include "scene/Texture.h"

namespace qs {

namespace {

// Builds a Material in layers: core factors and textures first, then the KHR extensions, then the
// extras. Later layers overwrite or scale what earlier ones set, so the order of the steps decides
// the result. ImportMaterial runs the layers and keeps the record in m_materials, so everything
// that uses one glTF index shares one Material. Member and ArrayString answer a missing or
// ill-typed key with null or an empty string, and LoadExtrasImage answers an unreadable file with
// a null texture.
const nlohmann::json& Member(const nlohmann::json& object, const char* key) {
  // Static because the function returns a reference, which must stay valid after the call.
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Elements after the third are ignored; a shorter array gives the fallback.
glm::vec3 Vec3(const std::vector<double>& v, const glm::vec3& fallback) {
  return v.size() >= 3 ? glm::vec3(float(v[0]), float(v[1]), float(v[2])) : fallback;
}

// Must run after the core factors are set, because the emissive strength multiplies what is there:
// a factor of (1, 0.5, 0) with strength 4 becomes (4, 2, 0). A field whose extension is absent
// keeps its value.
void ReadExtensions(const nlohmann::json& ext, Material& m) {
  if (const nlohmann::json& e = Member(ext, "KHR_materials_emissive_strength"); e.is_object())
    m.emissive *= ExtraFloat(e, "emissiveStrength", 1.0f);
  if (const nlohmann::json& e = Member(ext, "KHR_materials_transmission"); e.is_object())
    m.transmission = ExtraFloat(e, "transmissionFactor", 0.0f);
  if (const nlohmann::json& e = Member(ext, "KHR_materials_ior"); e.is_object()) m.ior = ExtraFloat(e, "ior", 1.5f);
  if (const nlohmann::json& e = Member(ext, "KHR_materials_clearcoat"); e.is_object()) {
    m.clearcoat = ExtraFloat(e, "clearcoatFactor", 0.0f);
    m.clearcoat_roughness = ExtraFloat(e, "clearcoatRoughnessFactor", 0.0f);
  }
  if (const nlohmann::json& e = Member(ext, "KHR_materials_sheen"); e.is_object()) {
    m.sheen_color = ExtraVec3(e, "sheenColorFactor", glm::vec3(0.0f));
    m.sheen_roughness = ExtraFloat(e, "sheenRoughnessFactor", 0.0f);
  }
  if (const nlohmann::json& e = Member(ext, "KHR_materials_anisotropy"); e.is_object()) {
    m.anisotropy_strength = std::clamp(ExtraFloat(e, "anisotropyStrength", 0.0f), 0.0f, 1.0f);
    m.anisotropy_rotation = ExtraFloat(e, "anisotropyRotation", 0.0f);
  }
  if (const nlohmann::json& e = Member(ext, "KHR_materials_diffuse_transmission"); e.is_object()) {
    m.thin_transmission = ExtraFloat(e, "diffuseTransmissionFactor", 0.0f);
    float color[3];
    if (ExtraExactNumbers(e, "diffuseTransmissionColorFactor", 3, color))
      m.thin_transmission_color = glm::vec3(color[0], color[1], color[2]);
  }
}

// The string at position i of an array key; empty for anything else.
std::string ArrayString(const nlohmann::json& extras, const char* key, size_t i) {
  const nlohmann::json& array = Member(extras, key);
  // The size is tested before the element is touched, since indexing a const array past its end is
  // undefined.
  if (!array.is_array() || i >= array.size() || !array[i].is_string()) return {};
  return array[i].get<std::string>();
}

}  // namespace

std::shared_ptr<Material> GltfImporter::ImportMaterial(int32_t index) {
  const tinygltf::Material* gltfMaterial = GltfAt(m_document.materials, index);
  if (!gltfMaterial) return nullptr;
  // Asking again for the same index returns the same record, so a change to it shows wherever it
  // is used. An index without a material gives null and is not stored.
  if (const auto found = m_materials.find(index); found != m_materials.end()) return found->second;
  const tinygltf::Material& g = *gltfMaterial;
  auto m = std::make_shared<Material>();
  m->name = g.name;

  // tinygltf keeps the members of a present pbrMetallicRoughness object in values.
  if (!g.values.empty()) {
    const std::vector<double>& c = g.pbrMetallicRoughness.baseColorFactor;
    if (c.size() == 4) m->base_color = glm::vec4(float(c[0]), float(c[1]), float(c[2]), float(c[3]));
    m->metallic = static_cast<float>(g.pbrMetallicRoughness.metallicFactor);
    m->roughness = static_cast<float>(g.pbrMetallicRoughness.roughnessFactor);
    m->base_color_texture = LoadTexture(g.pbrMetallicRoughness.baseColorTexture.index, true);
    m->metallic_roughness_texture = LoadTexture(g.pbrMetallicRoughness.metallicRoughnessTexture.index, false);
  }
  m->normal_texture = LoadTexture(g.normalTexture.index, false);
  // Without a normal texture the scale is 0, not the parser's default of 1.
  m->normal_scale = g.normalTexture.index >= 0 ? static_cast<float>(g.normalTexture.scale) : 0.0f;
  m->occlusion_texture = LoadTexture(g.occlusionTexture.index, false);
  m->emissive_texture = LoadTexture(g.emissiveTexture.index, true);
  m->emissive = Vec3(g.emissiveFactor, glm::vec3(0.0f));
  // Any mode other than MASK or BLEND counts as opaque, 0.
  m->alpha_mode = g.alphaMode == "MASK" ? 1 : g.alphaMode == "BLEND" ? 2 : 0;
  m->alpha_cutoff = static_cast<float>(g.alphaCutoff);
  m->double_sided = g.doubleSided;
  ReadExtensions(ParseExtras(g.extensions_json_string), *m);

  const nlohmann::json x = ParseExtras(g.extras_json_string);
  m->subsurface_weight = ExtraFloat(x, "qs_subsurface", 0.0f);
  m->subsurface_radius = ExtraFloat(x, "qs_subsurface_radius", m->subsurface_radius);
  // The fallback is the value the diffuse transmission extension may have set, so the extra wins
  // only when it is there.
  m->thin_transmission = ExtraFloat(x, "qs_thin", m->thin_transmission);
  float three[3];
  // The first component of motion tells the kind, 2 for wind and 3 for an impostor. Both share the
  // one field, so a positive impostor value replaces the wind.
  if (ExtraExactNumbers(x, "qs_wind", 3, three)) m->motion = glm::vec4(2.0f, three[0], three[1], three[2]);
  if (const float impostor = ExtraFloat(x, "qs_impostor", 0.0f); impostor > 0.0f)
    m->motion = glm::vec4(3.0f, impostor, 0.0f, 0.0f);
  if (ExtraExactNumbers(x, "qs_thin_color", 3, three)) m->thin_transmission_color = glm::vec3(three[0], three[1], three[2]);

  if (const std::string height = ExtraString(x, "qs_height", ""); !height.empty()) {
    m->height_image = LoadExtrasImage(height, false);
    m->height_scale = ExtraFloat(x, "qs_height_scale", m->height_scale);
    m->height_midlevel = ExtraFloat(x, "qs_height_mid", m->height_midlevel);
  }
  if (const std::string splat = ExtraString(x, "qs_splat", ""); !splat.empty()) {
    m->splat_map = LoadExtrasImage(splat, false);
    const nlohmann::json& scales = Member(x, "qs_splat_scales");
    // Four layers at most. A layer without a colour, normal or scale entry keeps the Material's
    // default for it.
    for (size_t i = 0; i < 4; ++i) {
      if (const std::string color = ArrayString(x, "qs_splat_colors", i); !color.empty())
        m->splat_colors[i] = LoadExtrasImage(color, true);
      if (const std::string normal = ArrayString(x, "qs_splat_normals", i); !normal.empty())
        m->splat_normals[i] = LoadExtrasImage(normal, false);
      if (scales.is_array() && i < scales.size() && scales[i].is_number())
        m->splat_scales[static_cast<int>(i)] = scales[i].get<float>();
    }
    if (ExtraExactNumbers(x, "qs_splat_rect", 3, three)) {
      // The lower bound keeps the division finite for a zero or negative size. The values 10, 20,
      // 50 give the rect (10, -(50 + 20), 1/50, 1/50) = (10, -70, 0.02, 0.02).
      const float size = std::max(0.001f, three[2]);
      m->splat_rect = glm::vec4(three[0], -(size + three[1]), 1.0f / size, 1.0f / size);
    }
    m->splat_side_height = ExtraFloat(x, "qs_splat_side_height", m->splat_side_height);
    // The plain base colour gives way to the splat layers. A baked base colour, read further down,
    // can still set the texture again.
    m->base_color_texture = nullptr;
    m->base_color = glm::vec4(1.0f);
    m->splat_sharpness = ExtraFloat(x, "qs_splat_sharpness", m->splat_sharpness);
  }
  m->graph = ExtraString(x, "qs_graph", "");
  if (const std::string baked = ExtraString(x, "qs_bake_base_color", ""); !baked.empty()) {
    m->base_color_texture = LoadExtrasImage(baked, true);
    // The factor turns white only when the baked image loaded, so a missing file leaves the plain
    // colour. Alpha is kept either way.
    if (m->base_color_texture) m->base_color = glm::vec4(1.0f, 1.0f, 1.0f, m->base_color.a);
  }
  if (const std::string baked = ExtraString(x, "qs_bake_roughness_metallic", ""); !baked.empty()) {
    m->metallic_roughness_texture = LoadExtrasImage(baked, false);
    // glTF multiplies the texture by these factors, so 1 lets the baked values through unchanged.
    if (m->metallic_roughness_texture) m->metallic = m->roughness = 1.0f;
  }
  if (const std::string baked = ExtraString(x, "qs_bake_emission", ""); !baked.empty()) {
    m->emissive_texture = LoadExtrasImage(baked, true);
    // Replaces the earlier emissive value, including any strength the extension had multiplied in.
    if (m->emissive_texture) m->emissive = glm::vec3(ExtraFloat(x, "qs_bake_emission_strength", 1.0f));
  }
  m_materials.emplace(index, m);
  return m;
}

std::shared_ptr<Texture> GltfImporter::LoadExtrasImage(const std::string& text, bool srgb) {
  // Normalised as text, without touching the disk: "levels/town/../a.png" becomes "levels/a.png".
  const std::string path = std::filesystem::path(ResolvePath(text)).lexically_normal().string();
  std::vector<uint8_t> bytes;
  if (path.empty() || !ReadFileBytes(path, bytes, nullptr, kImageFileLimit) || bytes.empty()) {
    Log("warn ", "Missing image: %s", text.c_str());
    return nullptr;
  }
  return Texture::FromEncoded(bytes.data(), bytes.size(), srgb, text);
}

}  // namespace qs

// Material records from glTF materials, their extensions and the add-on's extras.
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Texture.h"
#include "scene/level_fixture.h"

namespace qs::test {
namespace {

// Checks the material records an import yields by building small levels, loading them and reading
// the fields back. LoadMaterials gives each spec its own quad and named node, so result i belongs
// to spec i, and the first two tests compare those records by index. The last test goes without
// the helper: it writes one file and imports it twice to see which primitives share a record.
// Images have to be in dir before the load that names them, and warnings are looked up in the
// fixture's log.
class MaterialTest : public LevelTest {
 protected:
  // Loads one quad per material and gives each quad's material, in order.
  std::vector<std::shared_ptr<Material>> LoadMaterials(LevelBuilder& level, const std::vector<MaterialSpec>& specs) {
    // Records are found again by node name after the load, so the names are kept in spec order.
    std::vector<std::string> names;
    for (size_t i = 0; i < specs.size(); ++i) {
      const int m = level.AddMaterial(specs[i]);
      names.push_back("Q" + std::to_string(i));
      // A mesh of its own per quad keeps material i at primitive 0 of node "Q" + i.
      level.AddNode({.name = names.back(), .mesh = level.AddMesh({QuadPrimitive(0.5f, m)})});
    }
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and don't
    // compile in a function that returns one.
    EXPECT_TRUE(LoadLevel(level));
    std::vector<std::shared_ptr<Material>> out;
    // at(0) throws if the quad was dropped, which fails the test instead of reading past the list.
    for (const std::string& name : names) out.push_back(Get<MeshRenderer>(One(name))->primitives.at(0).second);
    return out;
  }
};

TEST_F(MaterialTest, CoreModelAndExtensions) {
  LevelBuilder level;
  const auto m = LoadMaterials(level, {
      {.name = "Plain", .pbr = false},
      {.name = "Core", .base_color = {0.5f, 0.25f, 1, 0.5f}, .metallic = 0.2f, .roughness = 0.7f,
       .alpha_mode = "MASK", .alpha_cutoff = 0.3, .double_sided = true},
      {.name = "Glow", .emissive = {1, 0.5f, 0}, .alpha_mode = "BLEND",
       .extensions = R"({"KHR_materials_emissive_strength": {"emissiveStrength": 5}})"},
      {.name = "Ext", .extensions = R"({"KHR_materials_anisotropy": {"anisotropyStrength": 1.7, "anisotropyRotation": 0.3},
          "KHR_materials_transmission": {"transmissionFactor": 0.8}, "KHR_materials_ior": {"ior": 1.33},
          "KHR_materials_clearcoat": {"clearcoatFactor": 0.6, "clearcoatRoughnessFactor": 0.2},
          "KHR_materials_sheen": {"sheenColorFactor": [0.1, 0.2, 0.3], "sheenRoughnessFactor": 0.4}})"},
      {.name = "Leaf", .extensions = R"({"KHR_materials_diffuse_transmission": {"diffuseTransmissionFactor": 0.4,
          "diffuseTransmissionColorFactor": [0.2, 0.9, 0.1]}})"},
      {.name = "Thin", .extensions = R"({"KHR_materials_diffuse_transmission": {"diffuseTransmissionFactor": 0.4}})",
       .extras = R"({"qs_thin": 0.1, "qs_thin_color": [1, 2]})"},
  });
  EXPECT_EQ(m[0]->metallic, 0.0f) << "without the model, not glTF's 1 and 1";
  EXPECT_EQ(m[0]->roughness, 0.5f);
  EXPECT_EQ(m[0]->normal_scale, 0.0f) << "no normal texture";
  EXPECT_EQ(m[1]->base_color, glm::vec4(0.5f, 0.25f, 1, 0.5f));
  EXPECT_FLOAT_EQ(m[1]->metallic, 0.2f);
  EXPECT_FLOAT_EQ(m[1]->roughness, 0.7f);
  EXPECT_EQ(m[1]->alpha_mode, 1);
  EXPECT_FLOAT_EQ(m[1]->alpha_cutoff, 0.3f);
  EXPECT_TRUE(m[1]->double_sided);
  // The strength is multiplied into the colour: (1, 0.5, 0) times 5 gives (5, 2.5, 0).
  EXPECT_EQ(m[2]->emissive, glm::vec3(5, 2.5f, 0));
  EXPECT_EQ(m[2]->alpha_mode, 2);
  EXPECT_EQ(m[3]->anisotropy_strength, 1.0f) << "clamped";
  EXPECT_FLOAT_EQ(m[3]->anisotropy_rotation, 0.3f);
  EXPECT_FLOAT_EQ(m[3]->transmission, 0.8f);
  EXPECT_FLOAT_EQ(m[3]->ior, 1.33f);
  EXPECT_FLOAT_EQ(m[3]->clearcoat, 0.6f);
  EXPECT_FLOAT_EQ(m[3]->clearcoat_roughness, 0.2f);
  EXPECT_FLOAT_EQ(m[3]->sheen_color.z, 0.3f);
  EXPECT_FLOAT_EQ(m[3]->sheen_roughness, 0.4f);
  EXPECT_FLOAT_EQ(m[4]->thin_transmission, 0.4f);
  EXPECT_FLOAT_EQ(m[4]->thin_transmission_color.y, 0.9f);
  // "Thin" has both the extension's 0.4 and the extra's 0.1, so this shows which one is kept.
  EXPECT_FLOAT_EQ(m[5]->thin_transmission, 0.1f) << "qs_thin wins";
  EXPECT_EQ(m[5]->thin_transmission_color, glm::vec3(1)) << "two numbers are not a colour";
}

TEST_F(MaterialTest, MotionSplatAndBakedExtras) {
  // Both images must exist before the load. gone.png and missing_height.png are deliberately not
  // written, to take the missing-image path.
  WriteBinary(dir / "bake.png", SolidPng(2, 2, 10, 20, 30));
  WriteBinary(dir / "splat.png", SolidPng(2, 2, 255, 0, 0));
  LevelBuilder level;
  const auto m = LoadMaterials(level, {
      {.name = "Wind", .extras = R"({"qs_wind": [0.5, 1, 0.2]})"},
      {.name = "Card", .extras = R"({"qs_wind": [0.5, 1, 0.2], "qs_impostor": 8})"},
      {.name = "Ground", .base_color = {0.2f, 0.2f, 0.2f, 1},
       .extras = R"({"qs_splat": "splat.png", "qs_splat_colors": ["splat.png", "", 4], "qs_splat_scales": [2, "x", 6],
                     "qs_splat_rect": [-50, -50, 100], "qs_splat_sharpness": 0.9})"},
      {.name = "Tiny", .extras = R"({"qs_splat": "splat.png", "qs_splat_rect": [0, 0, 0]})"},
      {.name = "Baked", .base_color = {0.5f, 0.5f, 0.5f, 0.25f}, .emissive = {0.3f, 0.3f, 0.3f},
       .extras = R"({"qs_bake_base_color": "bake.png", "qs_bake_emission": "bake.png", "qs_bake_roughness_metallic": "gone.png",
                     "qs_subsurface": 0.3, "qs_graph": "g"})"},
      {.name = "Height", .extras = R"({"qs_height": "missing_height.png", "qs_height_scale": 0.2})"},
  });
  // The first component tells the kinds of motion apart, 2 here, and the three qs_wind values
  // follow it.
  EXPECT_EQ(m[0]->motion, glm::vec4(2, 0.5f, 1, 0.2f));
  // With qs_impostor also present the kind is 3 and its 8 comes second; none of the wind values is
  // kept.
  EXPECT_EQ(m[1]->motion, glm::vec4(3, 8, 0, 0));
  EXPECT_NE(m[2]->splat_map, nullptr);
  EXPECT_NE(m[2]->splat_colors[0], nullptr);
  EXPECT_TRUE(m[2]->splat_colors[0]->srgb);
  EXPECT_EQ(m[2]->splat_colors[1], nullptr);
  EXPECT_EQ(m[2]->splat_colors[2], nullptr) << "a number is no image name";
  // The scale "x" is not a number and the fourth is absent, so both read as 4, while 2 and 6 keep
  // their places.
  EXPECT_EQ(m[2]->splat_scales, glm::vec4(2, 4, 6, 4));
  // The corner is stored as given and the size as its reciprocal, for both axes: 1 / 100 = 0.01.
  EXPECT_EQ(m[2]->splat_rect, glm::vec4(-50, -50, 0.01f, 0.01f));
  EXPECT_FLOAT_EQ(m[2]->splat_sharpness, 0.9f);
  EXPECT_EQ(m[2]->base_color, glm::vec4(1)) << "the layers give the colour";
  EXPECT_EQ(m[2]->base_color_texture, nullptr);
  // 1 / 0.001 = 1000, so a zero size never leads to a division by zero.
  EXPECT_FLOAT_EQ(m[3]->splat_rect.z, 1000.0f) << "a size of 0 is taken as 0.001";
  EXPECT_NE(m[4]->base_color_texture, nullptr);
  // A baked base colour image resets the colour factor from 0.5 to 1 but leaves the alpha of 0.25
  // alone.
  EXPECT_EQ(m[4]->base_color, glm::vec4(1, 1, 1, 0.25f));
  EXPECT_EQ(m[4]->emissive, glm::vec3(1)) << "strength defaults to 1";
  // An image that can't be found leaves the texture null; the rest of the record is still filled
  // in.
  EXPECT_EQ(m[4]->metallic_roughness_texture, nullptr);
  EXPECT_FLOAT_EQ(m[4]->subsurface_weight, 0.3f);
  EXPECT_EQ(m[4]->graph, "g");
  EXPECT_TRUE(log.Has("warn ", "Missing image: gone.png"));
  EXPECT_TRUE(log.Has("warn ", "Missing image: missing_height.png"));
  EXPECT_EQ(m[5]->height_image, nullptr);
  EXPECT_FLOAT_EQ(m[5]->height_scale, 0.2f) << "the scale is still read";
}

// Primitives of one import that name the same material share one record, compared here by pointer,
// while a second import of the same file builds its own. Changing a record of one import therefore
// doesn't touch the other.
TEST_F(MaterialTest, OneRecordPerMaterialAndImport) {
  LevelBuilder level;
  const int shared = level.AddMaterial({.name = "Shared"});
  // Two primitives of different shape share the material, and the third has index -1, which means
  // none.
  level.AddNode({.name = "A", .mesh = level.AddMesh({QuadPrimitive(0.5f, shared), CubePrimitive(0.5f, shared),
                                                     QuadPrimitive(0.5f, -1)})});
  ASSERT_TRUE(level.Write(dir / "model.glb"));
  const auto first = scene.LoadGltf((dir / "model.glb").string());
  const auto second = scene.LoadGltf((dir / "model.glb").string());
  const MeshRenderer& a = *Get<MeshRenderer>(first.at(0));
  EXPECT_EQ(a.primitives.at(0).second, a.primitives.at(1).second);
  EXPECT_EQ(a.primitives.at(2).second, nullptr) << "no material, none made";
  EXPECT_NE(a.primitives.at(0).second, Get<MeshRenderer>(second.at(0))->primitives.at(0).second);
}

}  // namespace
}  // namespace qs::test

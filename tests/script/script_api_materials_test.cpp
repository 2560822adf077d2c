// The Entity members over materials and lights: private copies under set_material, the emission
// and alpha rules, clamps, the subtree walk (levels of detail and a parent cycle), reset_material,
// and the four light members.
#include "script_system_fixture.h"

#include "render/Material.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// Defines r(v), which prints a vector's three components to three decimals so that float rounding
// can't upset a text comparison. Run puts it in front of the script body.
const char* kRound =
    "function r(v) local function c(x) return string.format('%.3f', x) end\n"
    "  return c(v.x) .. ' ' .. c(v.y) .. ' ' .. c(v.z) end\n";

class ScriptMaterialsTest : public ScriptSystemTest {
 protected:
  std::shared_ptr<Material> MakeMaterial(const std::string& name, glm::vec3 emissive = glm::vec3(0.0f), int alphaMode = 0) {
    auto m = std::make_shared<Material>();
    m->name = name;
    m->emissive = emissive;
    m->alpha_mode = alphaMode;
    return m;
  }
  // The primitive has a null mesh, since these tests look at materials and draw nothing. A Parent
  // is added just when one is given, so entities without it are roots.
  Entity AddMesh(const std::string& name, std::shared_ptr<Material> material, Entity parent = NullEntity) {
    const Entity e = scene.CreateEntity(name);
    MeshRenderer renderer;
    renderer.primitives.emplace_back(nullptr, std::move(material));
    scene.registry.Emplace<MeshRenderer>(e, std::move(renderer));
    if (parent != NullEntity) scene.registry.Emplace<Parent>(e, Parent{parent});
    return e;
  }
  // Looks the material up at the time of the call: the shared record before set_material, the
  // private copy after it. The reference is meant for immediate reading, because reset_material
  // puts another record in the slot.
  const Material& MaterialOf(Entity e, size_t i = 0) {
    return *scene.registry.Get<MeshRenderer>(e).primitives[i].second;
  }
  // Starts one script made of the helper and the body. Entities and their materials stay as an
  // earlier Run left them, so tests can build up state over several runs.
  void Run(const std::string& body) {
    context.script_files.clear();
    AddFile("t.lua", std::string(kRound) + body);
    scripts.Start(context);
  }
};

TEST_F(ScriptMaterialsTest, SetMaterialWritesPrivateCopiesAndResetGivesTheSharedOnesBack) {
  const auto shared = MakeMaterial("crate");
  const Entity a = AddMesh("a", shared);
  const Entity b = AddMesh("b", shared);
  // The roughness of 2 is clamped to 1.0. The second set_material names just metallic and the red
  // stays, so it writes to the copy that is already there. After the reset the script reads the
  // shared white and the default roughness of 0.5.
  Run("local a, b = find('a'), find('b')\n"
      "a:set_material{color = vec3(1, 0, 0), roughness = 2}\n"
      "local m = a:material() print(m.name, r(m.color), m.roughness, m.alpha, r(b:material().color))\n"
      "a:set_material{metallic = 0.5} print(r(a:material().color), a:material().metallic)\n"
      "a:reset_material() print(r(a:material().color), a:material().roughness)\n");
  EXPECT_EQ(Printed(), (Lines{"crate  1.000 0.000 0.000  1.0  1.0  1.000 1.000 1.000",
                              "1.000 0.000 0.000  0.5", "1.000 1.000 1.000  0.5"}))
      << "options accumulate on the private copy; the shared record never changes";
  // Compares pointers, so an equal copy would not pass: the reset has to put the very same record
  // back. The saved state in MaterialOverride must go as well, or the entity would still count as
  // overridden.
  EXPECT_EQ(scene.registry.Get<MeshRenderer>(a).primitives[0].second, shared);
  EXPECT_FALSE(scene.registry.AllOf<MaterialOverride>(a));
  EXPECT_EQ(scene.registry.Get<MeshRenderer>(b).primitives[0].second, shared);
  EXPECT_EQ(shared->base_color, glm::vec4(1.0f));
}

TEST_F(ScriptMaterialsTest, OptionRulesAndClamps) {
  struct Case {
    const char* options;
    glm::vec3 emissive;  // the level's
    int alphaMode;       // the level's
    const char* read;    // Lua expression over m = e:material() and the copy's emission printed by C++
    const char* expected;
  };
  // Strength alone scales the level's emission to that length: (0.2, 0.4, 0.4) has length 0.6, so
  // 5 gives 5/0.6 times each part, or (1.667, 3.333, 3.333). A black emission counts as white and
  // becomes (5, 5, 5). An emission given in the same call is multiplied as it stands, (0, 2, 0) by
  // 3 giving (0, 6, 0). Options of the wrong type are skipped without an error, and
  // anisotropy_rotation and thin_color aren't clamped.
  const Case cases[] = {
      {"{strength = 5}", {0.2f, 0.4f, 0.4f}, 0, "", "1.667 3.333 3.333"},
      {"{strength = 5}", {0, 0, 0}, 0, "", "5.000 5.000 5.000"},
      {"{emission = vec3(0, 2, 0)}", {1, 1, 1}, 0, "", "0.000 2.000 0.000"},
      {"{emission = vec3(0, 2, 0), strength = 3}", {1, 1, 1}, 0, "", "0.000 6.000 0.000"},
      {"{color = {1, 0, 0}, emission = 5, strength = 'x'}", {0.5f, 0, 0}, 0, "r(m.color)", "1.000 1.000 1.000"},
      {"{roughness = 2, metallic = -1, clearcoat = 3, thin = 0.25}", {0, 0, 0}, 0,
       "m.roughness .. ' ' .. m.metallic .. ' ' .. m.clearcoat .. ' ' .. m.thin", "1.0 0.0 1.0 0.25"},
      {"{subsurface_radius = -1, anisotropy_rotation = 7, anisotropy = 9}", {0, 0, 0}, 0,
       "m.subsurface_radius .. ' ' .. m.anisotropy_rotation .. ' ' .. m.anisotropy", "0.0 7.0 1.0"},
      {"{sheen = vec3(-1, 0.5, 2), thin_color = vec3(-1, 3, 0)}", {0, 0, 0}, 0, "r(m.sheen) .. ' ' .. r(m.thin_color)",
       "0.000 0.500 2.000 -1.000 3.000 0.000"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // A name of its own for each row, because the entities of earlier rows stay in the scene and
    // find must return this one.
    const std::string name = "e" + std::to_string(index++);
    const Entity e = AddMesh(name, MakeMaterial("m", c.emissive, c.alphaMode));
    context.script_files.clear();
    log.Clear();
    // A row without a Lua expression is judged by the emission that C++ reads from the entity's
    // material instead.
    const std::string read = *c.read ? std::string("local m = e:material() print(") + c.read + ")" : "";
    Run("local e = find('" + name + "') e:set_material" + c.options + "\n" + read + "\n");
    const glm::vec3 emissive = MaterialOf(e).emissive;
    char text[96];
    std::snprintf(text, sizeof text, "%.3f %.3f %.3f", emissive.x, emissive.y, emissive.z);
    const Lines printed = Printed();
    // An empty list becomes an empty string, so a script that printed nothing fails the comparison
    // rather than calling back() on an empty vector.
    EXPECT_EQ(*c.read ? (printed.empty() ? std::string() : printed.back()) : std::string(text), c.expected);
    EXPECT_TRUE(Errors().empty());
  }
}

TEST_F(ScriptMaterialsTest, AlphaBlendsAndOpaqueAlphaRestoresTheLevelsMode) {
  // Mode 1 is the level's masked mode. An alpha below 1 switches the copy to mode 2, and a later
  // alpha of 1 has to find the original mode again; 1.5 is clamped to 1 and so takes that path.
  const Entity masked = AddMesh("masked", MakeMaterial("leaf", {}, 1));
  Run("local e = find('masked')\n"
      "e:set_material{alpha = 0.5} print(e:material().alpha)\n"
      "e:set_material{alpha = 1.5} print(e:material().alpha)\n");
  EXPECT_EQ(Printed(), (Lines{"0.5", "1.0"}));
  EXPECT_EQ(MaterialOf(masked).alpha_mode, 1) << "alpha 1 gives back the level's masked mode, not opaque";
  const Entity blended = AddMesh("half", MakeMaterial("glass", {}, 0));
  Run("find('half'):set_material{alpha = 0.2}");
  EXPECT_EQ(MaterialOf(blended).alpha_mode, 2);
}

TEST_F(ScriptMaterialsTest, TheWalkCoversChildrenAndLevelsOfDetailAndEndsOnAParentCycle) {
  const auto shared = MakeMaterial("shared");
  // With no mesh here, material() on the root has to go down to the child to find "shared", and
  // set_material has to reach the child the same way.
  const Entity root = scene.CreateEntity("root");  // no mesh of its own
  const Entity child = AddMesh("child", shared, root);
  auto lodMaterial = MakeMaterial("far");
  // The second primitive of this level of detail has no material, so the walk must pass a null
  // slot by without copying it.
  scene.registry.Get<MeshRenderer>(child).lods.push_back(MeshLod{{{nullptr, lodMaterial}, {nullptr, nullptr}}, 0.1f});
  scene.CreateEntity("lonely");
  // A cycle made outside the script API: x's parent is y and y's is x.
  const Entity x = AddMesh("x", shared);
  // AddMesh makes x the parent of y, and the next line makes y the parent of x. A walk that didn't
  // remember where it had been would go round the two without end.
  const Entity y = AddMesh("y", shared, x);
  scene.registry.Emplace<Parent>(x, Parent{y});
  // Painting x blue also paints y, which the script reads back, so the walk does go through the
  // loop before it stops. The reset is then given x alone and has to restore both.
  Run("print(find('root'):material().name, find('lonely'):material())\n"
      "find('root'):set_material{color = vec3(0, 1, 0)}\n"
      "find('x'):set_material{color = vec3(0, 0, 1)}\n"
      "print(r(find('y'):material().color))\n"
      "find('x'):reset_material()\n");
  EXPECT_EQ(Printed(), (Lines{"shared  nil", "0.000 0.000 1.000"}));
  EXPECT_EQ(MaterialOf(child).base_color, glm::vec4(0, 1, 0, 1));
  const MeshRenderer& renderer = scene.registry.Get<MeshRenderer>(child);
  EXPECT_NE(renderer.lods[0].primitives[0].second, lodMaterial) << "level-of-detail primitives get copies too";
  EXPECT_EQ(renderer.lods[0].primitives[0].second->base_color, glm::vec4(0, 1, 0, 1));
  EXPECT_EQ(renderer.lods[0].primitives[1].second, nullptr);
  ASSERT_TRUE(scene.registry.AllOf<MaterialOverride>(child));
  // One saved entry for the main primitive and two for the level of detail. The null slot is saved
  // too, which keeps the list in step with the primitives when they are put back.
  EXPECT_EQ(scene.registry.Get<MaterialOverride>(child).saved_materials.size(), 3u);
  EXPECT_EQ(scene.registry.Get<MeshRenderer>(x).primitives[0].second, shared) << "the cycle's walk reset both";
  EXPECT_EQ(scene.registry.Get<MeshRenderer>(y).primitives[0].second, shared);
  EXPECT_EQ(shared->base_color, glm::vec4(1.0f));
}

TEST_F(ScriptMaterialsTest, LightMembersClampAndEntitiesWithoutALampReadNeutral) {
  const Entity sun = scene.CreateEntity("sun");
  scene.registry.Emplace<Light>(sun);
  scene.CreateEntity("bare");
  // A sun_angle of 90 stops at 60 and -5 at 0. Color parts and energy stop at 0 but have no such
  // ceiling at 1, so the green of 2 stays. On the entity without a light the writes do nothing and
  // the reads give zeros and false. A string for light_energy raises an error, which pcall turns
  // into false and a message.
  Run("local s, b = find('sun'), find('bare')\n"
      "s.sun_angle = 90 print(string.format('%.3f', s.sun_angle)) s.sun_angle = -5 print(s.sun_angle)\n"
      "s.light_color = vec3(-1, 2, 0.5) s.light_energy = -3 s.light_shadows = false\n"
      "print(r(s.light_color), s.light_energy, s.light_shadows)\n"
      "b.sun_angle = 10 b.light_energy = 5 b.light_color = vec3(1, 1, 1) b.light_shadows = true\n"
      "print(b.sun_angle, b.light_energy, r(b.light_color), b.light_shadows, b:material())\n"
      "print(pcall(function() s.light_energy = 'x' end))\n");
  const Lines printed = Printed();
  // An assertion, since the checks below index the five lines directly.
  ASSERT_EQ(printed.size(), 5u);
  EXPECT_EQ(printed[0], "60.000");
  EXPECT_EQ(printed[1], "0.0");
  EXPECT_EQ(printed[2], "0.000 2.000 0.500  0.0  false");
  EXPECT_EQ(printed[3], "0.0  0.0  0.000 0.000 0.000  false  nil");
  // rfind with position 0 tests for a prefix, so the wording of the error message after "false" is
  // left open.
  EXPECT_EQ(printed[4].rfind("false  ", 0), 0u) << printed[4];
  EXPECT_NEAR(scene.registry.Get<Light>(sun).sun_angle, 0.0f, 1e-7f);
}

}  // namespace
}  // namespace qs::test

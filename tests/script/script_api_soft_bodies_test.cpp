// The Entity cloth and hair members over hand-made components: the cloth table of a lopsided mesh,
// the wind, the hair table of a two-strand ribbon mesh (and of broken ones), and the groom's flags.
#include "script_system_fixture.h"

#include "physics/SoftBodyComponents.h"
#include "render/GlObjects.h"
#include "render/Mesh.h"
#include "scene/SceneComponents.h"

#include <memory>
#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

class SoftBodyMembers : public ScriptSystemTest {
 protected:
  void SetUp() override { glObjectsEnabled = false; }  // no OpenGL context in these tests

  static std::shared_ptr<Mesh> MeshOf(const std::vector<glm::vec3>& points, std::vector<uint32_t> indices) {
    std::vector<Vertex> vertices;
    for (const glm::vec3& p : points) vertices.push_back(Vertex{.position = p});
    return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
  }
  // Two strands as ribbons: A from (0, 1, -1) down to (0, 0.8, -1) over three points, B from
  // (1, 1, -1) to (1, 0.7, -1) over two; two edge vertices per point, six indices per segment.
  static std::shared_ptr<Mesh> TwoStrands(std::vector<uint32_t> extra = {}) {
    const std::vector<glm::vec3> centres = {{0, 1, -1}, {0, 0.9f, -1}, {0, 0.8f, -1}, {1, 1, -1}, {1, 0.7f, -1}};
    std::vector<glm::vec3> points;
    for (const glm::vec3& c : centres) points.insert(points.end(), {c - glm::vec3(0.01f, 0, 0), c + glm::vec3(0.01f, 0, 0)});
    std::vector<uint32_t> indices;
    for (uint32_t p : {0u, 1u, 3u})
      indices.insert(indices.end(), {2 * p, 2 * p + 2, 2 * p + 1, 2 * p + 1, 2 * p + 2, 2 * p + 3});
    indices.insert(indices.end(), extra.begin(), extra.end());
    return MeshOf(points, std::move(indices));
  }
  Entity Groom(const std::string& name, std::shared_ptr<Mesh> ribbon, std::vector<glm::vec3> simulated = {}) {
    const Entity owner = scene.CreateEntity(name);
    const Entity hair = scene.CreateEntity(name + "Hair");
    scene.registry.Emplace<MeshRenderer>(hair).primitives.push_back({std::move(ribbon), nullptr});
    HairGroom& groom = scene.registry.Emplace<HairGroom>(owner);
    groom.render_entity = hair;
    groom.points = std::move(simulated);
    return owner;
  }
};

TEST_F(SoftBodyMembers, TheClothTableIsTheMeshInTheWorldAndItsMeanNotItsBoxCentre) {
  Transform at;
  at.position = glm::vec3(10, 0, -2);
  const Entity flag = scene.CreateEntity("Flag", at);
  scene.registry.Emplace<Cloth>(flag);
  // Three of four vertices bunch at the origin: the mean sits a quarter of the way along.
  scene.registry.Emplace<MeshRenderer>(flag).primitives.push_back(
      {MeshOf({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}}, {0, 1, 3, 1, 2, 3}), nullptr});
  scene.CreateEntity("Plain");
  AddFile("cloth.lua", R"(
local flag, plain = find('Flag'), find('Plain')
local c = flag.cloth
local function v(p) return string.format('(%g %g %g)', p.x, p.y, p.z) end
print(tostring(c.built), c.vertices, v(c.min), v(c.max), v(c.middle))
print(tostring(plain.cloth), v(plain.cloth_wind))
plain.cloth_wind = vec3(1, 2, 3)
flag.cloth_wind = vec3(1, 2, 3)
print(v(plain.cloth_wind), v(flag.cloth_wind))
)");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"false  4  (10 1 0)  (11 2 1)  (10.25 1.75 0.25)", "nil  (0 0 0)", "(0 0 0)  (1 2 3)"}))
      << (Errors().empty() ? "" : Errors()[0]);
  EXPECT_EQ(scene.registry.Get<Cloth>(flag).wind, glm::vec3(1, 3, -2)) << "stored in the engine frame";

  scene.registry.Get<Cloth>(flag).built = 1;
  context.script_files.clear();
  AddFile("built.lua", "print(tostring(find('Flag').cloth.built))");
  scripts.Stop();
  scripts.Start(context);
  scene.registry.Emplace<Deforming>(flag);
  scripts.Stop();
  scripts.Start(context);
  EXPECT_EQ(Printed().back(), "true") << "built needs both the flag and the deforming tag";
  EXPECT_EQ(Printed()[Printed().size() - 2], "false");
}

TEST_F(SoftBodyMembers, TheHairTableCountsStrandsRootsAndTipsOfTheRibbon) {
  Groom("Ribbon", TwoStrands());
  Groom("Simulated", TwoStrands(), {{0, 1, 2}, {0, 0.9f, 2}, {0, 0.8f, 2}, {1, 1, 2}, {1, 0.7f, 2}});
  // A partial segment at the end: the index list is not walked at all.
  Groom("Partial", TwoStrands({0, 2, 1}));
  // A segment pointing past the vertices is skipped; the others still count.
  Groom("Past", TwoStrands({40, 42, 41, 41, 42, 43}));
  HairGroom unbuilt;
  scene.registry.Emplace<HairGroom>(scene.CreateEntity("Unbuilt"), unbuilt);
  scene.CreateEntity("Bald");
  AddFile("hair.lua", R"(
local function v(p) return string.format('(%g %g %g)', p.x, p.y, p.z) end
for _, name in ipairs({'Ribbon', 'Simulated', 'Partial', 'Past', 'Unbuilt'}) do
  local h = find(name).hair
  if h.roots then
    print(name, tostring(h.built), tostring(h.gpu), h.strands, h.points, h.swing, v(h.roots), v(h.tips), v(h.min), v(h.max))
  else
    print(name, tostring(h.built), tostring(h.gpu), tostring(h.strands), tostring(h.points))
  end
end
local bald, ribbon = find('Bald'), find('Ribbon')
print(tostring(bald.hair), tostring(bald.hair_gpu), tostring(bald.hair_visible), tostring(bald:hair_points()))
ribbon.hair_gpu = false
ribbon.hair_visible = false
bald.hair_gpu = true
print(tostring(ribbon.hair_gpu), tostring(ribbon.hair_visible), #ribbon:hair_points(), #find('Simulated'):hair_points())
print(v(find('Simulated'):hair_points()[5]), #find('Simulated'):hair_points(true))
)");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{
                           "Ribbon  true  false  2  5  0.0  (0.5 1 1)  (0.5 1 0.75)  (0 1 0.7)  (1 1 1)",
                           "Simulated  true  false  2  5  0.0  (0.5 -2 1)  (0.5 -2 0.75)  (0 -2 0.7)  (1 -2 1)",
                           "Partial  true  false  0  5",
                           "Past  true  false  2  5  0.0  (0.5 1 1)  (0.5 1 0.75)  (0 1 0.7)  (1 1 1)",
                           "Unbuilt  false  false  nil  nil",
                           "nil  nil  nil  nil",
                           "false  false  0  5",
                           "(1 -2 0.7)  0",
                       }))
      << (Errors().empty() ? "" : Errors()[0]);
  EXPECT_FALSE(scene.registry.Get<HairGroom>(scene.FindByName("Ribbon")).gpu);
  EXPECT_TRUE(Errors().empty());
}

}  // namespace
}  // namespace qs::test

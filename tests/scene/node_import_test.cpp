// The node walk and the render-side node keys.
#include <algorithm>

#include "anim/AnimComponents.h"
#include "physics/PhysicsComponents.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/level_fixture.h"

#include <tiny_gltf.h>

namespace qs::test {
namespace {

using NodeImportTest = LevelTest;

// D comes after C although it is a direct child of A: the walk finishes B's subtree before it goes
// on to B's sibling. Parents come first, so a child's parent entity already exists when the child
// is made.
TEST_F(NodeImportTest, WalksDepthFirstParentsFirstInDocumentOrder) {
  LevelBuilder level;
  const int a = level.AddNode({.name = "A"});
  const int b = level.AddNode({.name = "B", .parent = a});
  level.AddNode({.name = "C", .parent = b});
  level.AddNode({.name = "D", .parent = a});
  level.AddNode({.name = "E"});
  ASSERT_TRUE(LoadLevel(level));
  std::vector<std::string> order;
  // Entities are handed out in creation order: index order is the walk's order.
  scene.registry.EachEntity([&](Entity e) { order.push_back(scene.registry.Get<NameComponent>(e).name); });
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  EXPECT_EQ(Get<Parent>(One("C"))->parent, One("B"));
  EXPECT_EQ(Get<Parent>(One("D"))->parent, One("A"));
  // A root has no Parent component at all, not one with an empty parent.
  EXPECT_EQ(Get<Parent>(One("E")), nullptr);
}

// Nodes may be reachable in several ways in a broken file. The walk must end, and make one entity
// per node whichever way it gets there first.
TEST_F(NodeImportTest, ACycleOrASharedChildIsImportedOnce) {
  LevelBuilder level;
  const int a = level.AddNode({.name = "A"});
  const int b = level.AddNode({.name = "B", .parent = a});
  // Three bad children for B: its own ancestor, itself, and an index past the two nodes.
  level.Model().nodes[static_cast<size_t>(b)].children.push_back(a);  // B -> A -> B ...
  level.Model().nodes[static_cast<size_t>(b)].children.push_back(b);
  level.Model().nodes[static_cast<size_t>(b)].children.push_back(57);  // no such node
  // B is now also a root of the scene, a second way to a node already reached through A.
  level.Model().scenes[0].nodes.push_back(b);
  ASSERT_TRUE(LoadLevel(level));
  // A and B once each, and nothing for node 57.
  EXPECT_EQ(scene.registry.Alive(), 2u);
}

TEST_F(NodeImportTest, TransformsFromTrsAndMatrix) {
  LevelBuilder level;
  level.AddNode({.name = "Trs", .translation = {1, 2, 3}, .rotation = glm::angleAxis(1.0f, glm::vec3(0, 1, 0)),
                 .scale = {2, 2, 2}});
  const int m = level.AddNode({.name = "Matrix"});
  // glTF matrices are stored by column, so the translation (4, 5, 6) sits in elements 12 to 14.
  level.Model().nodes[static_cast<size_t>(m)].matrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 4, 5, 6, 1};
  ASSERT_TRUE(LoadLevel(level));
  const Transform& trs = *Get<Transform>(One("Trs"));
  EXPECT_NEAR(trs.position.y, 2.0f, 1e-5f);
  EXPECT_NEAR(trs.scale.x, 2.0f, 1e-5f);
  // A quaternion and its negative are the same rotation, so the dot product may be 1 or -1.
  EXPECT_NEAR(std::abs(glm::dot(trs.rotation, glm::angleAxis(1.0f, glm::vec3(0, 1, 0)))), 1.0f, 1e-5f);
  EXPECT_EQ(Get<Transform>(One("Matrix"))->position, glm::vec3(4, 5, 6));
}

// A node with qs_lod gives its mesh to its parent's renderer and gets no entity of its own. This
// works only if the parent has a renderer to take it.
TEST_F(NodeImportTest, LevelsOfDetailJoinTheirParentAndDropTheirChildren) {
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  const int quad = level.AddMesh({QuadPrimitive()});
  const int body = level.AddNode({.name = "Body", .mesh = cube});
  // Level 2 is added before level 1, so the order checked below can't come from the document
  // order.
  level.AddNode({.name = "Far", .mesh = quad, .parent = body, .extras = R"({"qs_lod": 2, "qs_lod_screen": 0.1})"});
  const int near = level.AddNode({.name = "Near", .mesh = quad, .parent = body, .extras = R"({"qs_lod": 1, "qs_lod_screen": 0.5})"});
  level.AddNode({.name = "Lost", .parent = near});
  const int empty = level.AddNode({.name = "Empty"});
  level.AddNode({.name = "Orphan", .mesh = quad, .parent = empty, .extras = R"({"qs_lod": 1})"});
  ASSERT_TRUE(LoadLevel(level));
  EXPECT_TRUE(Named("Far").empty());
  EXPECT_TRUE(Named("Near").empty());
  EXPECT_TRUE(Named("Lost").empty()) << "children of a level of detail go with it";
  const MeshRenderer& r = *Get<MeshRenderer>(One("Body"));
  ASSERT_EQ(r.lods.size(), 2u);
  // Sorted by level: the 0.5 of level 1 comes first, then the 0.1 of level 2.
  EXPECT_EQ(r.lods[0].screen_size, 0.5f);
  EXPECT_EQ(r.lods[1].screen_size, 0.1f);
  EXPECT_EQ(r.lods[0].primitives.at(0).first, r.lods[1].primitives.at(0).first) << "one mesh per glTF mesh";
  EXPECT_NE(Get<MeshRenderer>(One("Orphan")), nullptr) << "a parent without renderer makes it an ordinary node";
}

TEST_F(NodeImportTest, RendererKeysAndNames) {
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  // Has no name on purpose; the import calls it "Node", which is how it is found below.
  level.AddNode({.mesh = cube, .extras = R"({"qs_visible": 0, "qs_cast_shadows": false})"});
  level.AddNode({.name = "Shown", .mesh = cube, .extras = R"({"qs_visible": "no"})"});
  ASSERT_TRUE(LoadLevel(level));
  const MeshRenderer& hidden = *Get<MeshRenderer>(One("Node"));
  EXPECT_FALSE(hidden.visible) << "0 reads as false";
  EXPECT_FALSE(hidden.cast_shadows);
  EXPECT_TRUE(Get<MeshRenderer>(One("Shown"))->visible) << "a string reads as absent";
  // Visibility and shadows belong to the renderer, so nodes with different keys can still share
  // one mesh.
  EXPECT_EQ(Get<MeshRenderer>(One("Node"))->primitives.at(0).first, Get<MeshRenderer>(One("Shown"))->primitives.at(0).first);
}

// A decal takes only a material from its mesh. Primitives without one are passed over, and if none
// has any, a default is made, so the material is not null in either case.
TEST_F(NodeImportTest, DecalsTakeTheFirstMaterial) {
  LevelBuilder level;
  const int paint = level.AddMaterial({.name = "Paint", .base_color = {1, 0, 0, 1}});
  // The first primitive has no material, so "Paint" must be found on the second.
  const int mesh = level.AddMesh({QuadPrimitive(0.5f, -1), QuadPrimitive(0.5f, paint)});
  level.AddNode({.name = "Decal", .mesh = mesh, .extras = R"({"qs_decal": true, "qs_decal_angle": 0.7, "qs_decal_surface": 0})"});
  level.AddNode({.name = "Bare", .mesh = level.AddMesh({QuadPrimitive()}), .extras = R"({"qs_decal": 1})"});
  ASSERT_TRUE(LoadLevel(level));
  const Decal& decal = *Get<Decal>(One("Decal"));
  EXPECT_EQ(decal.material->name, "Paint");
  EXPECT_FLOAT_EQ(decal.angle, 0.7f);
  EXPECT_FALSE(decal.surface);
  EXPECT_EQ(Get<MeshRenderer>(One("Decal")), nullptr) << "a decal is not drawn as a mesh";
  ASSERT_NE(Get<Decal>(One("Bare"))->material, nullptr);
  EXPECT_EQ(Get<Decal>(One("Bare"))->material->name, "") << "a default material";
}

// The mirror flag sits on the material, so a mirror node needs its own copy; setting it on the
// shared record would turn "Plain" into a mirror too. The plane comes from the mesh.
TEST_F(NodeImportTest, MirrorsCopyTheirMaterialsAndFindTheirPlane) {
  LevelBuilder level;
  const int glass = level.AddMaterial({.name = "Glass"});
  PrimitiveSpec quad = QuadPrimitive(1.0f, glass);
  // Raises the vertices rather than the node, so a centre at y = 2 shows that it was computed from
  // the mesh.
  for (glm::vec3& p : quad.positions) p.y += 2.0f;
  const int mesh = level.AddMesh({quad});
  level.AddNode({.name = "Mirror", .mesh = mesh, .extras = R"({"qs_mirror": true})"});
  level.AddNode({.name = "Plain", .mesh = mesh});
  ASSERT_TRUE(LoadLevel(level));
  const Mirror& mirror = *Get<Mirror>(One("Mirror"));
  EXPECT_EQ(mirror.normal, glm::vec3(0, 1, 0));
  EXPECT_EQ(mirror.center, glm::vec3(0, 2, 0));
  const auto& mirrored = *Get<MeshRenderer>(One("Mirror"))->primitives.at(0).second;
  const auto& plain = *Get<MeshRenderer>(One("Plain"))->primitives.at(0).second;
  EXPECT_TRUE(mirrored.mirror);
  EXPECT_EQ(mirrored.name, "Glass");
  EXPECT_FALSE(plain.mirror) << "the shared material is left alone";
}

// Covers lights from the glTF extension and area lights from extras, with some values that can't
// be used.
TEST_F(NodeImportTest, Lights) {
  LevelBuilder level;
  const int sun = level.AddLight("directional", {1, 0.9f, 0.8f}, 3.0);
  const int spot = level.AddLight("spot", {0, 0, 1}, 50.0, 12.0);
  // The light numbers in the JSON are positions in the level's light list: 0 is the first AddLight
  // and 1 the second. Reordering those calls would swap the two.
  level.AddNode({.name = "Sun", .extensions = R"({"KHR_lights_punctual": {"light": 0}})",
                 .extras = R"({"qs_sun_angle": 0.5, "qs_cast_shadows": false})"});
  level.AddNode({.name = "Spot", .extensions = R"({"KHR_lights_punctual": {"light": 1}})",
                 .extras = R"({"qs_area_power": 99})"});
  // The negative range is not kept: it comes out as 0 below.
  level.AddNode({.name = "Panel", .extras = R"({"qs_area_power": 40, "qs_area_size": [2, 1], "qs_area_shape": "disk", "qs_area_range": -3})"});
  level.AddNode({.name = "Odd", .extras = R"({"qs_area_power": "high", "qs_area_size": [2, 1, 3]})"});
  (void)sun;
  (void)spot;
  ASSERT_TRUE(LoadLevel(level));
  const Light& s = *Get<Light>(One("Sun"));
  // The kinds checked here are 0 for directional, 2 for spot and 3 for area.
  EXPECT_EQ(s.kind, 0u);
  EXPECT_EQ(s.intensity, 3.0f);
  EXPECT_EQ(s.sun_angle, 0.5f);
  EXPECT_FALSE(s.cast_shadows);
  const Light& p = *Get<Light>(One("Spot"));
  EXPECT_EQ(p.kind, 2u) << "the KHR light wins over the area keys";
  EXPECT_EQ(p.range, 12.0f);
  EXPECT_EQ(p.color, glm::vec3(0, 0, 1));
  const Light& a = *Get<Light>(One("Panel"));
  EXPECT_EQ(a.kind, 3u);
  EXPECT_EQ(a.intensity, 40.0f);
  // The first of the two sizes is the width.
  EXPECT_EQ(a.area_width, 2.0f);
  EXPECT_TRUE(a.disk);
  EXPECT_EQ(a.range, 0.0f);
  ASSERT_NE(Get<Light>(One("Odd")), nullptr);
  const Light& odd = *Get<Light>(One("Odd"));
  EXPECT_EQ(odd.intensity, 10.0f) << "present but not a number: the default power";
  EXPECT_EQ(odd.area_width, 0.0f) << "three sizes leave the area 0 by 0";
  // So the unusable range, power and size are all replaced without a warning.
  EXPECT_EQ(log.Lines().size(), 1u) << "only the Loaded line";
}

// An instanced node keeps its entity and its other keys, but its renderer goes to one child per
// instance, named after the node with "_0", "_1" and so on.
TEST_F(NodeImportTest, GpuInstancesMoveTheRendererOffTheNode) {
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  // Three translations of three floats each: (0, 0, 0), (5, 0, 0) and (0, 0, 7).
  const int t = level.AddFloatAccessor({0, 0, 0, 5, 0, 0, 0, 0, 7}, 3);
  // Three quaternions in glTF's order x, y, z, w: all zeros, (2, 0, 0, 0) with a length of 2, and
  // the identity.
  const int r = level.AddFloatAccessor({0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1}, 4);
  level.AddNode({.mesh = cube,
                 .extensions = R"({"EXT_mesh_gpu_instancing": {"attributes": {"TRANSLATION": )" + std::to_string(t) +
                               R"(, "ROTATION": )" + std::to_string(r) + "}}}",
                 .extras = R"({"qs_player_start": true})"});
  // The extension without attributes gives no instances, and the node still loses its renderer, so
  // nothing is drawn.
  level.AddNode({.name = "None", .mesh = cube, .extensions = R"({"EXT_mesh_gpu_instancing": {"attributes": {}}})"});
  ASSERT_TRUE(LoadLevel(level));
  const Entity node = One("Node");
  EXPECT_EQ(Get<MeshRenderer>(node), nullptr);
  EXPECT_NE(Get<PlayerStart>(node), nullptr) << "later keys stay on the node";
  for (int i = 0; i < 3; ++i) {
    const Entity instance = One("Node_" + std::to_string(i));
    EXPECT_EQ(Get<Parent>(instance)->parent, node);
    ASSERT_NE(Get<MeshRenderer>(instance), nullptr);
  }
  EXPECT_EQ(Get<Transform>(One("Node_1"))->position, glm::vec3(5, 0, 0));
  // The glm::quat constructor takes w first, unlike the file: (1, 0, 0, 0) here is the identity,
  // and (0, 1, 0, 0) on the next line is x = 1.
  EXPECT_EQ(Get<Transform>(One("Node_0"))->rotation, glm::quat(1, 0, 0, 0)) << "(0, 0, 0, 0) becomes identity";
  EXPECT_EQ(Get<Transform>(One("Node_1"))->rotation, glm::quat(0, 1, 0, 0)) << "normalised";
  EXPECT_EQ(Get<MeshRenderer>(One("None")), nullptr);
  EXPECT_TRUE(Named("None_0").empty());
}

// Checks keys that mark an entity, among them two on nodes that also refer to a model. The asset
// root is set before the load.
TEST_F(NodeImportTest, PlayerTemplateModelAndCellKeys) {
  assetRoot = "/game/assets";
  LevelBuilder level;
  // The key is written on this node alone, yet it must reach the grandchild two levels below.
  const int prototype = level.AddNode({.name = "Prototype", .extras = R"({"qs_template": true})"});
  const int child = level.AddNode({.name = "Child", .parent = prototype});
  level.AddNode({.name = "Grandchild", .parent = child});
  level.AddNode({.name = "Bike", .extras = R"({"qs_model": "engine:models/bike.glb", "qs_wheel": 1})"});
  level.AddNode({.name = "Rock", .extras = R"({"qs_model": "models/bike.glb", "qs_player_model": true})"});
  level.AddNode({.name = "Far", .extras = R"({"qs_cell_far": "cell_1_2"})"});
  ASSERT_TRUE(LoadLevel(level));
  EXPECT_NE(Get<Template>(One("Grandchild")), nullptr);
  // The mark stays within the prototype's subtree.
  EXPECT_EQ(Get<Template>(One("Bike")), nullptr);
  EXPECT_NE(Get<Wheel>(One("Bike")), nullptr);
  EXPECT_NE(Get<PlayerModel>(One("Rock")), nullptr);
  EXPECT_EQ(Get<StreamFar>(One("Far"))->cell_name, "cell_1_2");
}

TEST_F(NodeImportTest, CustomPropertiesKeepTheOtherKeysSorted) {
  LevelBuilder level;
  // Only keys without the qs_ prefix are kept, so qs_typo goes although nothing knows it. The rest
  // come out sorted, "door" before "open", with the non-ASCII key last and its text unescaped.
  level.AddNode({.name = "Door", .extras = R"({"qs_mass": 3, "open": true, "door": "oak", "qs_typo": 1, "ü": "ß"})"});
  level.AddNode({.name = "Plain", .extras = R"({"qs_mass": 3})"});
  ASSERT_TRUE(LoadLevel(level));
  EXPECT_EQ(Get<CustomProps>(One("Door"))->json, R"({"door":"oak","open":true,"ü":"ß"})");
  // With no other key left there is no component, so callers have to expect null.
  EXPECT_EQ(Get<CustomProps>(One("Plain")), nullptr);
}

TEST_F(NodeImportTest, MorphWeightsFromTheNodeOrTheMesh) {
  LevelBuilder level;
  PrimitiveSpec quad = QuadPrimitive();
  quad.target_positions = {std::vector<glm::vec3>(4, glm::vec3(0, 1, 0)), std::vector<glm::vec3>(4, glm::vec3(1, 0, 0)),
                           std::vector<glm::vec3>(4, glm::vec3(0, 0, 1))};
  // Two weights for three targets: the missing third is filled up with 0.
  const int mesh = level.AddMesh({quad}, {0.25, 0.5});
  level.AddNode({.name = "FromMesh", .mesh = mesh});
  // Four weights for three targets: the 9 is cut off, and the node's values are used instead of
  // the mesh's.
  level.AddNode({.name = "FromNode", .mesh = mesh, .weights = {1, 0.5, 0.25, 9}});
  ASSERT_TRUE(LoadLevel(level));
  EXPECT_EQ(Get<MorphWeights>(One("FromMesh"))->weights, (std::vector<float>{0.25f, 0.5f, 0.0f}));
  EXPECT_EQ(Get<MorphWeights>(One("FromNode"))->weights, (std::vector<float>{1.0f, 0.5f, 0.25f}));
}

// Names are matched to targets by position, so an entry that can't be used has to keep its place.
TEST_F(NodeImportTest, ShapeKeyNamesFromTheMeshsTargetNames) {
  LevelBuilder level;
  PrimitiveSpec quad = QuadPrimitive();
  quad.target_positions = {std::vector<glm::vec3>(4, glm::vec3(0, 1, 0)), std::vector<glm::vec3>(4, glm::vec3(1, 0, 0))};
  const int named = level.AddMesh({quad});
  const int plain = level.AddMesh({quad});
  using V = tinygltf::Value;
  // The second entry is the number 3, which becomes an empty name instead of being skipped or
  // turned into text.
  level.Model().meshes[static_cast<size_t>(named)].extras =
      V(V::Object{{"targetNames", V(V::Array{V(std::string("smile")), V(3)})}});
  level.AddNode({.name = "Named", .mesh = named});
  level.AddNode({.name = "Plain", .mesh = plain});
  ASSERT_TRUE(LoadLevel(level));
  EXPECT_EQ(Get<MorphWeights>(One("Named"))->names, (std::vector<std::string>{"smile", ""})) << "a name that isn't text";
  // Without targetNames the list is empty, not two blank names, so code must check its size before
  // indexing it by target.
  EXPECT_TRUE(Get<MorphWeights>(One("Plain"))->names.empty());
}

}  // namespace
}  // namespace qs::test

// Mesh and skin import, and the accessor reads underneath: component types, sparse accessors and
// data that isn't there.
#include <cstring>
#include <functional>

#include <tiny_gltf.h>

#include "anim/AnimComponents.h"
#include "render/Mesh.h"
#include "scene/Accessors.h"
#include "scene/level_fixture.h"

namespace qs::test {
namespace {

// Checks how mesh data gets from glTF buffers into vertices and skins, at two levels. The
// AccessorTest cases put together a bare tinygltf model with AddRawView and AddAccessor and read
// it through AccessorReader, with no file involved. The MeshTest cases load a level through the
// fixture and look at the meshes, warnings and skins that come out. Where a test needs data the
// builder doesn't offer, it edits the builder's tinygltf model, and that has to happen before
// LoadLevel. A view has to exist before the accessor that names it, since each helper returns the
// index of what it has just appended.
class MeshTest : public LevelTest {
 protected:
  // Gives the mesh of the first primitive only, and at(0) throws if the import dropped it. It
  // returns a reference, not a copy, so that two results can be compared by address.
  const Mesh& MeshOf(const std::string& name) { return *Get<MeshRenderer>(One(name))->primitives.at(0).first; }
};

// Appends raw bytes as a buffer view of buffer 0; returns the view.
int AddRawView(tinygltf::Model& model, const void* data, size_t size) {
  // Buffer 0 must already exist. Padding it to a multiple of 4 starts each view on a 4-byte
  // boundary, as glTF asks for 4-byte components: after a one-byte view, three zeros go in before
  // the next.
  std::vector<unsigned char>& buffer = model.buffers[0].data;
  while (buffer.size() % 4) buffer.push_back(0);
  tinygltf::BufferView view;
  view.buffer = 0;
  // Taken after the padding and before the insert, so it is the position of the first new byte.
  view.byteOffset = buffer.size();
  view.byteLength = size;
  buffer.insert(buffer.end(), static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
  model.bufferViews.push_back(view);
  return static_cast<int>(model.bufferViews.size() - 1);
}

// Appends an accessor that starts at the beginning of its view and returns its index. A view of -1
// leaves it without dense data, which the sparse test uses. Nothing checks the count against the
// view, so tests can claim more elements than there are.
int AddAccessor(tinygltf::Model& model, int view, int componentType, int type, size_t count, bool normalized = false) {
  tinygltf::Accessor a;
  a.bufferView = view;
  a.componentType = componentType;
  a.type = type;
  a.count = count;
  a.normalized = normalized;
  model.accessors.push_back(a);
  return static_cast<int>(model.accessors.size() - 1);
}

// Reads one two-component element per case, so each row checks the first two numbers of its array.
// Normalised integers are divided by the largest value of their type, and the others are only
// converted to float.
TEST(AccessorTest, ReadsEveryComponentTypeAsFloats) {
  tinygltf::Model model;
  model.buffers.emplace_back();
  const uint8_t ub[4] = {0, 255, 51, 7};
  // Normalised, -127 gives -1, and -128 / 127 would fall just below it, so it has to be clamped to
  // -1 as well.
  const int8_t sb[4] = {-127, -128, 127, 5};
  const uint16_t us[2] = {65535, 3};
  const int16_t ss[2] = {-32767, 100};
  // 4000000000 doesn't fit in a signed 32-bit integer, so reading it as signed would give a
  // negative number. A float holds it exactly.
  const uint32_t ui[2] = {4000000000u, 9};
  const int ubView = AddRawView(model, ub, 4), sbView = AddRawView(model, sb, 4), usView = AddRawView(model, us, 4),
            ssView = AddRawView(model, ss, 4), uiView = AddRawView(model, ui, 8);
  struct Case {
    int view, type;
    bool normalized;
    float first, second;
  };
  const Case cases[] = {
      {ubView, TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, true, 0.0f, 1.0f},
      {ubView, TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, false, 0.0f, 255.0f},
      {sbView, TINYGLTF_COMPONENT_TYPE_BYTE, true, -1.0f, -1.0f},
      {usView, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT, true, 1.0f, 3.0f / 65535.0f},
      {ssView, TINYGLTF_COMPONENT_TYPE_SHORT, true, -1.0f, 100.0f / 32767.0f},
      {uiView, TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT, false, 4000000000.0f, 9.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const AccessorReader reader(model, AddAccessor(model, c.view, c.type, TINYGLTF_TYPE_VEC2, 1, c.normalized));
    // No case expects -9, so a component that was never written shows up as a failure.
    float out[2] = {-9, -9};
    ASSERT_TRUE(reader.ReadFloats(0, out, 2));
    EXPECT_FLOAT_EQ(out[0], c.first);
    EXPECT_FLOAT_EQ(out[1], c.second);
  }
}

// Runs the same two substitutions once over a dense view and once over none, where the base values
// are zeros.
TEST(AccessorTest, SparseSubstitutionsOverDenseDataOrZeros) {
  tinygltf::Model model;
  model.buffers.emplace_back();
  const float base[4] = {1, 2, 3, 4};
  const uint16_t indices[2] = {3, 1};  // out of order: still found
  const float values[2] = {40, 20};
  const int dense = AddRawView(model, base, sizeof base);
  const int indexView = AddRawView(model, indices, sizeof indices);
  const int valueView = AddRawView(model, values, sizeof values);
  for (const int view : {dense, -1}) {
    SCOPED_TRACE(view);
    const int a = AddAccessor(model, view, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_SCALAR, 4);
    // A reference into model.accessors, so no accessor may be added while it is in use: the vector
    // could reallocate.
    auto& s = model.accessors[static_cast<size_t>(a)].sparse;
    s.isSparse = true;
    s.count = 2;
    // The two structs order their fields differently: the indices take the byte offset first and
    // then the view, the values take the view first.
    s.indices = {0, indexView, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT};
    s.values = {valueView, 0};
    // Built only once the sparse block is complete.
    const AccessorReader reader(model, a);
    std::vector<float> got(4);
    for (size_t i = 0; i < 4; ++i) reader.ReadFloats(i, &got[i], 1);
    if (view >= 0) {
      // Index 3 takes the first value, 40, and index 1 the second, 20; elements 0 and 2 keep the
      // dense 1 and 3.
      EXPECT_EQ(got, (std::vector<float>{1, 20, 3, 40}));
      EXPECT_TRUE(reader.Covered());
    } else {
      EXPECT_EQ(got, (std::vector<float>{0, 20, 0, 40}));
      EXPECT_FALSE(reader.Covered()) << "no dense data behind the count";
    }
  }
}

// Reads through accessors whose count, offset or view length goes beyond the 24 bytes there are.
// Such reads give zeros, and Covered tells a caller beforehand that the count isn't backed by
// data.
TEST(AccessorTest, DataOutsideItsViewReadsAsZerosAndNeverPastTheBuffer) {
  tinygltf::Model model;
  model.buffers.emplace_back();
  const float data[6] = {1, 2, 3, 4, 5, 6};
  const int view = AddRawView(model, data, sizeof data);
  const AccessorReader tooMany(model, AddAccessor(model, view, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3, 1000000000));
  EXPECT_FALSE(tooMany.Covered());
  float v[3] = {-1, -1, -1};
  // Element 1 is the last whole one: bytes 12 to 23 hold 4, 5 and 6.
  tooMany.ReadFloats(1, v, 3);
  EXPECT_EQ(v[2], 6.0f);
  // Element 2 would start at byte 24, exactly where the view ends.
  tooMany.ReadFloats(2, v, 3);
  EXPECT_EQ(v[0], 0.0f);
  // An offset this large also tests the bounds arithmetic, since adding to it or multiplying it
  // can overflow 64 bits. The reader is made after the change.
  model.accessors.back().byteOffset = 1ull << 62;
  const AccessorReader farOff(model, static_cast<int>(model.accessors.size() - 1));
  // The read before left a 0 here; without the reset the check would pass even if nothing were
  // written.
  v[0] = -1;
  farOff.ReadFloats(0, v, 3);
  EXPECT_EQ(v[0], 0.0f);
  model.bufferViews[0].byteLength = 1ull << 40;  // a view longer than its buffer is cut to it
  const AccessorReader longView(model, AddAccessor(model, view, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3, 3));
  longView.ReadFloats(2, v, 3);
  EXPECT_EQ(v[0], 0.0f);
  // There is no accessor 999. The reader can still be constructed, and Valid reports the failure.
  EXPECT_FALSE(AccessorReader(model, 999).Valid());
}

// Puts a strip, a quad without normals and a quad with joints but no weights into one mesh, to see
// what is dropped, what is computed and what is ignored.
TEST_F(MeshTest, TrianglesOnlyWithFlatNormalsAndJoints) {
  LevelBuilder level;
  PrimitiveSpec strip = QuadPrimitive();
  strip.mode = 5;
  PrimitiveSpec bare = QuadPrimitive();
  bare.normals.clear();
  // With z at 0 everywhere the face normal must lie along Z, so a fixed upward normal would not
  // pass for a computed one.
  for (glm::vec3& p : bare.positions) p = glm::vec3(p.x, p.z, 0);  // stands in the XY plane now
  bare.joints = {{3, 7, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  bare.weights = {{0.5f, 0.5f, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};
  PrimitiveSpec noWeights = QuadPrimitive();
  noWeights.joints = bare.joints;
  level.AddNode({.name = "Mixed", .mesh = level.AddMesh({strip, bare, noWeights})});
  level.AddNode({.name = "Strip", .mesh = level.AddMesh({strip})});
  ASSERT_TRUE(LoadLevel(level));
  const MeshRenderer& mixed = *Get<MeshRenderer>(One("Mixed"));
  // With the strip gone the indices move down: 0 is the quad without normals, 1 the one without
  // weights.
  ASSERT_EQ(mixed.primitives.size(), 2u) << "the strip leaves no entry";
  const Mesh& flat = *mixed.primitives[0].first;
  // Only the axis matters here; the sign depends on the winding.
  EXPECT_NEAR(std::abs(flat.vertices[0].normal.z), 1.0f, 1e-6f);
  EXPECT_EQ(flat.vertices[0].joints, glm::vec4(3, 7, 0, 0));
  EXPECT_EQ(flat.vertices[0].weights, glm::vec4(0.5f, 0.5f, 0, 0));
  EXPECT_EQ(mixed.primitives[1].first->vertices[0].joints, glm::vec4(0)) << "joints need weights";
  // A mesh with nothing drawable still gives its node a renderer, with an empty list, so users of
  // a renderer can't count on a first primitive.
  EXPECT_TRUE(Get<MeshRenderer>(One("Strip"))->primitives.empty());
}

// Each case spoils the first of a mesh's two primitives in one way. The import must drop just that
// one, say why in a single warning, and keep the second.
TEST_F(MeshTest, APrimitiveTheFilesDataDoesntHoldIsDroppedWithAWarningNamingItsMeshAndWhy) {
  // Taken from the builder, so the expected messages follow the cube if its vertex count changes.
  const size_t vertices = CubePrimitive().positions.size();
  using Edit = std::function<void(tinygltf::Model&, tinygltf::Primitive&)>;
  struct Case {
    const char* what;
    Edit edit;  // on the mesh's first primitive
    std::string warning;
    int copies = 1;  // nodes of the mesh and more: 16 primitives or more are read on the worker pool
  };
  // Makes an edit that overwrites one index in the buffer. It writes 4 bytes at 4 * element, so it
  // relies on tightly packed 32-bit indices. The captures are by value, because the returned edit
  // outlives this call.
  const auto indexAt = [](int element, uint32_t value) {
    return [=](tinygltf::Model& m, tinygltf::Primitive& p) {
      const tinygltf::Accessor& a = m.accessors[static_cast<size_t>(p.indices)];
      const tinygltf::BufferView& view = m.bufferViews[static_cast<size_t>(a.bufferView)];
      std::memcpy(&m.buffers[0].data[view.byteOffset + a.byteOffset + 4 * element], &value, 4);
    };
  };
  // 65279 in the messages is 0xFEFF in decimal. The element number is the position in the index
  // list, not the vertex.
  const Case cases[] = {
      {"an index far past the vertices", indexAt(5, 0xFEFF),
       "Mesh 'Box': primitive 0 dropped: index 65279 (element 5) names no vertex: it has " + std::to_string(vertices)},
      {"the same, read on the pool", indexAt(7, 0xFEFF),
       "Mesh 'Box': primitive 0 dropped: index 65279 (element 7) names no vertex: it has " + std::to_string(vertices),
       20},
      {"a POSITION count of 10^8",
       [](tinygltf::Model& m, tinygltf::Primitive& p) { m.accessors[static_cast<size_t>(p.attributes["POSITION"])].count = 100000000; },
       "Mesh 'Box': primitive 0 dropped: its POSITION claims 100000000 vertices, more than its buffer holds"},
      {"an index count past the buffer",
       [](tinygltf::Model& m, tinygltf::Primitive& p) { m.accessors[static_cast<size_t>(p.indices)].count = 4000000000u; },
       "Mesh 'Box': primitive 0 dropped: its indices claim 4000000000 elements, more than their buffer holds"},
      {"POSITION of no accessor", [](tinygltf::Model&, tinygltf::Primitive& p) { p.attributes["POSITION"] = 1000000; },
       "Mesh 'Box': primitive 0 dropped: its POSITION names accessor 1000000, which the file doesn't have"},
      {"POSITION of an unknown type",
       [](tinygltf::Model& m, tinygltf::Primitive& p) { m.accessors[static_cast<size_t>(p.attributes["POSITION"])].componentType = 5130; },
       "Mesh 'Box': primitive 0 dropped: its POSITION names accessor 0, of a type glTF doesn't have"},
      {"a mesh without a name",
       [](tinygltf::Model& m, tinygltf::Primitive& p) {
         // The box is the first mesh added, hence index 0 here and "#0" in the message that
         // replaces the name.
         m.meshes[0].name.clear();
         m.accessors[static_cast<size_t>(p.attributes["POSITION"])].count = 100000000;
       },
       "Mesh #0: primitive 0 dropped: its POSITION claims 100000000 vertices, more than its buffer holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The count below must cover this case alone, as several cases share the same text.
    log.Clear();
    LevelBuilder level;
    // The second cube is larger than the first, so the surviving primitive can be told from the
    // spoiled one by its size.
    const int box = level.AddMesh({CubePrimitive(), CubePrimitive(2.0f)});
    level.Model().meshes[static_cast<size_t>(box)].name = "Box";
    for (int i = 0; i < c.copies; ++i) level.AddNode({.name = i == 0 ? "Crate" : "Crate " + std::to_string(i), .mesh = box});
    // Every one of these has a mesh of its own. With 20 copies that makes 40 primitives plus the
    // box's 2, well over the 16 needed for the pool; with one copy it is only 4.
    for (int i = 0; i < 2 * c.copies; ++i) level.AddNode({.name = "Other " + std::to_string(i), .mesh = level.AddMesh({CubePrimitive()})});
    // The primitive is looked up after the last AddMesh, since adding meshes can move the earlier
    // ones in memory.
    c.edit(level.Model(), level.Model().meshes[static_cast<size_t>(box)].primitives[0]);
    ASSERT_TRUE(LoadLevel(level));
    EXPECT_EQ(log.Count(c.warning), 1) << "warned once, however many nodes show the mesh";
    EXPECT_TRUE(log.Has("warn ", c.warning));
    // What the player sees of the crate: the primitive the file holds, the 2 m cube, and only it.
    const MeshRenderer& crate = *Get<MeshRenderer>(One("Crate"));
    // Has to stop the test on failure, because the next line indexes the list.
    ASSERT_EQ(crate.primitives.size(), 1u);
    EXPECT_FLOAT_EQ(std::abs(crate.primitives[0].first->vertices[0].position.x), 2.0f);
  }

  // Primitives that aren't triangle lists, or have no positions, are named with the reason too.
  struct Dropped {
    // The primitive mode number of glTF, where 4 is a triangle list.
    int mode;
    bool positions;
    const char* warning;
  };
  // Takes each glTF mode except 4, then 9, which is undefined, and last a triangle list with its
  // positions removed.
  for (const Dropped d : {Dropped{0, true, "its mode is points (0); only triangle lists are drawn"},
                          Dropped{1, true, "its mode is lines (1); only triangle lists are drawn"},
                          Dropped{2, true, "its mode is a line loop (2); only triangle lists are drawn"},
                          Dropped{3, true, "its mode is a line strip (3); only triangle lists are drawn"},
                          Dropped{5, true, "its mode is a triangle strip (5); only triangle lists are drawn"},
                          Dropped{6, true, "its mode is a triangle fan (6); only triangle lists are drawn"},
                          Dropped{9, true, "its mode is 9, which glTF doesn't define; only triangle lists are drawn"},
                          Dropped{4, false, "it has no POSITION"}}) {
    SCOPED_TRACE(d.warning);
    log.Clear();
    LevelBuilder level;
    PrimitiveSpec odd = CubePrimitive();
    odd.mode = d.mode;
    // The odd primitive comes second, which is why the warning says primitive 1.
    const int mesh = level.AddMesh({CubePrimitive(2.0f), odd});
    level.Model().meshes[static_cast<size_t>(mesh)].name = "Wire";
    // Only the attribute entry goes; the accessor and its data stay in the file.
    if (!d.positions) level.Model().meshes[static_cast<size_t>(mesh)].primitives[1].attributes.erase("POSITION");
    level.AddNode({.name = "Wire", .mesh = mesh});
    ASSERT_TRUE(LoadLevel(level));
    EXPECT_TRUE(log.Has("warn ", std::string("Mesh 'Wire': primitive 1 dropped: ") + d.warning));
    EXPECT_EQ(Get<MeshRenderer>(One("Wire"))->primitives.size(), 1u) << "the triangle list beside it stays";
  }
}

// Tangents in the file are kept exactly, w included, even where they don't fit the texture
// coordinates; without them they are computed from the direction in which u grows.
TEST_F(MeshTest, TangentsAreTakenAsGiven) {
  LevelBuilder level;
  PrimitiveSpec given = QuadPrimitive();
  // Points along +Z with w = -1, so that a recomputed tangent would be noticed.
  given.tangents.assign(4, glm::vec4(0, 0, 1, -1));
  level.AddNode({.name = "Given", .mesh = level.AddMesh({given})});
  PrimitiveSpec turned = QuadPrimitive();
  turned.uv0 = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};  // u runs along -Z
  level.AddNode({.name = "Computed", .mesh = level.AddMesh({turned})});
  ASSERT_TRUE(LoadLevel(level));
  EXPECT_EQ(MeshOf("Given").vertices[2].tangent, glm::vec4(0, 0, 1, -1));
  const glm::vec4 computed = MeshOf("Computed").vertices[2].tangent;
  EXPECT_NEAR(computed.z, -1.0f, 1e-5f) << "computed from the coordinates";
  EXPECT_NEAR(computed.x, 0.0f, 1e-5f);
}

// The lightmap set is chosen per node, not per mesh, so two nodes of one glTF mesh can need
// different vertices. (-1, -1) in a vertex means it has no lightmap coordinates.
TEST_F(MeshTest, LightmapCoordinatesWithTheSceneOffset) {
  LevelBuilder level;
  PrimitiveSpec quad = QuadPrimitive();
  quad.uv1.assign(4, glm::vec2(0.25f, 0.5f));
  const int mesh = level.AddMesh({quad});
  level.AddNode({.name = "Set1", .mesh = mesh, .extras = R"({"qs_lightmap_uv": 1})"});
  level.AddNode({.name = "None", .mesh = mesh});
  level.SetSceneExtras(R"({"qs_lightmap": "lm.png"})");
  // Must be set before the load, because the offset is added into the vertices: 0.25 + 2 = 2.25,
  // and 0.5 + 0 stays 0.5.
  scene.lightmap_offset = glm::vec2(2, 0);
  ASSERT_TRUE(LoadLevel(level));
  EXPECT_EQ(MeshOf("Set1").vertices[0].lightmap_uv, glm::vec2(2.25f, 0.5f));
  EXPECT_EQ(MeshOf("None").vertices[0].lightmap_uv, glm::vec2(-1, -1));
  EXPECT_NE(&MeshOf("Set1"), &MeshOf("None")) << "another set is another mesh";

  LevelBuilder unlit;
  // Asks for set 1 just as "Set1" did, and the offset is still set, but this level's scene names
  // no lightmap.
  unlit.AddNode({.name = "Unlit", .mesh = unlit.AddMesh({quad}), .extras = R"({"qs_lightmap_uv": 1})"});
  ASSERT_TRUE(LoadLevel(unlit, "unlit.glb"));
  EXPECT_EQ(MeshOf("Unlit").vertices[0].lightmap_uv, glm::vec2(-1, -1)) << "no lightmap in the level";
}

TEST_F(MeshTest, SparseMorphTargetsAndShortDeltas) {
  LevelBuilder level;
  PrimitiveSpec grid;
  // Four columns by three rows: i % 4 gives x and the integer division i / 4 gives z, so vertex 5
  // lies at (1, 0, 1).
  for (int i = 0; i < 12; ++i) grid.positions.push_back(glm::vec3(float(i % 4), 0, float(i / 4)));
  grid.indices = {0, 4, 1, 1, 4, 5};
  // Ten deltas for twelve vertices, so vertices 10 and 11 have none.
  grid.target_positions = {std::vector<glm::vec3>(10, glm::vec3(0, 1, 0))};
  const int mesh = level.AddMesh({grid});
  level.AddNode({.name = "Grid", .mesh = mesh});
  // Make POSITION sparse: vertex 5 moves up by 9.
  tinygltf::Model& model = level.Model();
  const int position = model.meshes[static_cast<size_t>(mesh)].primitives[0].attributes.at("POSITION");
  const uint8_t index = 5;
  const float value[3] = {1, 9, 1};
  // This reference stays valid below because AddRawView appends to the buffer and its views, never
  // to the accessors.
  auto& sparse = model.accessors[static_cast<size_t>(position)].sparse;
  sparse.isSparse = true;
  sparse.count = 1;
  // The index is a single byte, so the next AddRawView pads the buffer before it adds the floats.
  sparse.indices = {0, AddRawView(model, &index, 1), TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE};
  sparse.values = {AddRawView(model, value, sizeof value), 0};
  ASSERT_TRUE(LoadLevel(level));
  const Mesh& m = MeshOf("Grid");
  EXPECT_EQ(m.vertices[5].position, glm::vec3(1, 9, 1));
  // The neighbour keeps its dense position: only the listed vertex is replaced.
  EXPECT_EQ(m.vertices[6].position, glm::vec3(2, 0, 1));
  ASSERT_EQ(m.morph_target_count, 1);
  // Each vertex takes two vec4s in the array, so vertex 9, the last with a delta, is found at 18.
  EXPECT_EQ(m.morph_deltas[2 * 9], glm::vec4(0, 1, 0, 0));
  EXPECT_EQ(m.morph_deltas[2 * 10], glm::vec4(0)) << "the last two deltas stay zero";
  EXPECT_EQ(m.morph_deltas[2 * 11], glm::vec4(0));
}

// Imports a skin over the supported joint count on two nodes, and a small one without matrices.
// Joints must map to the entities of their nodes, in the skin's order.
TEST_F(MeshTest, SkinsWithTheirJointsAndMatrices) {
  LevelBuilder level;
  std::vector<int> joints;
  const int root = level.AddNode({.name = "Root"});
  for (int i = 0; i < 130; ++i) joints.push_back(level.AddNode({.name = "J" + std::to_string(i), .parent = root}));
  const int skin = level.AddSkin(joints, true);
  const int small = level.AddSkin({joints[0], joints[1]}, false);
  const int mesh = level.AddMesh({QuadPrimitive()});
  level.AddNode({.name = "Body", .mesh = mesh, .skin = skin});
  level.AddNode({.name = "Twin", .mesh = mesh, .skin = skin});
  level.AddNode({.name = "Small", .mesh = mesh, .skin = small});
  ASSERT_TRUE(LoadLevel(level));
  const Skin& body = *Get<Skin>(One("Body"));
  // All 130 joints are kept although 128 are supported: the import warns but doesn't shorten the
  // list, so later code has to mind the limit.
  ASSERT_EQ(body.joints.size(), 130u);
  EXPECT_EQ(body.joints[7], One("J7"));
  // Joint 7's matrix moves by -7 in x, which shows that matrices and joints keep the same order.
  EXPECT_EQ(body.inverse_bind_matrices[7][3], glm::vec4(-7, 0, 0, 1));
  EXPECT_EQ(log.Count("Skin on 'Body' has 130 joints; only 128 are supported"), 1);
  // The warning comes once per node that uses the skin, not once per skin.
  EXPECT_EQ(log.Count("Skin on 'Twin' has 130 joints; only 128 are supported"), 1);
  // A skin without matrices in the file gets identity ones.
  EXPECT_EQ(Get<Skin>(One("Small"))->inverse_bind_matrices[1], glm::mat4(1.0f));
  EXPECT_FALSE(log.Contains("Skin on 'Small'"));
}

}  // namespace
}  // namespace qs::test

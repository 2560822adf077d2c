// Gathering draw items on scenes built in code: signatures and the unchanged flag, motion history
// and still ids, boxes, levels of detail and the batches. No OpenGL: meshes stay out of the pools.
#include "anim/AnimComponents.h"
#include "app/core/Camera.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/Frustum.h"
#include "render/RendererCore.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>

#include <glm/gtc/matrix_transform.hpp>

namespace qs {
namespace {

// Runs the CPU side of Renderer::Core on scenes built in code and reads its tables directly. The
// fixture adds boxes to a Scene, and Frame() advances the frame counter and gathers; between
// frames a test edits a matrix, a visibility flag or a setting and then checks items, matrices,
// motion records and batches. The large scene at the end goes on through cascades, frustum and
// occlusion culling to the draw lists and writes the outcome as text. That text must be the same
// from this process and from a child process run with QS_JOBS=0.
class GatherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the first mesh is made, because the tests have no GL context to hold its
    // buffers.
    glObjectsEnabled = false;
    cube = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    camera.position = glm::vec3(0.0f);
  }

  // A null mesh means the shared cube, while a null material is passed on as null. The world
  // matrix is written directly, since no transform update runs in these tests.
  Entity Add(const glm::vec3& at, std::shared_ptr<Mesh> mesh = nullptr, std::shared_ptr<Material> material = nullptr) {
    const Entity e = scene.CreateEntity("Box");
    MeshRenderer renderer;
    renderer.primitives.push_back({mesh ? mesh : cube, material});
    scene.registry.Emplace<MeshRenderer>(e, renderer);
    scene.registry.EmplaceOrReplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), at);
    return e;
  }
  glm::mat4& World(Entity e) { return scene.registry.Get<WorldTransform>(e).world; }
  MeshRenderer& RendererOf(Entity e) { return scene.registry.Get<MeshRenderer>(e); }
  Renderer::Core::MotionRecord& Motion(Entity e) { return renderer.m_motionTable[EntityIndex(e)]; }
  // The counter goes up before Gather, which compares it with the frame stamped in a motion record
  // to tell whether the entity was seen last frame. Calling Gather alone would make two gathers
  // look like one frame.
  void Frame() {
    ++renderer.m_frameCounter;
    renderer.Gather(scene, camera);
  }

  Scene scene;
  Renderer::Core renderer;
  Camera camera;
  std::shared_ptr<Mesh> cube;
};

TEST_F(GatherTest, AnEmptySceneIsUnchangedWithNothingToDraw) {
  Frame();
  EXPECT_TRUE(renderer.m_itemsUnchanged) << "two empty signature lists are equal";
  EXPECT_TRUE(renderer.m_drawItems.empty());
  EXPECT_TRUE(renderer.m_batches.empty());
}

TEST_F(GatherTest, SignaturesDecideWhetherTheBatchesAreRebuilt) {
  const Entity a = Add({0, 0, -5});
  Add({2, 0, -5});
  Frame();
  EXPECT_FALSE(renderer.m_itemsUnchanged) << "the first frame builds";
  Frame();
  EXPECT_TRUE(renderer.m_itemsUnchanged);
  // The moving flag clears at the second still frame, not the first, so one quiet frame would not
  // be enough for the upload range to become empty.
  for (int i = 0; i < 3; ++i) Frame();  // both still: nothing left to upload
  EXPECT_EQ(renderer.m_dirtyEnd, 0u);
  World(a) = glm::translate(glm::mat4(1.0f), glm::vec3(0, 1, -5));
  Frame();
  EXPECT_TRUE(renderer.m_itemsUnchanged) << "moving keeps the batches";
  // Items don't follow the order of creation, so the index of the moved box is looked up instead
  // of assumed.
  const uint64_t d = renderer.m_drawItems[0].entity == static_cast<uint32_t>(a) ? 0 : 1;
  EXPECT_EQ(renderer.m_modelMatrices[d], World(a)) << "the moved matrix is copied";
  // The dirty range is half open: first = d and end = d + 1 upload one matrix, and the box at rest
  // stays outside it.
  EXPECT_EQ(renderer.m_dirtyFirst, d);
  EXPECT_EQ(renderer.m_dirtyEnd, d + 1);

  RendererOf(a).visible = false;
  Frame();
  EXPECT_FALSE(renderer.m_itemsUnchanged) << "hiding rebuilds";
  ASSERT_EQ(renderer.m_drawItems.size(), 1u);
  // A hidden entity keeps a blank entry in the signature list though it has no draw item: two
  // signatures here against one item. An index into one list therefore doesn't fit the other. Box
  // a was created first and is walked last, which puts it at 1.
  const Renderer::Core::ItemSignature hidden = renderer.m_lastSignatures[1];  // the view walks from the last
  EXPECT_EQ(hidden.entity, static_cast<uint32_t>(a));
  EXPECT_EQ(hidden.primitives, nullptr);
  EXPECT_EQ(hidden.hash, 0u);
  EXPECT_EQ(hidden.flags, 0);

  // A template gets the same blank signature as a hidden entity. Making the box visible again in
  // the same step therefore leaves the list equal to last frame's, and nothing is rebuilt.
  scene.registry.Emplace<Template>(a);
  RendererOf(a).visible = true;
  Frame();
  EXPECT_TRUE(renderer.m_itemsUnchanged) << "a template is never drawn";
  EXPECT_EQ(renderer.m_drawItems.size(), 1u);
  renderer.InvalidateRayScene();
  Frame();
  EXPECT_FALSE(renderer.m_itemsUnchanged) << "invalidating forgets last frame's signatures";
}

TEST_F(GatherTest, AnEntitySeenForTheFirstTimeOrAfterAGapHasNoMotion) {
  const Entity e = Add({0, 0, -5});
  Frame();  // frame 1: a fresh record's stamp 0 must not pass for last frame
  EXPECT_EQ(renderer.m_previousModelMatrices[0], World(e));
  // Taken as a copy, because World returns a reference and the next line overwrites what it refers
  // to.
  const glm::mat4 before = World(e);
  World(e) = glm::translate(glm::mat4(1.0f), glm::vec3(1, 0, -5));
  Frame();
  EXPECT_EQ(renderer.m_previousModelMatrices[0], before) << "seen last frame: its old matrix";
  // The record was stamped at frame 2. The counter goes to 5 here and to 6 in Frame, so last frame
  // is 5, the stamp doesn't match and the stored matrix is not used as the previous one.
  renderer.m_frameCounter += 3;  // three frames unseen
  World(e) = glm::translate(glm::mat4(1.0f), glm::vec3(2, 0, -5));
  renderer.InvalidateRayScene();
  Frame();
  EXPECT_EQ(renderer.m_previousModelMatrices[0], World(e)) << "after a gap: no motion";
}

TEST_F(GatherTest, StillFramesMovingFlagsAndStillIds) {
  const Entity e = Add({0, 0, -5});
  Frame();  // seen, changed from the zero matrix
  struct Step {
    int frame;  // frames after it stopped
    int still;
    bool moving;
    bool hasId;
  };
  // The flag for moving clears at the second still frame, and the id arrives at the thirtieth. The
  // count stops at 30, so frame 31 still reads 30 and doesn't hand out another id.
  const Step steps[] = {{1, 1, true, false}, {2, 2, false, false}, {29, 29, false, false}, {30, 30, false, true}, {31, 30, false, true}};
  int at = 0;
  uint32_t id = 0;
  for (const Step& step : steps) {
    // The steps count from the same starting point, so just the difference is run: from step 2 to
    // step 29 that is 27 frames.
    while (at < step.frame) {
      Frame();
      ++at;
    }
    SCOPED_TRACE(step.frame);
    EXPECT_EQ(Motion(e).still_frames, step.still);
    EXPECT_EQ(renderer.m_moving[0] != 0, step.moving);
    EXPECT_EQ(Motion(e).still_id != 0, step.hasId);
    if (step.hasId) {
      // Remembered at step 30, where the id first appears, and compared again at step 31 and after
      // the move below.
      if (id == 0) id = Motion(e).still_id;
      EXPECT_EQ(Motion(e).still_id, id) << "kept while still";
    }
  }
  World(e)[3].x += 1.0f;
  Frame();
  EXPECT_EQ(Motion(e).still_frames, 0);
  EXPECT_EQ(Motion(e).still_id, id) << "moving does not clear the id";
  for (int i = 0; i < 30; ++i) Frame();
  EXPECT_NE(Motion(e).still_id, id) << "30 more still frames give a new id";

  // NaN is unequal to itself, so comparing this matrix with its own stored copy fails every frame
  // and the still count can't leave 0.
  World(e)[0][0] = std::numeric_limits<float>::quiet_NaN();
  for (int i = 0; i < 3; ++i) Frame();
  EXPECT_EQ(Motion(e).still_frames, 0) << "a NaN matrix never counts as still";
  EXPECT_TRUE(renderer.m_moving[0]);
}

TEST_F(GatherTest, BoxesAndTheDynamicKinds) {
  const Entity plain = Add({0, 0, -5});
  // The rightmost matrix acts first: the box is turned about y, stretched to twice its width along
  // x, then moved. The half extent along x goes from 0.5 to 1.0 while y stays 0.5.
  World(plain) = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -5)) * glm::scale(glm::mat4(1.0f), glm::vec3(2, 1, 1)) *
                 glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), glm::vec3(0, 1, 0));
  const Entity skinned = Add({1, 0, -5});
  scene.registry.Emplace<Skin>(skinned);
  const Entity morphed = Add({2, 0, -5});
  scene.registry.Emplace<MorphWeights>(morphed);
  const Entity cloth = Add({3, 0, -5});
  scene.registry.Emplace<Deforming>(cloth);
  // A renderer without primitives still yields a draw item, so code that walks the items must cope
  // with one that has nothing to draw.
  const Entity empty = scene.CreateEntity("Empty");
  scene.registry.Emplace<MeshRenderer>(empty);
  scene.registry.EmplaceOrReplace<WorldTransform>(empty);
  for (Entity e : {skinned, morphed, cloth}) {
    MeshLod lod;
    lod.primitives = RendererOf(e).primitives;
    lod.screen_size = 1e9f;  // would always be chosen
    RendererOf(e).lods.push_back(lod);
  }
  Frame();
  // Looks an item up by entity because the item order differs from the order of creation. A
  // missing item throws, which fails the test at once.
  auto item = [&](Entity e) -> const Renderer::Core::DrawItem& {
    for (const auto& it : renderer.m_drawItems)
      if (it.entity == static_cast<uint32_t>(e)) return it;
    throw std::runtime_error("no item");
  };
  EXPECT_TRUE(item(plain).has_box);
  EXPECT_NEAR(item(plain).box_half.x, 1.0f, 1e-5f) << "the rotated unit box, then scaled 2 along x";
  EXPECT_NEAR(item(plain).box_half.y, 0.5f, 1e-5f);
  EXPECT_NEAR(item(plain).box_centre.z, -5.0f, 1e-5f);
  // Of the three dynamic kinds just the skinned one goes without a box, so has_box has to be
  // checked separately from dynamic.
  EXPECT_FALSE(item(skinned).has_box);
  EXPECT_TRUE(item(morphed).has_box);
  EXPECT_TRUE(item(cloth).has_box);
  EXPECT_FALSE(item(empty).has_box) << "no primitives, no box";
  for (Entity e : {skinned, morphed, cloth}) {
    EXPECT_TRUE(item(e).dynamic);
    EXPECT_EQ(item(e).lod, 0) << "dynamic items never change level of detail";
  }
  EXPECT_EQ(renderer.m_dynamicItems.size(), 3u);
  EXPECT_EQ(renderer.m_batches.size(), 1u) << "only the plain box is batched";
  EXPECT_EQ(renderer.m_batches[0].count, 1u);
  EXPECT_EQ(renderer.Stats().lod_reduced, 0u);
}

TEST_F(GatherTest, LevelOfDetailFollowsTheScreenSizeAndTheBias) {
  camera.fov = 90.0f;  // view height 2 d
  const Entity e = Add({0, 0, -100});
  auto far = MakeBoxMesh(glm::vec3(0.5f), 1.0f), farther = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
  RendererOf(e).lods = {{{{far, nullptr}}, 0.9f}, {{{farther, nullptr}}, 0.5f}};
  // radius 0.866 at 100 m: screen size 0.866 x scale / 200
  struct Case {
    float bias;
    bool lods;
    // With bias 0 the size is 0.866 x 200 / 200 = 0.866: below the 0.9 of the first level but not
    // below the 0.5 of the second, so level 1. A bias of 1 scales less and falls under 0.5, so
    // level 2. The last case repeats bias 0 with levels switched off and must stay at 0.
    int lod;
  } cases[] = {{0.0f, true, 1}, {0.001f, true, 1}, {0.01f, true, 1}, {1.0f, true, 2}, {0.0f, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bias);
    renderer.Settings().lod_bias = c.bias;
    renderer.Settings().lods = c.lods;
    Frame();
    ASSERT_EQ(renderer.m_drawItems.size(), 1u);
    EXPECT_EQ(renderer.m_drawItems[0].lod, c.lod) << "a bias below 0.01 scales by 200";
    EXPECT_EQ(renderer.Stats().lod_reduced, c.lod > 0 ? 1u : 0u);
    // Set back by hand so that the next case counts from zero.
    renderer.Stats().lod_reduced = 0;
  }
}

TEST_F(GatherTest, BatchesGroupPairsInItemOrderSortedByMaterial) {
  auto m1 = std::make_shared<Material>(), m2 = std::make_shared<Material>();
  auto glass = std::make_shared<Material>();
  glass->transmission = 0.5f;
  auto other = MakeBoxMesh(glm::vec3(0.25f), 1.0f);
  const Entity twice = Add({0, 0, -5}, cube, m1);
  RendererOf(twice).primitives.push_back({cube, m1});
  Add({1, 0, -5}, other, m2);
  Add({2, 0, -5}, cube, m2);
  Add({3, 0, -5}, other, m1);
  const Entity seeThrough = Add({4, 0, -5}, cube, glass);
  Frame();
  // The four pairs are cube with m1, other with m2, cube with m2 and other with m1. The first pair
  // holds two instances, which makes five in all.
  ASSERT_EQ(renderer.m_batches.size(), 4u);
  size_t instances = 0;
  const Material* last = nullptr;
  std::set<const Material*> seen;
  // m_batchOrder lists batch indices in drawing order and leaves m_batches itself unsorted. The
  // set catches a material that comes back after another one has been in between.
  for (uint32_t b : renderer.m_batchOrder) {
    const Renderer::Core::Batch& batch = renderer.m_batches[b];
    if (batch.material != last) {
      EXPECT_FALSE(seen.count(batch.material)) << "batches of one material are adjacent";
      seen.insert(batch.material);
      last = batch.material;
    }
    // Compares neighbours from the second instance on. Equal values are allowed, since both
    // primitives of one entity refer to the same item.
    for (uint32_t k = batch.first + 1; k < batch.first + batch.count; ++k)
      EXPECT_LE(renderer.m_batchInstances[k - 1], renderer.m_batchInstances[k]) << "instances keep item order";
    instances += batch.count;
  }
  EXPECT_EQ(instances, 5u) << "two primitives of one pair in one entity are two instances; glass is not batched";
  // The slot is either the pair's own or an empty one, and number 0 marks an empty slot. Numbers
  // therefore start at 1, and the batch index is number - 1.
  const uint32_t slot = renderer.FindBatchSlot(cube.get(), m1.get(), false);
  ASSERT_NE(renderer.m_batchTable[slot].number, 0u);
  EXPECT_EQ(renderer.m_batches[renderer.m_batchTable[slot].number - 1].count, 2u);
  // Glass has no batch but keeps its draw item, marked as transparent.
  for (const auto& item : renderer.m_drawItems)
    if (item.entity == static_cast<uint32_t>(seeThrough)) EXPECT_TRUE(item.transparent);
}

TEST_F(GatherTest, TheBatchTableDoublesBeforePassingHalfFullAndKeepsNumbers) {
  std::vector<std::shared_ptr<Mesh>> meshes;
  // A separate mesh for every box gives 300 different pairs, so no two boxes share a batch.
  for (int i = 0; i < 300; ++i) {
    meshes.push_back(MakeBoxMesh(glm::vec3(0.1f), 1.0f));
    Add({static_cast<float>(i), 0, -5}, meshes.back());
  }
  Frame();
  ASSERT_EQ(renderer.m_batches.size(), 300u);
  EXPECT_EQ(renderer.m_batchTable.size(), 1024u) << "256 -> 512 at 128 batches, -> 1024 at 256";
  // Doubling the table changes where a pair is found, so each pair is looked up again; its number
  // must still be its batch index plus one.
  for (size_t b = 0; b < renderer.m_batches.size(); ++b) {
    const uint32_t slot = renderer.FindBatchSlot(renderer.m_batches[b].mesh, nullptr, false);
    EXPECT_EQ(renderer.m_batchTable[slot].number, b + 1);
  }
  // Counts the filled slots: more than 300 would mean that doubling left a pair in the table
  // twice.
  size_t used = 0;
  for (const auto& s : renderer.m_batchTable) used += s.number != 0;
  EXPECT_EQ(used, 300u);
}

TEST(AtomicAddFetch, ReturnsTheNewValue) {
  uint32_t counter = 7;
  // The result includes the amount added: 7 + 5 = 12, not the old 7.
  EXPECT_EQ(AtomicAddFetch(counter, 5), 12u);
  EXPECT_EQ(counter, 12u);
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

// A 20,000-box scene's items, visibility bits and lists over a few frames, as a text that does not
// depend on where this process put its meshes and materials.
std::string LargeSceneDigest() {
  glObjectsEnabled = false;
  Scene scene;
  Renderer::Core renderer;
  Camera camera;
  camera.position = {0, 20, 10};
  camera.pitch = -20.0f;
  auto cube = MakeBoxMesh(glm::vec3(0.4f), 1.0f), small = MakeBoxMesh(glm::vec3(0.2f), 1.0f);
  std::shared_ptr<Material> materials[4];
  for (auto& m : materials) m = std::make_shared<Material>();
  std::vector<Entity> boxes;
  // The remainders mix the cases: every 7th box uses the small mesh, every 5th has a lower level
  // of detail and every 97th is dynamic. Boxes stand 2 apart in rows of 200, so box 401 is at x =
  // 1 x 2 - 200 = -198 and z = -4.
  for (int i = 0; i < 20000; ++i) {
    const Entity e = scene.CreateEntity("Box");
    MeshRenderer mr;
    mr.primitives.push_back({i % 7 == 0 ? small : cube, materials[i % 4]});
    if (i % 5 == 0) mr.lods.push_back({{{small, materials[0]}}, 0.05f});
    scene.registry.Emplace<MeshRenderer>(e, mr);
    if (i % 97 == 0) scene.registry.Emplace<MorphWeights>(e);
    scene.registry.EmplaceOrReplace<WorldTransform>(e).world =
        glm::translate(glm::mat4(1.0f), glm::vec3((i % 200) * 2.0f - 200.0f, 0.4f, -(i / 200) * 2.0f));
    boxes.push_back(e);
  }
  // A wall in front of part of the field occludes what lies behind it.
  const Entity wall = scene.CreateEntity("Wall");
  MeshRenderer wallRenderer;
  wallRenderer.primitives.push_back({cube, materials[1]});
  scene.registry.Emplace<MeshRenderer>(wall, wallRenderer);
  // The scale acts before the move, so the cube's half extent of 0.4 becomes 8 x 4 x 0.4 around
  // (0, 5, -5).
  scene.registry.EmplaceOrReplace<WorldTransform>(wall).world =
      glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(0, 5, -5)), glm::vec3(20, 10, 1));
  std::string out;
  char line[160];
  // The frames cover different paths: the first builds everything, frame 2 hides a box and so
  // forces a rebuild, and in every frame a different box (0, 11, 22, 33) is raised by 1.
  for (int frame = 0; frame < 4; ++frame) {
    if (frame == 2) scene.registry.Get<MeshRenderer>(boxes[123]).visible = false;
    scene.registry.Get<WorldTransform>(boxes[frame * 11]).world[3].y += 1.0f;
    ++renderer.m_frameCounter;
    renderer.Gather(scene, camera);
    Renderer::Core::Cascades cascades;
    renderer.SetupCascades(cascades, glm::normalize(glm::vec3(0.3f, -1.0f, 0.2f)), camera, 4.0f / 3.0f);
    // Six planes for each of the four cascades in one array; cascade 2 takes places 12 to 17.
    std::array<glm::vec4, 24> planes{};
    for (int c = 0; c < 4; ++c) {
      const auto p = FrustumPlanes(cascades.view_projection[c]);
      std::copy(p.begin(), p.end(), planes.begin() + c * 6);
    }
    const glm::mat4 viewProjection = camera.Projection(4.0f / 3.0f) * camera.View();
    // The order matters: Gather makes the items, and the lists further down are read after both
    // culling steps have run.
    renderer.CullFrustum(FrustumPlanes(viewProjection), true, planes);
    renderer.CullOcclusion(viewProjection, camera);
    std::snprintf(line, sizeof line, "frame %d: %zu items, unchanged %d, culled %u, occluded %u, occluders %u, lod %u\n",
                  frame, renderer.m_drawItems.size(), renderer.m_itemsUnchanged, renderer.Stats().culled,
                  renderer.Stats().occluded, renderer.Stats().occluders, renderer.Stats().lod_reduced);
    out += line;
    for (size_t d = 0; d < renderer.m_drawItems.size(); ++d) {
      const auto& item = renderer.m_drawItems[d];
      const Renderer::Core::MotionRecord& motion = renderer.m_motionTable[item.entity & 0xFFFFF];
      // The last number tells whether the previous matrix has a height above 0.9. Boxes rest at
      // 0.4 and a raised one is at 1.4, so it shows when a move reaches the motion history.
      std::snprintf(line, sizeof line, "%u %x %d %d %d %.4f %.4f %.4f %d %d %d\n", item.entity, item.visibility,
                    item.has_box, item.lod, item.dynamic, item.box_centre.x, item.box_centre.y, item.box_centre.z,
                    motion.still_frames, renderer.m_moving[d], renderer.m_previousModelMatrices[d][3][1] > 0.9f);
      out += line;
    }
    // A list is a set of index ranges into arrays shared by all five, so what the last frame left
    // there is dropped before new lists are made.
    renderer.ClearDrawLists();
    const Renderer::Core::DrawList lists[5] = {renderer.CameraList(), renderer.CascadeList(0), renderer.CascadeList(1),
                                         renderer.CascadeList(2), renderer.CascadeList(3)};
    for (const Renderer::Core::DrawList& list : lists) {
      std::vector<std::vector<uint32_t>> batches;
      for (uint64_t i = list.first_visible; i < list.end_visible; ++i) {
        const auto& vb = renderer.m_visibleBatches[i];
        batches.emplace_back(renderer.m_instanceSlots.begin() + vb.first, renderer.m_instanceSlots.begin() + vb.first + vb.count);
      }
      // The order of batches can depend on addresses, which differ between processes, so whole
      // batches are sorted. The instances inside a batch are not, so their order is part of the
      // comparison.
      std::sort(batches.begin(), batches.end());
      for (const auto& batch : batches) {
        out += "batch";
        for (uint32_t d : batch) out += " " + std::to_string(d);
        out += "\n";
      }
      out += "dynamic";
      for (uint64_t k = list.first_dynamic; k < list.end_dynamic; ++k) out += " " + std::to_string(renderer.m_dynamicSlots[k]);
      out += "\n";
    }
  }
  return out;
}

TEST(GatherLarge, WritesItsDigestForTheComparison) {
  // Does its work only when the variable names an output file, as in the child process started
  // below; an ordinary run skips it.
  const char* path = std::getenv("QS_GATHER_DIGEST_OUT");
  if (path == nullptr) GTEST_SKIP() << "run by PoolAndOneThreadAgree";
  std::ofstream(path) << LargeSceneDigest();
}

TEST(GatherLarge, PoolAndOneThreadAgree) {
  const char* jobs = std::getenv("QS_JOBS");
  if (jobs != nullptr && std::string(jobs) == "0") GTEST_SKIP() << "this process has no pool to compare";
  const std::string here = LargeSceneDigest();
  EXPECT_NE(here.find("occluded"), std::string::npos);
  const std::string digest = ::testing::TempDir() + "gather_digest_" + std::to_string(getpid()) + ".txt";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The variables are set for the child alone, and the quotes keep paths with spaces whole. The
  // filter picks just the writing test, so the child doesn't start a child of its own.
  const std::string command = "QS_JOBS=0 QS_GATHER_DIGEST_OUT='" + digest + "' '" + self +
                              "' --gtest_filter=GatherLarge.WritesItsDigestForTheComparison > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(digest);
  const std::string inline_((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(digest);
  // A skipped test also exits with 0, so the exit code alone doesn't prove that the digest was
  // written.
  ASSERT_FALSE(inline_.empty());
  // Compared as a bool because EXPECT_EQ would print both texts, with about 20,000 item lines for
  // each frame.
  EXPECT_TRUE(here == inline_) << "the pool and QS_JOBS=0 gather, cull and list differently";
}

}  // namespace
}  // namespace qs

// Transforms, their matrices and decomposition, and the world-transform update with its caches.
#include "scene/Scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "app/core/JobPool.h"

namespace {

using qs::Entity;
using qs::Scene;
using qs::Transform;
using qs::WorldTransform;

// Checks the transform maths first and then the cached world transforms that the scene derives
// from it. The update tests build a hierarchy, run UpdateWorldTransforms, edit locals or parent
// links in the registry, update again and read the WorldTransform records. In those records
// visited_frame says when the update last reached an entity and changed_frame when it last
// recomputed it; both are compared with the scene's transform_frame, which goes up by one with
// each update. Most positions lie along x with no rotation, so an expected world position is the
// plain sum of the locals above it.
Transform At(float x, float y = 0.0f, float z = 0.0f) {
  Transform t;
  t.position = {x, y, z};
  return t;
}

// The transform is local to the parent. The link is added after the entity is made, so the world
// matrix is right only after the next update.
Entity Child(Scene& scene, Entity parent, const Transform& t) {
  const Entity e = scene.CreateEntity("Child", t);
  scene.registry.Emplace<qs::Parent>(e, parent);
  return e;
}

// Refers straight into the registry's storage, so read it afresh after an update or after adding
// entities. The component must already exist.
const WorldTransform& W(Scene& scene, Entity e) { return scene.registry.Get<WorldTransform>(e); }

// The serial pool: every job inline, as with QS_JOBS="0".
qs::JobPool& SerialPool() {
  // Built on first use and then shared by the tests of this file.
  static qs::JobPool pool(1, false);
  return pool;
}

TEST(Transform, MatrixIsTranslateRotateScaleAndDecomposesBack) {
  Transform t;
  t.position = {1.5f, -2.0f, 3.0f};
  t.rotation = glm::normalize(glm::quat(0.8f, 0.2f, -0.4f, 0.3f));
  t.scale = {2.0f, 0.5f, 3.0f};
  const glm::mat4 m = t.Matrix();
  const glm::vec4 p = m * glm::vec4(1, 1, 1, 1);
  // The scale is applied first, then the rotation, then the translation. The uneven scale makes a
  // swapped order give a different point.
  const glm::vec3 expected = t.position + t.rotation * (t.scale * glm::vec3(1, 1, 1));
  EXPECT_NEAR(p.x, expected.x, 1e-5f);
  EXPECT_NEAR(p.y, expected.y, 1e-5f);
  EXPECT_NEAR(p.z, expected.z, 1e-5f);

  const Transform back = Transform::FromMatrix(m);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(back.position[i], t.position[i], 1e-5f);
    EXPECT_NEAR(back.scale[i], t.scale[i], 1e-5f);
  }
  // A quaternion and its negative are the same rotation, so the sign of the dot product is
  // dropped; 1 means the same orientation.
  const float sameOrientation = std::abs(glm::dot(back.rotation, t.rotation));
  EXPECT_NEAR(sameOrientation, 1.0f, 1e-5f);
  EXPECT_NEAR(glm::length(back.rotation), 1.0f, 1e-6f);

  const glm::quat r = qs::RotationOf(m);
  EXPECT_NEAR(std::abs(glm::dot(r, t.rotation)), 1.0f, 1e-5f);
  const glm::vec3 s = qs::ScaleOf(m);
  EXPECT_NEAR(s.x, 2.0f, 1e-5f);
  EXPECT_NEAR(s.y, 0.5f, 1e-5f);
  EXPECT_NEAR(s.z, 3.0f, 1e-5f);
}

TEST(Transform, MatrixUsesTheQuaternionAsStored) {
  Transform t;
  t.rotation = glm::quat(2.0f, 0.0f, 0.0f, 0.0f);  // not unit: 1 - 2(y^2 + z^2) stays 1 on x
  const glm::mat4 m = t.Matrix();
  // The other common form, w^2 + x^2 - y^2 - z^2, would give 4 for this quaternion, so the test
  // pins which formula Matrix uses.
  EXPECT_FLOAT_EQ(m[0][0], 1.0f);
  EXPECT_FLOAT_EQ(m[1][1], 1.0f);
  EXPECT_EQ(Transform{}.Matrix(), glm::mat4(1.0f));
}

TEST(Transform, FromMatrixOfUndecomposableMatricesIsTheIdentity) {
  // The position is not zero, so a result that kept the translation would differ from the identity
  // expected below.
  glm::mat4 zeroCorner = At(1, 2, 3).Matrix();
  zeroCorner[3][3] = 0.0f;
  glm::mat4 singular = At(1, 2, 3).Matrix();
  // A zero y axis leaves a matrix without an inverse, from which no rotation can be read.
  singular[1] = glm::vec4(0.0f);
  EXPECT_EQ(Transform::FromMatrix(zeroCorner), Transform{});
  EXPECT_EQ(Transform::FromMatrix(singular), Transform{});
  EXPECT_EQ(Transform::FromMatrix(glm::mat4(0.0f)), Transform{});
}

// Tiny, huge, uneven and mirrored scales, turned or not, come back as they went in: a model in
// millimetres or a quantized mesh's 1/8000 scale is no "can't be split".
TEST(Transform, SplitKeepsEveryScaleAFloatHolds) {
  const glm::quat turned = glm::normalize(glm::quat(0.8f, 0.2f, -0.4f, 0.3f));
  const struct {
    glm::vec3 scale;
    glm::quat rotation;
  } cases[] = {{glm::vec3(0.001f), glm::quat(1, 0, 0, 0)},      {glm::vec3(1.0f / 8000.0f), turned},
               {glm::vec3(1e-20f), turned},                     {{0.004f, 2.0f, 1e-6f}, turned},
               {glm::vec3(1e30f), glm::quat(1, 0, 0, 0)},       {{-0.001f, -0.001f, -0.001f}, turned},
               {{2.0f, 0.5f, 3.0f}, turned}};
  // The extreme cases defeat a float determinant: 1e-20 cubed is 1e-60, below the smallest float,
  // and 1e30 cubed is 1e90, above the largest.
  for (const auto& c : cases) {
    Transform t;
    t.position = {1.5f, -2.0f, 3.0f};
    t.rotation = c.rotation;
    t.scale = c.scale;
    const std::optional<Transform> back = Transform::Split(t.Matrix());
    ASSERT_TRUE(back.has_value()) << c.scale.x << " " << c.scale.y << " " << c.scale.z;
    // A mirror may come back as its opposite turned half round: the matrix is what must agree.
    const glm::mat4 m = t.Matrix(), again = back->Matrix();
    // The tolerance is relative for entries above 1 and a fixed 1e-5 below that, so rounding in
    // large scales doesn't fail the test. Row 3 is left out, being constant for these matrices.
    for (int col = 0; col < 4; ++col)
      for (int row = 0; row < 3; ++row)
        EXPECT_NEAR(again[col][row], m[col][row], 1e-5f * std::max(1.0f, std::abs(m[col][row])))
            << "scale " << c.scale.x << ", column " << col << " row " << row;
    // Needed beside the matrix check: with a scale of 1e-20 the entries are far below 1e-5, and
    // even a zero scale would pass there. Here the tolerance is 1e-25. Signs are ignored because a
    // mirror may move to other axes.
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(std::abs(back->scale[i]), std::abs(c.scale[i]), 1e-5f * std::abs(c.scale[i]));
  }
}

TEST(Transform, SplitRefusesOnlyWhatHasNoScaleOrIsProjective) {
  glm::mat4 flat = At(1, 2, 3).Matrix();
  flat[2] = glm::vec4(0.0f);
  glm::mat4 parallel = At(1, 2, 3).Matrix();
  // Both axes have a length, but they point the same way, so looking at the lengths alone would
  // not find this case.
  parallel[1] = parallel[0];
  glm::mat4 projective = At(1, 2, 3).Matrix();
  // Column 0, row 3: w becomes 1 + 0.5x, which position, rotation and scale can't express.
  projective[0][3] = 0.5f;
  glm::mat4 overflow(1.0f);
  overflow[0] = glm::vec4(3e38f, 3e38f, 0, 0);  // a length of 4.2e38: past a float
  for (const glm::mat4& m : {flat, parallel, projective, overflow, glm::mat4(0.0f)})
    EXPECT_FALSE(Transform::Split(m).has_value());
}

TEST(Transform, EqualityIsExactFloatEquality) {
  Transform a = At(0.0f);
  Transform b = At(-0.0f);
  EXPECT_EQ(a, b) << "-0 equals +0";
  // The next float above 1, so a comparison with even a small tolerance would call the two equal.
  b.scale.y = std::nextafter(1.0f, 2.0f);
  EXPECT_NE(a, b);
  Transform n = At(std::numeric_limits<float>::quiet_NaN());
  EXPECT_NE(n, n) << "NaN never equals";
}

TEST(WorldTransforms, ASecondUpdateWithoutChangesRecomputesNothing) {
  Scene scene;
  const Entity root = scene.CreateEntity("Root", At(1));
  const Entity child = Child(scene, root, At(2));
  const Entity grandchild = Child(scene, child, At(3));
  scene.UpdateWorldTransforms(SerialPool());
  const uint32_t first = scene.transform_frame;
  // 1 + 2 + 3 along the chain.
  EXPECT_EQ(W(scene, grandchild).world[3].x, 6.0f);
  for (Entity e : {root, child, grandchild}) EXPECT_EQ(W(scene, e).changed_frame, first);

  scene.UpdateWorldTransforms(SerialPool());
  for (Entity e : {root, child, grandchild}) {
    // The walk still reaches the three entities, so visited_frame moves on while changed_frame
    // stays at the first update.
    EXPECT_EQ(W(scene, e).changed_frame, first);
    EXPECT_EQ(W(scene, e).visited_frame, first + 1);
  }
}

TEST(WorldTransforms, SignedZeroIsNoChangeButNaNAlwaysIs) {
  Scene scene;
  const Entity zero = scene.CreateEntity("Zero", At(0.0f));
  const Entity nan = scene.CreateEntity("NaN", At(0.0f));
  const Entity nanChild = Child(scene, zero, At(0.0f));
  scene.UpdateWorldTransforms(SerialPool());
  const uint32_t first = scene.transform_frame;

  scene.registry.Get<Transform>(zero).position.x = -0.0f;
  scene.registry.Get<Transform>(nan).position.y = std::numeric_limits<float>::quiet_NaN();
  scene.registry.Get<Transform>(nanChild).scale.z = std::numeric_limits<float>::quiet_NaN();
  // The edits are made once and then left alone. A NaN differs even from its own cached copy, so
  // its entities recompute in each of the three updates, while -0 equals the cached +0 and never
  // triggers one.
  for (int i = 0; i < 3; ++i) {
    scene.UpdateWorldTransforms(SerialPool());
    EXPECT_EQ(W(scene, zero).changed_frame, first);
    EXPECT_EQ(W(scene, nan).changed_frame, scene.transform_frame);
    EXPECT_EQ(W(scene, nanChild).changed_frame, scene.transform_frame);
  }
}

// Every one of the ten floats counts, for a root and for a child, once the update runs from its
// remembered shape as well as on the first walk: the smallest step, a NaN, and a zero's sign.
TEST(WorldTransforms, EachOfTheTenFloatsIsComparedOnRootsAndChildren) {
  // One accessor for each float, so a field left out of the comparison shows up by its index in
  // the failure message.
  float* (*const fields[10])(Transform&) = {
      [](Transform& t) { return &t.position.x; }, [](Transform& t) { return &t.position.y; },
      [](Transform& t) { return &t.position.z; }, [](Transform& t) { return &t.rotation.x; },
      [](Transform& t) { return &t.rotation.y; }, [](Transform& t) { return &t.rotation.z; },
      [](Transform& t) { return &t.rotation.w; }, [](Transform& t) { return &t.scale.x; },
      [](Transform& t) { return &t.scale.y; },    [](Transform& t) { return &t.scale.z; }};
  // The step towards 10 moves both 0 and 1 up by one representable value. The sign case flips a
  // zero and returns other values as they are, so it must not count as a change for any field.
  struct Case {
    const char* name;
    float (*edit)(float);
    bool changes;
  } const cases[] = {
      {"next float", [](float v) { return std::nextafter(v, 10.0f); }, true},
      {"NaN", [](float) { return std::numeric_limits<float>::quiet_NaN(); }, true},
      {"zero's sign", [](float v) { return v == 0.0f ? -v : v; }, false},
  };
  for (const Case& c : cases) {
    for (int f = 0; f < 10; ++f) {
      for (int warm = 0; warm < 3; ++warm) {  // 0: the first walk; later: the remembered shape
        Scene scene;
        Transform start;  // identity rotation: four zeros, ones elsewhere
        start.position = {0.0f, 0.0f, 0.0f};
        const Entity root = scene.CreateEntity("Root", start);
        const Entity child = Child(scene, root, start);
        const Entity other = scene.CreateEntity("Other", start);
        // Runs warm + 1 updates, so the edit lands in the second, third or fourth one.
        for (int i = 0; i <= warm; ++i) scene.UpdateWorldTransforms(SerialPool());
        // A separate root that is never edited; it shows that a change elsewhere doesn't spread to
        // it.
        const uint32_t untouched = W(scene, other).changed_frame;
        for (const Entity e : {root, child}) {
          // Read inside the loop because the root's edit has already recomputed the child by the
          // time the child's turn comes.
          const uint32_t before = W(scene, e).changed_frame;
          Transform& t = scene.registry.Get<Transform>(e);
          *fields[f](t) = c.edit(*fields[f](t));
          scene.UpdateWorldTransforms(SerialPool());
          const uint32_t expected = c.changes ? scene.transform_frame : before;
          EXPECT_EQ(W(scene, e).changed_frame, expected) << c.name << ", float " << f << ", warm " << warm;
          EXPECT_EQ(W(scene, other).changed_frame, untouched) << c.name << ", float " << f;
          // A root left at NaN would recompute in each later update and take the child along, so
          // the child's own edit would prove nothing.
          if (c.changes) {
            *fields[f](t) = 1.0f;  // a plain value again, so the next entity's change stands alone
            scene.UpdateWorldTransforms(SerialPool());
          }
        }
      }
    }
  }
}

TEST(WorldTransforms, MovingAParentRecomputesEveryDescendantWhateverTheOrder) {
  Scene scene;
  // children made before their parents, so the view meets them in every order
  const Entity leaf = scene.CreateEntity("Leaf", At(1));
  const Entity mid = scene.CreateEntity("Mid", At(10));
  const Entity top = scene.CreateEntity("Top", At(100));
  const Entity other = scene.CreateEntity("Other", At(7));
  scene.registry.Emplace<qs::Parent>(mid, top);
  scene.registry.Emplace<qs::Parent>(leaf, mid);
  scene.UpdateWorldTransforms(SerialPool());
  // 100 + 10 + 1, right only if both ancestors are computed before the leaf.
  EXPECT_EQ(W(scene, leaf).world[3].x, 111.0f);
  const uint32_t first = scene.transform_frame;

  scene.registry.Get<Transform>(top).position.x = 200.0f;
  scene.UpdateWorldTransforms(SerialPool());
  EXPECT_EQ(W(scene, mid).world[3].x, 210.0f);
  EXPECT_EQ(W(scene, leaf).world[3].x, 211.0f);
  EXPECT_EQ(W(scene, leaf).changed_frame, scene.transform_frame);
  EXPECT_EQ(W(scene, other).changed_frame, first);

  scene.registry.Get<Transform>(mid).position.x = 20.0f;  // only the middle moves
  scene.UpdateWorldTransforms(SerialPool());
  EXPECT_EQ(W(scene, leaf).world[3].x, 221.0f);
  // Top moved in the second update and not in the third, so moving the middle must not recompute
  // what is above it.
  EXPECT_EQ(W(scene, top).changed_frame, first + 1);
}

TEST(WorldTransforms, GainingOrLosingAParentRecomputesEvenWithTheSameLocal) {
  Scene scene;
  const Entity a = scene.CreateEntity("A", At(5));
  const Entity b = scene.CreateEntity("B", At(1));
  const Entity c = Child(scene, a, At(2));
  scene.UpdateWorldTransforms(SerialPool());

  // One link is added and another removed between two updates, so the number of Parent components
  // stays at one. Comparing counts would miss the change; the links themselves have to be compared
  // with cached_parent.
  scene.registry.Emplace<qs::Parent>(b, a);
  scene.registry.Remove<qs::Parent>(c);
  scene.UpdateWorldTransforms(SerialPool());
  EXPECT_EQ(W(scene, b).changed_frame, scene.transform_frame);
  EXPECT_EQ(W(scene, b).cached_parent, a);
  EXPECT_EQ(W(scene, b).world[3].x, 6.0f);
  EXPECT_EQ(W(scene, c).changed_frame, scene.transform_frame);
  EXPECT_EQ(W(scene, c).cached_parent, qs::NullEntity);
  EXPECT_EQ(W(scene, c).world[3].x, 2.0f);
}

TEST(WorldTransforms, AnEntityWithoutAWorldTransformGetsOneAtTheNextUpdate) {
  Scene scene;
  const Entity parent = scene.CreateEntity("Parent", At(3));
  // Made through the registry and not through CreateEntity, so it starts with no components.
  const Entity bare = scene.registry.Create();
  scene.registry.Emplace<Transform>(bare, At(4));
  const Entity bareChild = scene.registry.Create();
  scene.registry.Emplace<Transform>(bareChild, At(1));
  scene.registry.Emplace<qs::Parent>(bareChild, parent);
  scene.UpdateWorldTransforms(SerialPool());
  // Must hold before W reads the component below.
  ASSERT_TRUE(scene.registry.AllOf<WorldTransform>(bare));
  EXPECT_EQ(W(scene, bare).world, At(4).Matrix());
  EXPECT_EQ(W(scene, bareChild).world[3].x, 4.0f);
  EXPECT_EQ(W(scene, bare).changed_frame, scene.transform_frame);
}

TEST(WorldTransforms, ADeadParentOrOneWithoutTransformCountsAsNone) {
  Scene scene;
  const Entity parent = scene.CreateEntity("Parent", At(10));
  const Entity child = Child(scene, parent, At(1));
  // Alive but without a Transform, so the orphan's link to it is valid and still adds nothing: its
  // world stays at its own 2.
  const Entity placeless = scene.registry.Create();
  const Entity orphan = Child(scene, placeless, At(2));
  scene.UpdateWorldTransforms(SerialPool());
  EXPECT_EQ(W(scene, child).world[3].x, 11.0f);
  EXPECT_EQ(W(scene, orphan).world[3].x, 2.0f);

  // The child keeps its Parent component, which now names a dead entity. Its world falls from 11
  // to its own 1 and the cached parent becomes null.
  scene.registry.Destroy(parent);
  scene.UpdateWorldTransforms(SerialPool());
  EXPECT_EQ(W(scene, child).world[3].x, 1.0f);
  EXPECT_EQ(W(scene, child).cached_parent, qs::NullEntity);
}

TEST(WorldTransforms, ChainsAreCut64LinksAboveTheEntityTheWalkStartedFrom) {
  Scene scene;
  std::vector<Entity> chain{scene.CreateEntity("Link 0", At(1))};
  for (int i = 1; i <= 70; ++i) chain.push_back(Child(scene, chain.back(), At(1)));
  // the newest entity (the deepest) is met first, so the walk starts 70 links down
  scene.UpdateWorldTransforms(SerialPool());
  // Link 6. It starts again from its own local, so link 70, 64 links further down, ends at 1 + 64
  // = 65, while link 5 still sums the six links from 0 to 5.
  const Entity cut = chain[70 - 64];
  EXPECT_EQ(W(scene, cut).world[3].x, 1.0f) << "64 links above the deepest: treated as parentless";
  EXPECT_EQ(W(scene, cut).cached_parent, qs::NullEntity);
  EXPECT_EQ(W(scene, chain[70]).world[3].x, 65.0f);
  EXPECT_EQ(W(scene, chain[5]).world[3].x, 6.0f) << "above the cut, the chain is whole";
}

TEST(WorldTransforms, AParentCycleEnds) {
  Scene scene;
  const Entity a = scene.CreateEntity("A", At(1));
  const Entity b = Child(scene, a, At(1));
  scene.registry.Emplace<qs::Parent>(a, b);
  scene.UpdateWorldTransforms(SerialPool());
  // Only the visit is checked: a cycle has no true root, so there is no world position to expect.
  EXPECT_EQ(W(scene, a).visited_frame, scene.transform_frame);
  EXPECT_EQ(W(scene, b).visited_frame, scene.transform_frame);
}

// Forests of random hierarchies with enough roots to be split over several workers.
void BuildForest(Scene& scene, uint32_t seed) {
  // The seed alone decides the forest, so two scenes built with the same one get the same entities
  // in the same order.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  auto randomTransform = [&] {
    Transform t;
    t.position = {u(rng) * 10, u(rng) * 10, u(rng) * 10};
    t.rotation = glm::normalize(glm::quat(u(rng), u(rng), u(rng), u(rng)));
    t.scale = glm::vec3(1.0f + 0.2f * u(rng));
    return t;
  };
  std::vector<Entity> all;
  // 3000 roots with four descendants each make 15000 entities.
  for (int root = 0; root < 3000; ++root) {
    all.push_back(scene.CreateEntity("Root", randomTransform()));
    const size_t first = all.size() - 1;
    for (int k = 0; k < 4; ++k) {
      // Picks among the entities made since this root, so trees never mix. The first child has
      // only the root to choose from (a remainder by 1 is 0), and a tree is at most four links
      // deep.
      const size_t parent = first + rng() % (all.size() - first);
      all.push_back(Child(scene, all[parent], randomTransform()));
    }
  }
}

// Moves about one entity in five. Two scenes stay alike only if both views run in the same order
// and get the same seed.
void Jiggle(Scene& scene, uint32_t seed) {
  std::mt19937 rng(seed);
  scene.registry.View<Transform>().Each([&](Transform& t) {
    if (rng() % 5 == 0) t.position.x += 0.5f;
  });
}

// Compares the two storages slot by slot, so both scenes must have added their records in the same
// order.
void ExpectSameWorlds(Scene& a, Scene& b) {
  auto& wa = *a.registry.FindStorage<WorldTransform>();
  auto& wb = *b.registry.FindStorage<WorldTransform>();
  ASSERT_EQ(wa.Size(), wb.Size());
  for (size_t i = 0; i < wa.Size(); ++i) {
    const WorldTransform& x = wa.Raw()[i];
    const WorldTransform& y = wb.Raw()[i];
    // Compares bytes and not values: a differing zero sign fails here, although the update itself
    // treats it as no change.
    ASSERT_EQ(std::memcmp(&x.world, &y.world, sizeof(glm::mat4)), 0) << "entity " << i;
    ASSERT_EQ(x.changed_frame, y.changed_frame);
    ASSERT_EQ(x.visited_frame, y.visited_frame);
    ASSERT_EQ(x.cached_parent, y.cached_parent);
  }
}

TEST(WorldTransforms, TheParallelUpdateGivesExactlyTheSerialResult) {
  qs::JobPool pool(7, true);
  Scene serial, parallel;
  BuildForest(serial, 42);
  BuildForest(parallel, 42);
  // The first round computes the whole forest. Later rounds follow a jiggle, so moved and unmoved
  // trees are compared side by side.
  for (int round = 0; round < 4; ++round) {
    serial.UpdateWorldTransforms(SerialPool());
    parallel.UpdateWorldTransforms(pool);
    ExpectSameWorlds(serial, parallel);
    Jiggle(serial, 100 + round);
    Jiggle(parallel, 100 + round);
  }
}

}  // namespace

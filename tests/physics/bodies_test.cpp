// The layer table, the rules that resolve a body's kind and shape from its components, the shapes
// themselves (mirroring, primitives, fall-backs), the capacity, and bodies that come and go.
#include <gtest/gtest.h>

#include "nav/NavComponents.h"
#include "physics/Buoyancy.h"
#include "physics/PhysicsLayers.h"
#include "physics_fixture.h"
#include "render/GlObjects.h"
#include "render/Mesh.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

TEST(PhysicsLayersTest, LayerTableAndFilters) {
  struct Case {
    ObjectLayer a, b;
    bool collide;
  };
  // Layer 1 meets 0 and itself, layer 0 doesn't meet itself, and layer 2 meets nothing. Mixed
  // pairs such as 0 with 1 and 1 with 2 stand in both orders, because the answer must not depend
  // on which body comes first.
  const Case cases[] = {{0, 0, false}, {0, 1, true}, {1, 0, true}, {1, 1, true},
                        {2, 0, false}, {2, 1, false}, {1, 2, false}, {2, 2, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(ObjectLayersCollide(c.a, c.b), c.collide) << c.a << " vs " << c.b;
    // The broad phase's group and mask agree with the filter both ways.
    const bool masked = (CollisionGroupOf(c.a) & CollisionMaskOf(c.b)) && (CollisionGroupOf(c.b) & CollisionMaskOf(c.a));
    EXPECT_EQ(masked, c.collide) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(BroadPhaseLayerOf(0), 0u);
  EXPECT_EQ(BroadPhaseLayerOf(1), 1u);
  // Layer 2 shares the moving broad-phase layer with layer 1, so it is the filter, not the layer
  // it is sorted into, that keeps it from colliding; the last check below shows this.
  EXPECT_EQ(BroadPhaseLayerOf(2), 1u);
  EXPECT_STREQ(BroadPhaseLayerName(0), "Static");
  EXPECT_STREQ(BroadPhaseLayerName(1), "Moving");
  EXPECT_FALSE(ObjectMeetsBroadPhase(0, 0));
  EXPECT_TRUE(ObjectMeetsBroadPhase(0, 1));
  EXPECT_FALSE(ObjectMeetsBroadPhase(2, 1));
}

TEST(PhysicsLayersTest, StaticPairsNeverTouchAndBoneBodiesTouchNothing) {
  PhysicsLevel level;
  // The two static bodies overlap on purpose: their centres are only half a metre apart. If the
  // filter let static pairs through, they would produce a contact at once.
  level.Add("A", glm::vec3(0.0f), BodyKind::Static, ColliderShape::Box, CubeGeometry(1.0f));
  level.Add("B", glm::vec3(0.5f, 0.0f, 0.0f), BodyKind::Static, ColliderShape::Mesh, CubeGeometry(1.0f));
  const Entity bone = level.Add("Bone", glm::vec3(5.0f, 1.0f, 0.0f), BodyKind::Kinematic, ColliderShape::Box,
                                BoxGeometry(glm::vec3(-2, -0.1f, -2), glm::vec3(2, 0.1f, 2)));
  // Set before the build, because that is when the body gets its layer.
  level.scene.registry.Get<PhysicsBody>(bone).on_bone = true;
  const Entity crate = level.AddCrate("Crate", glm::vec3(5.0f, 3.0f, 0.0f));
  level.world.Build(level.scene);
  // Sixty frames are one second, in which a free fall covers about 4.9 m. The crate starts at 3 m,
  // so without contact it ends near -1.9 m, well below the bone's slab at 1 m.
  level.Frames(60);
  // Bullet keeps a manifold for each pair that gets past its filters and nears contact, so zero
  // covers both the static pair and the crate with the bone.
  EXPECT_EQ(level.world.System()->getDispatcher()->getNumManifolds(), 0);
  EXPECT_LT(level.Position(crate).y, 0.0f) << "the crate fell through the bone's body";
}

TEST(PhysicsBodiesTest, KindsResolveFromAncestryScriptsAndAgents) {
  PhysicsLevel level;
  Registry& reg = level.scene.registry;
  const ColliderGeometry cube = CubeGeometry(0.5f);
  // An animated root with a static box right below it and one 64 levels down.
  const Entity root = level.scene.CreateEntity("Root");
  AnimationClip clip;
  AnimationChannel channel;
  // Being the target of a clip's channel is what makes the root animated; it needs no component
  // for that.
  channel.target = root;
  clip.channels.push_back(channel);
  level.scene.clips.push_back(clip);
  Entity parent = root;
  Entity near = NullEntity, deep = NullEntity;
  for (int depth = 1; depth <= 64; ++depth) {
    // Only the two ends of the chain get a body. The links between them carry a collider but the
    // kind None, so they only pass on the parent relation.
    const Entity e = level.Add("Level" + std::to_string(depth), glm::vec3(0.0f), depth == 1 || depth == 64 ? BodyKind::Static : BodyKind::None,
                               ColliderShape::Box, cube);
    reg.Emplace<Parent>(e, Parent{parent});
    if (depth == 1) near = e;
    if (depth == 64) deep = e;
    parent = e;
  }
  // A static mesh whose great-grandparent has a script.
  const Entity scripted = level.scene.CreateEntity("Scripted");
  // A script may move its entity at any time, so static bodies below it have to be able to follow.
  reg.Emplace<Script>(scripted);
  Entity chain = scripted;
  for (int i = 0; i < 2; ++i) {
    const Entity e = level.scene.CreateEntity("Link");
    reg.Emplace<Parent>(e, Parent{chain});
    chain = e;
  }
  const Entity underScript = level.Add("UnderScript", glm::vec3(0.0f), BodyKind::Static, ColliderShape::Mesh, cube);
  reg.Emplace<Parent>(underScript, Parent{chain});
  // A dynamic child keeps its world placement and loses its parent; a dynamic agent stays put.
  Transform holderPose;
  holderPose.position = glm::vec3(10.0f, 0.0f, 0.0f);
  const Entity holder = level.scene.CreateEntity("Holder", holderPose);
  // Its local x of 1 under a holder at x = 10 gives 11 in the world, which is what its own
  // transform must hold once the parent is gone.
  const Entity child = level.AddCrate("Child", glm::vec3(1.0f, 2.0f, 0.0f));
  reg.Emplace<Parent>(child, Parent{holder});
  const Entity agent = level.AddCrate("Agent", glm::vec3(1.0f, 2.0f, 0.0f));
  reg.Emplace<Parent>(agent, Parent{holder});
  // The component goes on before the build, since it alone makes this crate resolve differently
  // from the child above, which has the same pose and parent.
  reg.Emplace<NavAgent>(agent);
  // A mass of zero is given on purpose: Bullet takes zero mass to mean a body that can't move.
  const Entity dynamicMesh = level.Add("DynamicMesh", glm::vec3(0, 20, 0), BodyKind::Dynamic, ColliderShape::Mesh, cube, 0.0f);
  const Entity triggerMesh = level.Add("TriggerMesh", glm::vec3(0, 20, 5), BodyKind::Trigger, ColliderShape::Mesh, cube);

  // Kinds, shapes and parents are all resolved in here; the components above are only requests.
  level.world.Build(level.scene);
  EXPECT_EQ(level.KindOf(near), static_cast<uint32_t>(BodyKind::Kinematic));
  // The search for a moving ancestor ends before it has climbed 64 levels, so this body stays
  // static although the root is animated. The depth limit also bounds the work on long chains.
  EXPECT_EQ(level.KindOf(deep), static_cast<uint32_t>(BodyKind::Static));
  EXPECT_EQ(level.KindOf(underScript), static_cast<uint32_t>(BodyKind::Kinematic));
  EXPECT_EQ(level.KindOf(agent), static_cast<uint32_t>(BodyKind::Kinematic));
  EXPECT_TRUE(reg.AllOf<Parent>(agent));
  EXPECT_FALSE(reg.AllOf<Parent>(child));
  EXPECT_NEAR(reg.Get<Transform>(child).position.x, 11.0f, 1e-5f);
  // Triangle meshes are kept for bodies that are neither dynamic nor triggers; these two get the
  // hull of the same points instead.
  EXPECT_EQ(level.ShapeOf(dynamicMesh).kind, ColliderShape::Convex);
  EXPECT_EQ(level.ShapeOf(triggerMesh).kind, ColliderShape::Convex);
  // The zero mass was raised to 0.01 kg, which keeps the body dynamic.
  EXPECT_NEAR(1.0f / level.Body(dynamicMesh)->getInvMass(), 0.01f, 1e-6f);
  // The build writes the body's index back into the component, and it has to match the world's own
  // table.
  EXPECT_EQ(static_cast<uint32_t>(reg.Get<PhysicsBody>(child).body_id), level.world.Internals().bodies.at(child).body);
}

TEST(PhysicsBodiesTest, ShapesFromGeometrySpritesAndPrimitives) {
  const ColliderGeometry slab = BoxGeometry(glm::vec3(-1.0f, -0.5f, -0.5f), glm::vec3(1.0f, 0.5f, 0.5f));
  ShapeResult sphere = MakeShape(&slab, nullptr, glm::vec3(1.0f), ColliderShape::Sphere);
  ASSERT_TRUE(sphere.shape);
  // The radius is the largest half extent, here the 1.0 along x, so the sphere encloses the slab's
  // longest side but reaches past it in y and z.
  EXPECT_FLOAT_EQ(sphere.shape->sphereRadius, 1.0f);
  ShapeResult capsule = MakeShape(&slab, nullptr, glm::vec3(1.0f), ColliderShape::Capsule);
  ASSERT_TRUE(capsule.shape);
  const auto* cap = static_cast<const btCapsuleShape*>(capsule.shape->collision);
  // The radius comes from the wider of the x and z half extents, 1.0. The straight part would have
  // a half height of 0.5 - 1.0, which is negative, so it is held at 0.01.
  EXPECT_FLOAT_EQ(cap->getRadius(), 1.0f);
  EXPECT_FLOAT_EQ(cap->getHalfHeight(), 0.01f);

  Sprite sprite;
  sprite.size = glm::vec2(2.0f, 3.0f);
  // A sprite has no triangles, so a requested mesh turns into a box of the sprite's width and
  // height with a depth of 1.
  ShapeResult fromSprite = MakeShape(nullptr, &sprite, glm::vec3(1.0f), ColliderShape::Mesh);
  ASSERT_TRUE(fromSprite.shape);
  EXPECT_EQ(fromSprite.shape->kind, ColliderShape::Box);
  EXPECT_FLOAT_EQ(fromSprite.shape->boundsMax.z - fromSprite.shape->boundsMin.z, 1.0f);
  EXPECT_FLOAT_EQ(fromSprite.shape->boundsMax.y - fromSprite.shape->boundsMin.y, 3.0f);

  // With neither geometry nor sprite the result is still a usable shape, a box of one cubic metre,
  // so the body isn't lost.
  ShapeResult nothing = MakeShape(nullptr, nullptr, glm::vec3(1.0f), ColliderShape::Convex);
  ASSERT_TRUE(nothing.shape);
  EXPECT_EQ(nothing.shape->kind, ColliderShape::Box);
  EXPECT_FLOAT_EQ(nothing.shape->volume, 1.0f);

  // Flat points make no hull: a box instead, silently. A mesh without triangles is an error.
  ColliderGeometry flat;
  flat.points = {glm::vec3(0, 0, 0), glm::vec3(1, 0, 0), glm::vec3(0, 0, 1), glm::vec3(1, 0, 1)};
  ShapeResult hull = MakeShape(&flat, nullptr, glm::vec3(1.0f), ColliderShape::Convex);
  ASSERT_TRUE(hull.shape);
  EXPECT_EQ(hull.shape->kind, ColliderShape::Box);
  ShapeResult mesh = MakeShape(&flat, nullptr, glm::vec3(1.0f), ColliderShape::Mesh);
  // Unlike the failed hull there is no fall-back here: the shape stays empty, and the reason is in
  // `error` for the caller to report.
  EXPECT_FALSE(mesh.shape);
  EXPECT_EQ(mesh.error, "mesh has no triangles");

  // An off-centre box turns about its own centre.
  const ColliderGeometry offset = BoxGeometry(glm::vec3(1.0f, 0.0f, 0.0f), glm::vec3(3.0f, 1.0f, 1.0f));
  // The extents in x run from 1 to 3, so the centre lies at 2, and at 0.5 in y and z. Without this
  // offset the body would turn about the entity's origin, which lies outside the box.
  ShapeResult box = MakeShape(&offset, nullptr, glm::vec3(1.0f), ColliderShape::Box);
  EXPECT_NEAR(glm::length(box.shape->centerOfMass - glm::vec3(2.0f, 0.5f, 0.5f)), 0.0f, 1e-5f);
  ShapeResult convex = MakeShape(&offset, nullptr, glm::vec3(1.0f), ColliderShape::Convex);
  EXPECT_NEAR(glm::length(convex.shape->centerOfMass - glm::vec3(2.0f, 0.5f, 0.5f)), 0.0f, 1e-4f);
}

TEST(PhysicsBodiesTest, EqualBoxesShareOneLibraryShapeThatLivesWhileAnyOfThemDoes) {
  const ColliderGeometry crate = BoxGeometry(glm::vec3(-0.5f), glm::vec3(0.5f));
  ShapeResult a = MakeShape(&crate, nullptr, glm::vec3(1.0f), ColliderShape::Box);
  ShapeResult b = MakeShape(&crate, nullptr, glm::vec3(1.0f), ColliderShape::Box);
  // The scale is worked into the box's size, so the same geometry at another scale can't use the
  // same library shape.
  ShapeResult wider = MakeShape(&crate, nullptr, glm::vec3(2.0f, 1.0f, 1.0f), ColliderShape::Box);
  ASSERT_TRUE(a.shape && b.shape && wider.shape);
  // Comparing pointers shows that it is one Bullet object, not two equal ones.
  EXPECT_EQ(a.shape->collision, b.shape->collision);
  EXPECT_NE(a.shape->collision, wider.shape->collision);
  // Each body keeps its own record of the shape.
  b.shape->volume = 7.0f;
  EXPECT_FLOAT_EQ(a.shape->volume, 1.0f);

  // The first owner goes while the second still points to the shape; the size read below would
  // come from freed memory if the first had owned it alone.
  a.shape.reset();
  const auto* box = static_cast<const btBoxShape*>(b.shape->collision);
  EXPECT_FLOAT_EQ(box->getHalfExtentsWithMargin().x(), 0.5f) << "the other body still has it";
  // Now the last owner is gone and the library shape with it. Asking for the same size again must
  // build a new one and not return the old pointer.
  b.shape.reset();
  ShapeResult again = MakeShape(&crate, nullptr, glm::vec3(1.0f), ColliderShape::Box);
  ASSERT_TRUE(again.shape);
  EXPECT_FLOAT_EQ(static_cast<const btBoxShape*>(again.shape->collision)->getHalfExtentsWithMargin().y(), 0.5f)
      << "a shape made anew once no body had it";
}

// Adds up the tetrahedra between the origin and each triangle, a · (b × c) / 6. For a closed mesh
// the parts outside it cancel, leaving its volume: positive if the triangles wind outward,
// negative if they wind inward. An empty mesh gives zero.
float SignedMeshVolume(const BodyShape& s) {
  float v = 0.0f;
  for (size_t i = 0; i + 2 < s.meshIndices.size(); i += 3) {
    const glm::vec3 a = s.meshPoints[s.meshIndices[i]], b = s.meshPoints[s.meshIndices[i + 1]],
                    c = s.meshPoints[s.meshIndices[i + 2]];
    v += glm::dot(a, glm::cross(b, c)) / 6.0f;
  }
  return v;
}

TEST(PhysicsBodiesTest, AMirroredMeshStillCollidesOnItsOutside) {
  PhysicsLevel level;
  // A block at x in [1, 3]; mirrored, it lies at x in [-3, -1].
  const Entity block = level.Add("Block", glm::vec3(0.0f), BodyKind::Static, ColliderShape::Mesh,
                                 BoxGeometry(glm::vec3(1.0f, 0.0f, -1.0f), glm::vec3(3.0f, 1.0f, 1.0f)));
  // A negative scale on one axis reverses the winding of every triangle, so the collider has to
  // swap two corners of each to keep its outside.
  level.scene.registry.Get<Transform>(block).scale = glm::vec3(-1.0f, 1.0f, 1.0f);
  const Entity ball = level.AddBall("Ball", glm::vec3(-2.0f, 3.0f, 0.0f));
  level.world.Build(level.scene);
  // The block measures 2 x 1 x 2, so its volume is 4; left unswapped, the triangles would give -4.
  EXPECT_GT(SignedMeshVolume(level.ShapeOf(block)), 3.99f) << "the triangles must wind outward";
  level.Frames(120);
  // The block's top is at 1 and the ball's radius is 0.5, so it rests at 1.5, having dropped from
  // 3.
  EXPECT_NEAR(level.Position(ball).y, 1.5f, 0.03f);
  EXPECT_NEAR(level.Position(ball).x, -2.0f, 0.05f);
  const auto hit = level.world.Raycast(glm::vec3(-1.5f, 5.0f, 0.5f), glm::vec3(0, -1, 0), 10.0f, ball);
  ASSERT_TRUE(hit.hit);
  EXPECT_EQ(hit.entity, block);
  EXPECT_NEAR(hit.point.y, 1.0f, 1e-3f);
}

TEST(PhysicsBodiesTest, DrawnMeshesGiveTheColliderAndWinOverTheGivenGeometry) {
  glObjectsEnabled = false;  // meshes without an OpenGL context
  PhysicsLevel level;
  Transform t;
  t.position = glm::vec3(0.0f, 5.0f, 0.0f);
  const Entity e = level.scene.CreateEntity("Drawn", t);
  MeshRenderer mr;
  // The first box is the widest in x and the second the tallest in y, so the merged bounds below
  // can only come from both together.
  mr.primitives.push_back({MakeBoxMesh(glm::vec3(1.0f, 0.25f, 0.5f), 1.0f), nullptr});
  mr.primitives.push_back({MakeBoxMesh(glm::vec3(0.5f), 1.0f), nullptr});
  level.scene.registry.Emplace<MeshRenderer>(e, mr);
  level.scene.registry.Emplace<ColliderGeometry>(e, CubeGeometry(3.0f));
  // The defaults are left as they are: without a requested shape the entity gets a mesh collider.
  PhysicsBody body;
  level.scene.registry.Emplace<PhysicsBody>(e, body);
  level.world.Build(level.scene);
  const BodyShape& shape = level.ShapeOf(e);
  EXPECT_EQ(shape.kind, ColliderShape::Mesh);
  // Each box has four corners of its own per face, 24 points and 36 indices, and the primitives
  // are joined: 2 x 24 = 48 and 2 x 36 = 72. The second box's indices have to be shifted past the
  // first one's points.
  EXPECT_EQ(shape.meshPoints.size(), 48u);
  EXPECT_EQ(shape.meshIndices.size(), 72u);
  // The bounds are relative to the entity, so its height of 5 m doesn't show. The cube given as
  // geometry would have reached further than this.
  EXPECT_FLOAT_EQ(shape.boundsMax.x, 1.0f);
  EXPECT_FLOAT_EQ(shape.boundsMax.y, 0.5f);
}

TEST(PhysicsBodiesTest, ColliderFailureAndAddRemoveEnable) {
  LogCapture log;
  PhysicsLevel level;
  ColliderGeometry broken;
  broken.points = {glm::vec3(0.0f), glm::vec3(1.0f, 0.0f, 0.0f), glm::vec3(0.0f, 1.0f, 0.0f)};
  // There are only three points, so index 7 refers to nothing.
  broken.indices = {0, 1, 7};
  const Entity bad = level.Add("Bad", glm::vec3(0.0f), BodyKind::Static, ColliderShape::Mesh, broken);
  // A collider that fails costs only its own entity the body; the build itself goes on, and the
  // world can be used afterwards.
  level.world.Build(level.scene);
  EXPECT_TRUE(log.Has("warn ", "Collider for 'Bad' failed: triangle index out of range"));
  EXPECT_FALSE(level.world.HasBody(bad));

  const Entity crate = level.AddCrate("Crate", glm::vec3(0.0f, 5.0f, 0.0f));
  EXPECT_TRUE(level.world.AddEntity(level.scene, crate));
  // Adding an entity that already has a body succeeds and changes nothing: the count below stays
  // at one.
  EXPECT_TRUE(level.world.AddEntity(level.scene, crate));
  EXPECT_EQ(level.world.BodyCount(), 1u);

  level.world.SetBodyEnabled(crate, false);
  // Half a second of falling would have taken an enabled crate more than a metre down.
  level.Frames(30);
  EXPECT_FLOAT_EQ(level.Position(crate).y, 5.0f) << "a disabled body stays where it was";
  level.world.SetBodyEnabled(crate, true);
  level.Frames(30);
  EXPECT_LT(level.Position(crate).y, 5.0f);

  // The crate is removed while held, so the world has to let go of it as well; a hold left behind
  // would refer to a body that no longer exists.
  EXPECT_TRUE(level.world.Grab(crate));
  level.world.RemoveEntity(crate);
  EXPECT_FALSE(level.world.HasBody(crate));
  EXPECT_EQ(level.world.HeldEntity(), NullEntity);
  // The frames run on to show that no step still reaches for the removed body.
  level.Frames(5);
}

TEST(PhysicsBodiesTest, BodiesBeyondTheCapacityAreRefusedWithAMessage) {
  LogCapture log;
  PhysicsLevel level;
  const ColliderGeometry cube = CubeGeometry(0.1f);
  for (uint32_t i = 0; i < kMaxBodies + 2; ++i) {
    // The pebbles lie on a grid one metre apart, 256 to a row. They are static, so their number
    // costs no contacts.
    level.Add("Pebble", glm::vec3(static_cast<float>(i % 256), 0.0f, static_cast<float>(i / 256)), BodyKind::Static,
              ColliderShape::Sphere, cube);
  }
  level.world.Build(level.scene);
  EXPECT_EQ(level.world.BodyCount(), kMaxBodies);
  // One message for each of the two bodies too many: the build goes on through the list after the
  // first refusal.
  EXPECT_EQ(log.Count("Out of physics bodies"), 2);
}

TEST(PhysicsBuoyancyTest, SubmergedVolumesOfBoxSphereAndCapsule) {
  const ColliderGeometry cube = CubeGeometry(0.5f);
  for (ColliderShape kind : {ColliderShape::Box, ColliderShape::Sphere, ColliderShape::Capsule}) {
    ShapeResult r = MakeShape(&cube, nullptr, glm::vec3(1.0f), kind);
    const glm::quat identity(1, 0, 0, 0);
    // The water's surface is given as a point and an upward normal. With the shape's centre right
    // on it, half of the volume is under water, and the centre of that part lies below the
    // surface.
    const SubmergedVolume half = MeasureSubmerged(*r.shape, glm::vec3(0.0f), identity, glm::vec3(0.0f), glm::vec3(0, 1, 0));
    EXPECT_NEAR(half.submerged, 0.5f * half.total, 0.01f * half.total) << static_cast<int>(kind);
    EXPECT_LT(half.center.y, 0.0f);
    const SubmergedVolume under = MeasureSubmerged(*r.shape, glm::vec3(0.0f, -5.0f, 0.0f), identity, glm::vec3(0.0f), glm::vec3(0, 1, 0));
    EXPECT_NEAR(under.submerged, under.total, 1e-4f);
    // Exactly zero, not just small, so a body clear of the water gets no lift at all.
    const SubmergedVolume above = MeasureSubmerged(*r.shape, glm::vec3(0.0f, 5.0f, 0.0f), identity, glm::vec3(0.0f), glm::vec3(0, 1, 0));
    EXPECT_EQ(above.submerged, 0.0f);
  }
}

TEST(PhysicsBuoyancyTest, ACrateFloatsOnTheOceanAndAStaleFluidContactIsErased) {
  PhysicsLevel level;
  const Entity crate = level.AddCrate("Crate", glm::vec3(0.0f, 2.0f, 0.0f), 500.0f);
  const Entity drifting = level.AddCrate("Drifting", glm::vec3(5.0f, 2.0f, 0.0f));
  level.world.Build(level.scene);
  level.world.oceanSurface.enabled = true;
  // Water stands at height 0 only where x is below 2.5. The second crate, at x = 5, finds a
  // surface so far down that it never touches it.
  level.world.oceanSurface.heightAt = [](float x, float) { return x < 2.5f ? 0.0f : -1e9f; };
  // A contact is planted by hand for a crate that is in no fluid, as if it had just left one.
  level.world.Internals().fluidContacts[drifting] = FluidContact{};
  // Twenty seconds at 60 frames each let the first crate's fall from 2 m die down before its
  // height is averaged.
  level.Frames(1200);
  float mean = 0.0f;  // it still bobs a little: average over two seconds
  for (int i = 0; i < 120; ++i) {
    level.Frames(1);
    mean += level.Position(crate).y / 120.0f;
  }
  // 500 kg in a 1 m^3 crate with buoyancy 1.6: it floats with 1/1.6 of itself under water.
  EXPECT_NEAR(mean, 0.5f - 1.0f / 1.6f, 0.04f);
  EXPECT_TRUE(level.world.Internals().fluidContacts.empty());
  // It fell all the time, so the planted contact gave it no lift.
  EXPECT_LT(level.Position(drifting).y, -10.0f);
}

}  // namespace
}  // namespace qs::test

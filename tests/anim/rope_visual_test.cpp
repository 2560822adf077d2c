// Drawing a rope with scene entities: the cylinder geometry, segments made on demand then only
// shown and hidden, the hook at the first point, and the limits on what a rope may hold; then the
// sharing: when the local rope is sent and which remote ropes are drawn.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "anim/RopeSharing.h"
#include "anim/RopeVisual.h"
#include "net/Network.h"
#include "physics/physics_fixture.h"  // meshes without OpenGL
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace qs::test {
namespace {

// Checks the drawing of ropes from the mesh up to the network players. AddCylinder and
// AppendCylinder write the geometry, RopeVisual places one stretched unit cylinder per piece of
// rope, and RemoteRopes keeps a RopeVisual for each player with an avatar and a rope. RopeSender
// is the sending side and is driven by time steps alone. A RopeVisual has to be created in a scene
// before its first Update, and its entities stay there, hidden or shown, until Destroy.
bool Shown(Scene& scene, Entity e) {
  const MeshRenderer* mr = scene.registry.Valid(e) ? scene.registry.TryGet<MeshRenderer>(e) : nullptr;
  return mr && mr->visible;
}

// Segments() also lists hidden pieces kept for reuse, so its size can't tell how many are drawn.
int ShownSegments(Scene& scene, const RopeVisual& rope) {
  int n = 0;
  for (Entity e : rope.Segments()) n += Shown(scene, e);
  return n;
}

// Eight sides need nine columns, as the seam column is doubled for its texture coordinate: 9 * 2 =
// 18 vertices. 8 * 2 triangles make 48 indices, which leaves none for end caps.
TEST(RopeMeshTest, ACylinderIsEighteenVerticesAndSixteenTrianglesAlongItsAxis) {
  std::vector<Vertex> vertices(3);  // already there: the new ones are indexed after them
  std::vector<uint32_t> indices;
  const glm::vec3 from(1.0f, 2.0f, 3.0f), to(1.0f, 2.0f, 7.0f);
  AddCylinder(vertices, indices, from, to, 0.2f);
  ASSERT_EQ(vertices.size(), 3u + 18u);
  ASSERT_EQ(indices.size(), 48u);
  for (uint32_t i : indices) EXPECT_GE(i, 3u);
  for (size_t v = 3; v < vertices.size(); ++v) {
    const Vertex& x = vertices[v];
    // Vertices come in pairs, the near ring first, so an even offset belongs to `from` and an odd
    // one to `to`.
    const glm::vec3 ringCentre = (v - 3) % 2 == 0 ? from : to;
    EXPECT_NEAR(glm::length(x.position - ringCentre), 0.1f, 1e-5f) << "the thickness is the diameter";
    EXPECT_NEAR(glm::length(x.normal), 1.0f, 1e-5f);
    EXPECT_NEAR(glm::dot(x.normal, glm::vec3(0, 0, 1)), 0.0f, 1e-5f) << "normals point away from the axis";
    EXPECT_NEAR(glm::dot(x.normal, glm::normalize(x.position - ringCentre)), 1.0f, 1e-4f);
    EXPECT_NEAR(glm::length(glm::vec3(x.tangent) - glm::vec3(0, 0, 1)), 0.0f, 1e-5f);
  }
  // Offset 16 is the near vertex of column 8: same place as column 0, but with u = 1, so that the
  // texture doesn't run backwards across the last side.
  EXPECT_NEAR(glm::length(vertices[3].position - vertices[3 + 16].position), 0.0f, 1e-5f)
      << "the seam column repeats the first";
  EXPECT_EQ(vertices[3 + 16].uv.x, 1.0f);

  // A cylinder stretched along x: normals go through the inverse transpose, square to the surface.
  std::vector<Vertex> flat;
  std::vector<uint32_t> flatIndices;
  AppendCylinder(flat, flatIndices, glm::mat4(glm::vec4(4, 0, 0, 0), glm::vec4(0, 1, 0, 0), glm::vec4(0, 0, 1, 0),
                                              glm::vec4(0, 0, 0, 1)));
  // The unstretched normal is (0.707, 0, 0.707). The inverse transpose divides x by 4, giving a
  // direction of (0.25, 0, 1); multiplying by the matrix itself would tilt it towards x instead.
  const Vertex& side = flat[2];  // column 1, at 45 degrees
  const glm::vec3 expected = glm::normalize(glm::vec3(0.25f, 0.0f, 1.0f));
  EXPECT_NEAR(glm::length(side.normal - expected), 0.0f, 1e-5f);
  EXPECT_EQ(MakeUnitCylinderMesh(), MakeUnitCylinderMesh()) << "made once";
  // The hook is put together from seven cylinders of 18 vertices each.
  EXPECT_EQ(MakeGrappleHookMesh()->vertices.size(), 7u * 18u);
}

// The scene is declared before the rope so that it is destroyed after it; Update and Destroy take
// no scene, so the rope relies on the one given to Create.
struct RopeScene {
  Scene scene;
  RopeVisual rope;
  RopeStyle style{glm::vec3(0.5f, 0.25f, 0.1f), 0.05f, true};
  RopeScene() { rope.Create(scene, "Grapple Rope"); }
};

TEST(RopeVisualTest, SegmentsFollowThePointsAndAreHiddenNotDestroyed) {
  RopeScene s;
  const Entity hook = s.scene.FindByName("Grapple Rope Hook");
  ASSERT_EQ(hook, s.rope.Hook());
  EXPECT_FALSE(Shown(s.scene, hook));

  const glm::vec3 a(0.0f, 10.0f, 0.0f), b(0.0f, 10.0f, 4.0f), c(3.0f, 6.0f, 4.0f);
  // Three points make two pieces, a to b and b to c; the first carries the bare name and the
  // second adds " 2".
  s.rope.Update({a, b, c}, s.style);
  ASSERT_EQ(s.rope.Segments().size(), 2u);
  EXPECT_EQ(s.scene.FindByName("Grapple Rope"), s.rope.Segments()[0]);
  EXPECT_EQ(s.scene.FindByName("Grapple Rope 2"), s.rope.Segments()[1]);
  const Transform& second = s.scene.registry.Get<Transform>(s.rope.Segments()[1]);
  EXPECT_EQ(second.position, c) << "a piece stands on its far end";
  // b - c is (-3, 4, 0), 5 m long. The unit cylinder is stretched by that along its own y and by
  // the thickness across, then turned so that +Y runs from c towards b.
  EXPECT_NEAR(second.scale.y, 5.0f, 1e-5f);
  EXPECT_EQ(second.scale.x, 0.05f);
  EXPECT_NEAR(glm::length(second.rotation * glm::vec3(0, 1, 0) - glm::normalize(b - c)), 0.0f, 1e-5f);
  const MeshRenderer& mr = s.scene.registry.Get<MeshRenderer>(s.rope.Segments()[0]);
  EXPECT_EQ(mr.primitives[0].second->base_color, glm::vec4(0.5f, 0.25f, 0.1f, 1.0f));
  // A shared material would let one rope's colour change show on another piece.
  EXPECT_NE(mr.primitives[0].second, s.scene.registry.Get<MeshRenderer>(s.rope.Segments()[1]).primitives[0].second)
      << "each segment has its own material";
  EXPECT_TRUE(Shown(s.scene, hook));
  EXPECT_EQ(s.scene.registry.Get<Transform>(hook).position, a);
  // The rope leaves a towards b along +z, so the hook's +Y has to point along -z.
  EXPECT_NEAR(glm::length(s.scene.registry.Get<Transform>(hook).rotation * glm::vec3(0, 1, 0) - glm::vec3(0, 0, -1)),
              0.0f, 1e-5f) << "+Y points away from the rope";

  // A copy, because it is compared with later lists and still needed after Destroy.
  const std::vector<Entity> made = s.rope.Segments();
  // One piece fewer: the second entity stays in the list and is merely hidden.
  s.rope.Update({a, b}, s.style);
  EXPECT_EQ(s.rope.Segments(), made);
  EXPECT_EQ(ShownSegments(s.scene, s.rope), 1);
  s.rope.Hide();
  EXPECT_EQ(ShownSegments(s.scene, s.rope), 0);
  EXPECT_FALSE(Shown(s.scene, hook));
  s.rope.Update({a, b, c}, s.style);
  EXPECT_EQ(s.rope.Segments(), made) << "shown again, not made again";

  // Turning the style's hook off hides a hook that was shown by the update before.
  s.style.hook = false;
  s.rope.Update({a, b}, s.style);
  EXPECT_FALSE(Shown(s.scene, hook));
  s.rope.Destroy();
  for (Entity e : made) EXPECT_FALSE(s.scene.registry.Valid(e));
  EXPECT_FALSE(s.scene.registry.Valid(hook));
}

TEST(RopeVisualTest, DegenerateRopesDrawNothingAndRopesAreCapped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const glm::vec3 p(1.0f, 2.0f, 3.0f);
  struct Case {
    const char* what;
    std::vector<glm::vec3> points;
    int segments;
    bool hook;
  };
  // The third case draws its 2 m piece but no hook, as the piece at the first point is too short.
  // In the last, the bad point goes before pieces are formed, so its neighbours join into one
  // piece and the hook has a direction.
  const Case cases[] = {
      {"one point", {p}, 0, false},
      {"two within 0.001 m", {p, p + glm::vec3(0.0009f, 0, 0)}, 0, false},
      {"a short piece skipped", {p, p + glm::vec3(0, 0.0005f, 0), p + glm::vec3(0, 2, 0)}, 1, false},
      {"non-finite points dropped", {p, glm::vec3(nan, 0, 0), p + glm::vec3(0, 2, 0)}, 1, true},
  };
  for (const Case& c : cases) {
    RopeScene s;
    s.rope.Update(c.points, s.style);
    EXPECT_EQ(ShownSegments(s.scene, s.rope), c.segments) << c.what;
    EXPECT_EQ(Shown(s.scene, s.rope.Hook()), c.hook) << c.what;
  }

  RopeScene s;
  std::vector<glm::vec3> huge;
  // Points 1 m apart, so no piece is skipped for being short and the cap alone limits the count.
  for (int i = 0; i < 10000; ++i) huge.push_back(glm::vec3(float(i), 0.0f, 0.0f));
  s.rope.Update(huge, s.style);
  EXPECT_EQ(s.rope.Segments().size(), kMaxDrawnRopePoints - 1);
}

TEST(RopeSharingTest, SendsAChangingRopeAtMostEveryTenthAKeepAliveEachSecondAndAnEmptyRopeOnce) {
  RopeSender sender;
  const std::vector<glm::vec3> empty;
  std::vector<glm::vec3> rope = {glm::vec3(0.0f, 10.0f, 0.0f)};
  const float dt = 0.02f;
  // Emptiness is news only after a rope has been sent.
  EXPECT_FALSE(sender.Step(dt, empty)) << "nothing to say yet";
  EXPECT_TRUE(sender.Step(dt, rope));
  int sends = 0;
  // 5 cm a frame is over the 0.03 m threshold, so the interval is the sole limit: 50 frames give
  // 10 sends at five frames each, or 8 if rounding stretches the interval to six.
  for (int i = 0; i < 50; ++i) {  // moving 5 cm a frame for a second
    rope[0].x += 0.05f;
    sends += sender.Step(dt, rope);
  }
  EXPECT_GE(sends, 8);
  EXPECT_LE(sends, 10) << "at most every 0.1 s";

  // The last move may still be waiting for its interval. 60 frames are 1.2 s, enough to reach a
  // send even if just the keep-alive is left.
  for (int i = 0; i < 60 && !sender.Step(dt, rope); ++i) {
  }  // until the last move has gone out
  rope[0].x += 0.02f;  // under 0.03 m: no change
  int frames = 0;
  while (!sender.Step(dt, rope) && frames < 200) ++frames;
  // The loop counts the silent steps, so the step that sent is added: 50 * 0.02 s = 1 s.
  EXPECT_NEAR(float(frames + 1) * dt, 1.0f, 0.1f) << "the keep-alive a second after the last send";

  // One millisecond after the last send, so an emptied rope must not wait for the 0.1 s interval.
  EXPECT_TRUE(sender.Step(0.001f, empty)) << "an emptied rope goes at once";
  // 100 steps are 2 s, long enough to show that an empty rope gets no keep-alive.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(sender.Step(dt, empty)) << "and only once";
}

TEST(RopeSharingTest, RemoteRopesNeedAnAvatarAndGoWithTheirPlayers) {
  Scene scene;
  const RopeStyle style;
  RemoteRopes ropes;
  NetPlayer withBody, without;
  withBody.id = 2;
  withBody.entity = scene.CreateEntity("Avatar 2");
  withBody.rope = {glm::vec3(0.0f, 10.0f, 0.0f), glm::vec3(0.0f, 8.0f, 2.0f)};
  withBody.hand = glm::vec3(0.0f, 1.3f, 4.0f);
  without.id = 3;
  without.rope = withBody.rope;
  ropes.Update(scene, {withBody, without}, style);
  const RopeVisual* drawn = ropes.Find(2);
  ASSERT_NE(drawn, nullptr);
  EXPECT_EQ(ropes.Find(3), nullptr) << "no avatar, no rope";
  // Two sent points plus the hand make two pieces, and the second one exists only if the hand was
  // added.
  EXPECT_EQ(scene.FindByName("Grapple Rope Player 2 2"), drawn->Segments().at(1)) << "the rope, then the hand";
  EXPECT_EQ(ShownSegments(scene, *drawn), 2);

  withBody.rope.clear();
  ropes.Update(scene, {withBody}, style);
  ASSERT_NE(ropes.Find(2), nullptr);
  EXPECT_EQ(ShownSegments(scene, *ropes.Find(2)), 0) << "hidden while the player's rope is in";

  withBody.rope.assign(10000, glm::vec3(0.0f));
  for (size_t i = 0; i < withBody.rope.size(); ++i) withBody.rope[i].y = float(i);
  ropes.Update(scene, {withBody}, style);
  EXPECT_LE(ropes.Find(2)->Segments().size(), kMaxDrawnRopePoints - 1) << "a peer's rope is capped";

  const std::vector<Entity> segments = ropes.Find(2)->Segments();
  // Absence from the player list is what removes a rope; an empty rope, as above, just hides it.
  ropes.Update(scene, {}, style);
  EXPECT_EQ(ropes.Find(2), nullptr);
  for (Entity e : segments) EXPECT_FALSE(scene.registry.Valid(e)) << "a player who left takes the rope along";

  // The player is listed again after its rope was destroyed, so this update has to build a new
  // one.
  ropes.Update(scene, {NetPlayer{withBody.id, {}, withBody.entity, "", false, "", {glm::vec3(0, 5, 0)}, {}}}, style);
  const Entity hook = ropes.Find(2)->Hook();
  ropes.DestroyAll();
  EXPECT_TRUE(ropes.Empty());
  EXPECT_FALSE(scene.registry.Valid(hook)) << "the connection went";
}

}  // namespace
}  // namespace qs::test

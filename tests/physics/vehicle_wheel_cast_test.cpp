// The wheel tester against Bullet's own convexSweepTest of the same cylinder: on flat and sloped
// mesh faces, across a triangle's diagonal, at a kerb's edge, on a box, over nothing, and with the
// vehicle's own body and a trigger in the way, both find the same object at the same distance.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <btBulletDynamicsCommon.h>

#include "physics/VehicleConstraint.h"
#include "support/BareBulletWorld.h"

namespace qs::test {
namespace {

constexpr float kRadius = 0.35f, kWidth = 0.25f, kLength = 0.6f, kFraction = 0.1f;

// Bullet's sweep, ignoring the vehicle and triggers as the tester does.
struct Reference : btCollisionWorld::ClosestConvexResultCallback {
  const btCollisionObject* self;
  Reference(const btVector3& a, const btVector3& b, const btCollisionObject* s) : ClosestConvexResultCallback(a, b), self(s) {}
  bool needsCollision(btBroadphaseProxy* proxy) const override {
    const auto* o = static_cast<const btCollisionObject*>(proxy->m_clientObject);
    if (o == self || (o->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE)) return false;
    return ClosestConvexResultCallback::needsCollision(proxy);
  }
};

struct CastWorld : BareBulletWorld {
  btTriangleMesh mesh;
  std::unique_ptr<btBvhTriangleMeshShape> meshShape;
  std::vector<std::unique_ptr<btCollisionShape>> shapes;
  std::vector<std::unique_ptr<btRigidBody>> bodies;
  btRigidBody* ground = nullptr;
  btRigidBody* box = nullptr;
  btRigidBody* self = nullptr;

  void Quad(const btVector3& a, const btVector3& b, const btVector3& c, const btVector3& d) {
    mesh.addTriangle(a, b, c);
    mesh.addTriangle(a, c, d);
  }

  btRigidBody* Add(btCollisionShape* shape, const btVector3& at, float mass = 0.0f) {
    btVector3 inertia(0, 0, 0);
    if (mass > 0.0f) shape->calculateLocalInertia(mass, inertia);
    btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, shape, inertia);
    info.m_startWorldTransform.setIdentity();
    info.m_startWorldTransform.setOrigin(at);
    bodies.push_back(std::make_unique<btRigidBody>(info));
    world.addRigidBody(bodies.back().get());
    return bodies.back().get();
  }

  CastWorld() {
    // A flat 10 m cell at x -10..0, a kerb 0.15 m high from x 0 to 4, a 20 degree ramp from z 10.
    Quad({-10, 0, 0}, {-10, 0, 10}, {0, 0, 10}, {0, 0, 0});
    Quad({0, 0.15f, 0}, {0, 0.15f, 10}, {4, 0.15f, 10}, {4, 0.15f, 0});
    Quad({0, 0, 0}, {0, 0, 10}, {0, 0.15f, 10}, {0, 0.15f, 0});
    const float rise = 10.0f * std::tan(20.0f * 0.017453292f);
    Quad({-10, 0, 10}, {-10, rise, 20}, {0, rise, 20}, {0, 0, 10});
    meshShape = std::make_unique<btBvhTriangleMeshShape>(&mesh, true);
    ground = Add(meshShape.get(), btVector3(0, 0, 0));
    shapes.push_back(std::make_unique<btBoxShape>(btVector3(1, 0.25f, 1)));
    box = Add(shapes.back().get(), btVector3(-20, 0.25f, 5));
    shapes.push_back(std::make_unique<btBoxShape>(btVector3(0.9f, 0.3f, 2)));
    self = Add(shapes.back().get(), btVector3(-5, 0.9f, 5), 1200.0f);
    shapes.push_back(std::make_unique<btBoxShape>(btVector3(2, 2, 2)));
    btRigidBody* trigger = Add(shapes.back().get(), btVector3(-15, 0, 5));
    trigger->setCollisionFlags(trigger->getCollisionFlags() | btCollisionObject::CF_NO_CONTACT_RESPONSE);
    world.updateAabbs();
  }
  ~CastWorld() {
    for (auto& b : bodies) world.removeRigidBody(b.get());
  }
};

struct Case {
  std::string name;
  btVector3 origin;  // the top of the wheel's travel
  float rollDegrees, steerDegrees;
  const char* expect;  // "ground", "box" or nothing
};

TEST(VehicleWheelCastTest, FindsWhatBulletsSweepFinds) {
  CastWorld w;
  const VehicleCollisionTester tester(btBroadphaseProxy::DefaultFilter, btBroadphaseProxy::AllFilter, kFraction);
  const std::vector<Case> cases = {
      {"flat", {-5, 0.8f, 5}, 0, 0, "ground"},
      {"flat, steered", {-6.2f, 0.8f, 3.5f}, 0, 30, "ground"},
      {"flat, rolled", {-3, 0.8f, 6}, 12, 0, "ground"},
      {"across the diagonal", {-5, 0.8f, 5.02f}, 0, 45, "ground"},
      {"on the kerb", {2, 0.95f, 5}, 0, 0, "ground"},
      {"half over the kerb's edge", {0.05f, 0.9f, 5}, 0, 0, "ground"},
      {"rolled at the kerb's edge", {-0.2f, 0.9f, 5}, -8, 10, "ground"},
      {"on the ramp", {-5, 2.6f, 15}, 0, 0, "ground"},
      {"on the box", {-20, 1.2f, 5}, 0, 20, "box"},
      {"through a trigger to nothing", {-15, 1.0f, 5}, 0, 0, nullptr},
      {"over nothing", {40, 0.8f, 40}, 0, 0, nullptr},
      {"too high to reach", {-5, 2.0f, 5}, 0, 0, nullptr},
  };
  const btVector3 down(0, -1, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const btQuaternion rotation = btQuaternion(btVector3(0, 1, 0), c.steerDegrees * 0.017453292f) *
                                  btQuaternion(btVector3(0, 0, 1), c.rollDegrees * 0.017453292f);
    VehicleCollisionTester::Hit hit;
    const bool found = tester.Collide(w.world, *w.self, rotation, c.origin, down, kLength, kRadius, kWidth, hit);

    btCylinderShapeX cylinder(btVector3(0.5f * kWidth, kRadius, kRadius));
    cylinder.setMargin(0.5f * kWidth * kFraction);
    const btTransform from(rotation, c.origin), to(rotation, c.origin + down * kLength);
    Reference ref(from.getOrigin(), to.getOrigin(), w.self);
    w.world.convexSweepTest(&cylinder, from, to, ref, 0.0f);

    ASSERT_EQ(found, ref.hasHit());
    const btCollisionObject* want = !c.expect ? nullptr : std::string(c.expect) == "box" ? w.box : w.ground;
    if (!want) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(hit.object, want);
    EXPECT_EQ(ref.m_hitCollisionObject, want);
    // Bullet's cast stops within a millimetre of the touch.
    EXPECT_NEAR(hit.fraction, ref.m_closestHitFraction, 0.0025f / kLength);
    EXPECT_GT(hit.normal.dot(ref.m_hitNormalWorld.normalized()), 0.99f);
    // On a face the wheel touches along a line: any point of it will do.
    EXPECT_LT((hit.point - ref.m_hitPointWorld).length(), 0.5f * kWidth + 0.01f);
    EXPECT_GT(hit.normal.y(), 0.5f);
  }
}

}  // namespace
}  // namespace qs::test

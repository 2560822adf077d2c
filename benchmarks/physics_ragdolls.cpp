// Twelve 15-part ragdolls falling onto a floor for 600 steps: time per step with qs::Ragdolls
// (the physics world's step, then every ragdoll's capture and the posing of its bones) against
// the same bodies and joints cloned into a bare Bullet world that is stepped and read back, to
// keep the ragdolls' bookkeeping in sight.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <BulletDynamics/ConstraintSolver/btConeTwistConstraint.h>
#include <BulletDynamics/ConstraintSolver/btHingeConstraint.h>

#include "anim/AnimComponents.h"
#include "physics/ColliderGeometry.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorldImpl.h"
#include "physics/RagdollInstance.h"
#include "physics/Ragdolls.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace {

// Ten simulated seconds, 600 steps of 1/60 s. Both worlds share these constants, so their totals
// can be divided by one step count.
constexpr int kRagdolls = 12;
constexpr int kSteps = 600;
constexpr float kStep = 1.0f / 60.0f;
using Clock = std::chrono::steady_clock;

// offset is relative to the parent bone and becomes the joint's local position. An empty parent
// hangs the bone on the figure's root entity. A parent must stand earlier in the table than its
// children, because the lookup sees only joints already made; a child listed too early would end
// up on the root.
struct BoneSpec {
  const char* name;
  const char* parent;
  glm::vec3 offset;
};

// A humanoid with one spine bone: the humanoid rule makes 15 parts of it.
const std::vector<BoneSpec> kBones = {
    {"Hips", "", {0, 1.0f, 0}},          {"Spine", "Hips", {0, 0.25f, 0}},         {"Head", "Spine", {0, 0.35f, 0}},
    {"thigh.L", "Hips", {-0.1f, -0.05f, 0}}, {"shin.L", "thigh.L", {0, -0.45f, 0}}, {"foot.L", "shin.L", {0, -0.42f, 0}},
    {"thigh.R", "Hips", {0.1f, -0.05f, 0}},  {"shin.R", "thigh.R", {0, -0.45f, 0}}, {"foot.R", "shin.R", {0, -0.42f, 0}},
    {"upper_arm.L", "Spine", {-0.18f, 0.25f, 0}}, {"forearm.L", "upper_arm.L", {-0.28f, 0, 0}},
    {"hand.L", "forearm.L", {-0.25f, 0, 0}},      {"upper_arm.R", "Spine", {0.18f, 0.25f, 0}},
    {"forearm.R", "upper_arm.R", {0.28f, 0, 0}},  {"hand.R", "forearm.R", {0.25f, 0, 0}},
};

// The scene, our world with its floor and twelve figures, their ragdolls started and built.
struct Ours {
  // Members are destroyed in reverse order, so the ragdolls go before the world they are attached
  // to, and the world before the scene.
  qs::Scene scene;
  qs::PhysicsWorld world;
  qs::Ragdolls ragdolls;
  qs::PhysicsWorld::CharacterInput input;
  std::vector<qs::Entity> figures;

  Ours() {
    qs::Registry& reg = scene.registry;
    qs::Transform floorAt;
    const qs::Entity floor = scene.CreateEntity("Floor", floorAt);
    qs::PhysicsBody body;
    body.kind = static_cast<uint32_t>(qs::BodyKind::Static);
    body.shape = static_cast<uint32_t>(qs::ColliderShape::Box);
    reg.Emplace<qs::PhysicsBody>(floor, body);
    qs::ColliderGeometry box;
    // The bits of i choose the corner: bit 0 for x, bit 1 for y, bit 2 for z. So i = 5 gives (30,
    // -1, 30), and the slab's top lies at y = 0.
    for (int i = 0; i < 8; ++i) box.points.push_back(glm::vec3(i & 1 ? 30 : -30, i & 2 ? 0 : -1, i & 4 ? 30 : -30));
    // Two triangles per face, wound counter-clockwise as seen from outside, so the normals point
    // outwards.
    box.indices = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4, 2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
    reg.Emplace<qs::ColliderGeometry>(floor, box);

    for (int k = 0; k < kRagdolls; ++k) {
      qs::Transform at;
      // Four figures to a row, with integer division giving the row: k = 6 is column 2, row 1, at
      // (5, 0.5, 2.5). The foot offsets add up to 0.08 m over the root, so the foot joints start
      // 0.58 m above the floor.
      at.position = glm::vec3(2.5f * (k % 4), 0.5f, 2.5f * (k / 4));  // half a metre up: they fall
      const qs::Entity armature = scene.CreateEntity("Figure" + std::to_string(k), at);
      std::vector<qs::Entity> joints;
      for (const BoneSpec& b : kBones) {
        qs::Transform t;
        t.position = b.offset;
        const qs::Entity e = scene.CreateEntity(b.name, t);
        qs::Entity parent = armature;
        // joints grows in table order, so joints[j] is the entity of kBones[j].
        for (size_t j = 0; j < joints.size(); ++j)
          if (std::string(kBones[j].name) == b.parent) parent = joints[j];
        reg.Emplace<qs::Parent>(e, qs::Parent{parent});
        // The rest pose equals the local transform the joint was created with, so each figure
        // starts out in its rest pose.
        reg.Emplace<qs::RestPose>(e, qs::RestPose{t.position, t.rotation, t.scale});
        joints.push_back(e);
      }
      const qs::Entity mesh = scene.CreateEntity("Body");
      reg.Emplace<qs::Parent>(mesh, qs::Parent{armature});
      reg.Emplace<qs::Skin>(mesh).joints = joints;
      figures.push_back(armature);
    }
    // The whole sequence runs before any timing. One Update follows Start without a world step,
    // and Direct reads the bodies and joints that exist at the end of it, so a clone must not be
    // made earlier.
    ragdolls.Attach(world);
    world.Build(scene);
    scene.UpdateWorldTransforms();
    for (qs::Entity f : figures) ragdolls.Start(scene, world, f, {});
    ragdolls.Update(scene, world, kStep);
    scene.UpdateWorldTransforms();
  }

  void Step() {
    world.Step(kStep, scene, input);
    ragdolls.Update(scene, world, kStep);
  }
};

// The same bodies and joints, cloned into a bare Bullet world of the same kind and settings.
struct Direct {
  // Declaration order matters: the dispatcher takes the configuration's address, and the world
  // takes the addresses of all four objects above it, so they must be built before it and
  // destroyed after it.
  btSoftBodyRigidBodyCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btSoftRigidDynamicsWorld world{&dispatcher, &broadphase, &solver, &config, nullptr};
  std::vector<std::unique_ptr<btRigidBody>> bodies;
  std::vector<std::unique_ptr<btTypedConstraint>> joints;
  // Sized once in the constructor, so the read-back in Step never allocates.
  std::vector<btTransform> poses;

  explicit Direct(Ours& ours) {
    // Solver and contact settings have to match the world being compared, or the overhead would
    // also contain a difference in simulation work.
    world.getDispatchInfo().m_enableSatConvex = true;
    world.getSolverInfo().m_restitutionVelocityThreshold = 1.0f;
    world.setGravity(btVector3(0, -9.81f, 0));
    qs::PhysicsWorld::Impl& w = ours.world.Internals();
    // Leads from an original body to its clone, so that the joints below can be tied to the
    // copies.
    std::unordered_map<const btRigidBody*, btRigidBody*> clones;
    for (qs::BodyIdTable::Slot& slot : w.ids.Slots()) {
      if (!slot.body) continue;
      const btRigidBody& from = *slot.body;
      // Bullet keeps the inverse mass: 0.25 gives 4 kg back, while 0 marks a body that forces
      // don't move and must stay 0 instead of being divided.
      const float mass = from.getInvMass() > 0 ? 1.0f / from.getInvMass() : 0.0f;
      btVector3 inertia(0, 0, 0);
      if (mass > 0) from.getCollisionShape()->calculateLocalInertia(mass, inertia);
      // The collision shape is shared, not copied, so a Direct must not outlive the Ours it was
      // made from.
      btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, const_cast<btCollisionShape*>(from.getCollisionShape()), inertia);
      info.m_startWorldTransform = from.getWorldTransform();
      info.m_friction = from.getFriction();
      info.m_restitution = from.getRestitution();
      info.m_linearDamping = from.getLinearDamping();
      info.m_angularDamping = from.getAngularDamping();
      auto body = std::make_unique<btRigidBody>(info);
      // The construction info has no fields for velocities, continuous collision or flags, so they
      // are copied onto the finished body.
      body->setLinearVelocity(from.getLinearVelocity());
      body->setAngularVelocity(from.getAngularVelocity());
      body->setCcdMotionThreshold(from.getCcdMotionThreshold());
      body->setCcdSweptSphereRadius(from.getCcdSweptSphereRadius());
      body->setCollisionFlags(from.getCollisionFlags());
      body->setSleepingThresholds(from.getLinearSleepingThreshold(), from.getAngularSleepingThreshold());
      // Group and mask come from the original's layer, so the broadphase filters the same pairs.
      world.addRigidBody(body.get(), qs::CollisionGroupOf(slot.layer), qs::CollisionMaskOf(slot.layer));
      clones[&from] = body.get();
      bodies.push_back(std::move(body));
    }
    for (auto& instance : ours.ragdolls.Internals().instances) {
      for (auto& joint : instance->ragdoll->joints) {
        if (!joint) continue;
        // at() throws if a joint refers to a body that has no clone.
        btRigidBody& a = *clones.at(&joint->getRigidBodyA());
        btRigidBody& b = *clones.at(&joint->getRigidBodyB());
        if (auto* hinge = dynamic_cast<btHingeConstraint*>(joint.get())) {
          auto made = std::make_unique<btHingeConstraint>(a, b, hinge->getAFrame(), hinge->getBFrame());
          made->setLimit(hinge->getLowerLimit(), hinge->getUpperLimit());
          // A motor with target speed 0 resists turning up to its maximum impulse, so it works as
          // friction in the joint.
          made->enableAngularMotor(true, 0.0f, hinge->getMaxMotorImpulse());
          joints.push_back(std::move(made));
        } else if (auto* cone = dynamic_cast<btConeTwistConstraint*>(joint.get())) {
          auto made = std::make_unique<btConeTwistConstraint>(a, b, cone->getAFrame(), cone->getBFrame());
          made->setLimit(cone->getSwingSpan1(), cone->getSwingSpan2(), cone->getTwistSpan());
          joints.push_back(std::move(made));
        }
        world.addConstraint(joints.back().get(), true);
      }
    }
    poses.resize(bodies.size());
  }
  // Joints leave the world before the bodies they refer to, and both leave before their owners
  // free them.
  ~Direct() {
    for (auto& j : joints) world.removeConstraint(j.get());
    for (auto& b : bodies) world.removeRigidBody(b.get());
  }

  // A step and the read-back of every body's pose, as a bare program would capture them.
  void Step() {
    // With 0 substeps Bullet advances by exactly the time passed in, in one step, without its
    // accumulator or interpolation.
    world.stepSimulation(kStep, 0, kStep);
    for (size_t i = 0; i < bodies.size(); ++i) poses[i] = bodies[i]->getWorldTransform();
    benchmark::DoNotOptimize(poses.data());
  }
};

// Both in turn within each iteration from the same built state, so a busy machine slows both
// alike; each one's time per step, the ragdoll update's own share and our overhead in percent.
void BM_RagdollsPairedOverhead(benchmark::State& state) {
  qs::glObjectsEnabled = false;
  double ours = 0.0, direct = 0.0, update = 0.0;
  for (auto _ : state) {
    // A fresh set for each iteration, built outside the clocks. The benchmark's own time does
    // include this building, so the counters are the figures to read.
    Ours o;
    {
      // Cloned before o takes a timed step, so both start from the same state. The inner block
      // destroys the clone before o moves on, also untimed.
      Direct d(o);
      const auto start = Clock::now();
      for (int s = 0; s < kSteps; ++s) d.Step();
      direct += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const auto start = Clock::now();
    for (int s = 0; s < kSteps; ++s) {
      // Step and Update are called separately to time the second alone; the extra clock reads
      // count towards our total.
      o.world.Step(kStep, o.scene, o.input);
      const auto u = Clock::now();
      o.ragdolls.Update(o.scene, o.world, kStep);
      update += std::chrono::duration<double>(Clock::now() - u).count();
    }
    ours += std::chrono::duration<double>(Clock::now() - start).count();
  }
  // Five iterations make 3,000 steps, so 1.5 s in total reads as 500 us per step.
  const double steps = static_cast<double>(kSteps) * state.iterations();
  state.counters["direct_us_per_step"] = direct / steps * 1e6;
  state.counters["ours_us_per_step"] = ours / steps * 1e6;
  state.counters["update_us_per_step"] = update / steps * 1e6;
  // 1.2 s against 1.0 s gives 20; a negative value means ours was faster.
  state.counters["overhead_pct"] = (ours / direct - 1.0) * 100.0;
}

BENCHMARK(BM_RagdollsPairedOverhead)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

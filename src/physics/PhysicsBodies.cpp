// Bodies from the level's components: the build order, the rules that resolve each body's kind,
// layer and material, and the bodies that come and go while the level runs.
#include <algorithm>

#include <glm/glm.hpp>
#include <unordered_set>

#include "app/core/FiniteGate.h"
#include "app/core/Log.h"
#include "nav/NavComponents.h"
#include "physics/BodyMotionRules.h"
#include "physics/ColliderGeometry.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorldImpl.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "script/ScriptComponents.h"

namespace qs {

namespace {

constexpr int kAnimatedSearchDepth = 64;  // the entity and up to 63 ancestors

// The entity itself counts as its own first ancestor. The walk ends with false at a missing
// Parent, at an entity that is no longer valid, or once the depth is used up, so a parent cycle
// ends too.
bool HasAnimatedAncestor(const Registry& reg, Entity e, const std::unordered_set<Entity>& animated) {
  for (int depth = 0; depth < kAnimatedSearchDepth && reg.Valid(e); ++depth) {
    if (animated.count(e)) return true;
    const Parent* p = reg.TryGet<Parent>(e);
    if (!p) return false;
    e = p->parent;
  }
  return false;
}

bool HasScriptedAncestor(const Registry& reg, Entity e) {
  // No depth limit; the live entity count only stops a broken parent cycle.
  for (size_t guard = 0; guard <= reg.Alive() && reg.Valid(e); ++guard) {
    if (reg.AllOf<Script>(e)) return true;
    const Parent* p = reg.TryGet<Parent>(e);
    if (!p) return false;
    e = p->parent;
  }
  return false;
}

// Gives "" rather than null when there is no name, so the result can go straight to a %s. The
// pointer belongs to the component's string and is good only while that stays unchanged.
const char* EntityName(const Registry& reg, Entity e) {
  const NameComponent* n = reg.TryGet<NameComponent>(e);
  return n ? n->name.c_str() : "";
}

// Bullet multiplies motion by these factors per axis, so 0 blocks an axis and 1 leaves it free.
// Plane moves in x and y and turns about z; Top moves in x and z and turns about y.
void LockDegreesOfFreedom(btRigidBody& body, Lock2D lock) {
  btVector3 linear(1, 1, 1), angular(1, 1, 1);
  switch (lock) {
    case Lock2D::Plane: linear = btVector3(1, 1, 0); angular = btVector3(0, 0, 1); break;
    case Lock2D::Fixed: linear = btVector3(1, 1, 0); angular = btVector3(0, 0, 0); break;
    case Lock2D::Top: linear = btVector3(1, 0, 1); angular = btVector3(0, 1, 0); break;
    case Lock2D::TopFixed: linear = btVector3(1, 0, 1); angular = btVector3(0, 0, 0); break;
    default: break;
  }
  body.setLinearFactor(linear);
  body.setAngularFactor(angular);
}

// Vehicle bodies: a horse stands on a box, wheeled and tracked vehicles get a low centre of mass.
void ShapeVehicleBody(const Vehicle& vehicle, std::unique_ptr<BodyShape>& shape) {
  const glm::vec3 lo = shape->boundsMin, hi = shape->boundsMax;
  if (vehicle.kind == 3) {
    const glm::vec3 h = (hi - lo) * 0.5f;
    // The rounding is half the smallest half extent, at most 0.2 m: half extents of 0.3, 0.8 and
    // 1.2 give 0.15. If the box can't be made, the original shape stays.
    const float radius = std::min(0.5f * std::min({h.x, h.y, h.z}), 0.2f);
    ShapeResult box = MakeBoxShape(h, (lo + hi) * 0.5f, radius);
    if (box.shape) shape = std::move(box.shape);
  } else if (vehicle.kind <= 2) {
    const glm::vec3 c = shape->centerOfMass;
    // Lowers the centre of mass to 15% of the height and never raises it. With bounds from 0 to 2
    // and a centre at 1 the target is 0.3, so the offset is -0.7; a centre at 0.2 stays.
    const float offsetY = -std::max(0.0f, c.y - (lo.y + 0.15f * (hi.y - lo.y)));
    MoveCenterOfMass(*shape, c + glm::vec3(0.0f, offsetY, 0.0f));
  }
}

// The entity's collider triangles: its drawn meshes' positions (indices offset per mesh) when it
// has any, else the geometry given with the body; null for neither.
const ColliderGeometry* ColliderSource(const Registry& reg, Entity e, ColliderGeometry& gathered) {
  if (const MeshRenderer* mr = reg.TryGet<MeshRenderer>(e)) {
    for (const MeshPrimitive& primitive : mr->primitives) {
      if (!primitive.first) continue;
      // Each mesh's indices start at 0, so they are shifted by the points already gathered: after
      // a mesh of 24 vertices, index 0 of the next one becomes 24.
      const uint32_t base = static_cast<uint32_t>(gathered.points.size());
      for (const Vertex& v : primitive.first->vertices) gathered.points.push_back(v.position);
      for (uint32_t i : primitive.first->indices) gathered.indices.push_back(base + i);
    }
    // The result points into the caller's own `gathered`, which must therefore live until the
    // shape has been made from it.
    if (!gathered.points.empty()) return &gathered;
  }
  return reg.TryGet<ColliderGeometry>(e);
}

// The smallest half extent, used for continuous collision. The floor of 5 mm matters for flat
// shapes, because Bullet takes a motion threshold of 0 as "no continuous collision".
float InnerRadius(const BodyShape& shape) {
  const glm::vec3 h = (shape.boundsMax - shape.boundsMin) * 0.5f;
  return std::max(0.005f, std::min({h.x, h.y, h.z}));
}

}  // namespace

// Makes and registers the body but doesn't put it into the simulation: on {id, true} the caller
// still has to call AddToSimulation. On false nothing was registered.
std::pair<BodyId, bool> PhysicsWorld::Impl::CreateBody(Scene& scene, Entity entity, bool animated) {
  Registry& reg = scene.registry;
  const PhysicsBody* pb = reg.TryGet<PhysicsBody>(entity);
  if (!pb || pb->kind == static_cast<uint32_t>(BodyKind::None) || reg.AllOf<Template>(entity)) {
    return {kInvalidBody, false};
  }
  const bool scripted = HasScriptedAncestor(reg, entity);
  BodyKind kind = static_cast<BodyKind>(pb->kind);
  // The order of the cases decides. A static body under something that moves becomes kinematic so
  // that it can follow; a nav agent is kinematic unless it is a trigger; only a dynamic body that
  // is neither is unparented.
  if (kind == BodyKind::Static && (animated || scripted)) {
    kind = BodyKind::Kinematic;
  } else if (reg.AllOf<NavAgent>(entity)) {
    if (kind != BodyKind::Trigger) kind = BodyKind::Kinematic;
  } else if (kind == BodyKind::Dynamic) {
    scene.Unparent(entity);  // its Transform becomes its world pose
  }

  // Read after the Unparent above, so a dynamic body starts from its final pose. A rigid body's
  // transform holds no scale, so the scale goes into the shape instead.
  const Transform pose = Transform::FromMatrix(scene.WorldMatrix(entity));
  glm::vec3 scale = pose.scale;
  if (pb->piece) scale *= 0.9f;

  ColliderShape colliderKind = static_cast<ColliderShape>(pb->shape);
  // Bullet's triangle meshes are surfaces meant for bodies that aren't dynamic, so dynamic bodies
  // and triggers get the convex form instead.
  if (colliderKind == ColliderShape::Mesh && (kind == BodyKind::Dynamic || kind == BodyKind::Trigger)) {
    colliderKind = ColliderShape::Convex;
  }
  ColliderGeometry gathered;
  ShapeResult made = MakeShape(ColliderSource(reg, entity, gathered), reg.TryGet<Sprite>(entity), scale, colliderKind);
  if (!made.shape) {
    Log("warn ", "Collider for '%s' failed: %s", EntityName(reg, entity), made.error.c_str());
    return {kInvalidBody, false};
  }
  std::unique_ptr<BodyShape> shape = std::move(made.shape);
  const Vehicle* vehicle = kind == BodyKind::Dynamic ? reg.TryGet<Vehicle>(entity) : nullptr;
  // Must come before the inertia and the start transform below, since both depend on the shape and
  // its centre of mass.
  if (vehicle) ShapeVehicleBody(*vehicle, shape);

  const bool sensor = kind == BodyKind::Trigger;
  // A trigger counts as moving only when an animation or a script may carry it. It then also gets
  // the kinematic flag below; a trigger that stays put goes on the static layer.
  const bool moving = kind == BodyKind::Dynamic || kind == BodyKind::Kinematic ||
                      (sensor && (animated || scripted));
  ObjectLayer layer = moving ? kLayerMoving : kLayerStatic;
  if (kind == BodyKind::Kinematic && pb->on_bone) layer = kLayerNothing;

  const bool dynamic = kind == BodyKind::Dynamic;
  // Bullet treats mass 0 as not dynamic, so a dynamic body is held to at least 0.01 and the other
  // kinds get exactly 0.
  const float mass = dynamic ? std::max(0.01f, pb->mass) : 0.0f;
  btVector3 inertia(0, 0, 0);
  if (dynamic) shape->collision->calculateLocalInertia(mass, inertia);
  btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, shape->collision, inertia);
  const glm::quat rotation = glm::normalize(pose.rotation);
  // Bullet places a body by its centre of mass, not by the entity's origin, so the offset is
  // turned with the body. An offset of (0, 0.5, 0) turned 90 degrees about z becomes (-0.5, 0, 0).
  info.m_startWorldTransform = btTransform(ToBt(rotation), ToBt(pose.position + rotation * shape->centerOfMass));
  info.m_friction = pb->friction;
  info.m_restitution = pb->restitution;
  info.m_linearDamping = BulletDamping(pb->damping);
  info.m_angularDamping = BulletDamping(pb->damping);
  // A box a float can't hold breaks Bullet's tree builder (it writes before its own array).
  btVector3 lo, hi;
  shape->collision->getAabb(info.m_startWorldTransform, lo, hi);
  if (!WithinReach(ToGlm(lo)) || !WithinReach(ToGlm(hi))) {
    Log("warn ", "Physics: the body of '%s' reaches beyond the world's reach of %g m; it is left out",
        EntityName(reg, entity), kWorldReach);
    return {kInvalidBody, false};
  }
  auto body = std::make_unique<btRigidBody>(info);
  body->setInterpolationWorldTransform(info.m_startWorldTransform);

  if (shape->meshEdges) {
    body->setCollisionFlags(body->getCollisionFlags() | btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK);
  }
  // The sensor still reports overlaps but pushes nothing. The character's sensor test picks out
  // its objects by this very flag.
  if (sensor) body->setCollisionFlags(body->getCollisionFlags() | btCollisionObject::CF_NO_CONTACT_RESPONSE);
  if (moving && !dynamic) {
    // With mass 0 Bullet has marked the body static. The flag is swapped for the kinematic one
    // because this body will be moved from outside.
    body->setCollisionFlags((body->getCollisionFlags() & ~btCollisionObject::CF_STATIC_OBJECT) |
                            btCollisionObject::CF_KINEMATIC_OBJECT);
  }
  if (dynamic) {
    if (!pb->piece) {
      // Beyond a motion of r in one step Bullet sweeps a sphere of half that radius, so fast
      // bodies don't pass through thin walls. Half extents of 0.5, 0.2 and 0.4 give a threshold of
      // 0.2 and a sphere of 0.1.
      const float r = InnerRadius(*shape);
      body->setCcdMotionThreshold(r);
      body->setCcdSweptSphereRadius(0.5f * r);
    }
    const Lock2D lock = static_cast<Lock2D>(pb->plane_lock);
    LockDegreesOfFreedom(*body, lock);
    // Replaces the level's own damping, which was set through `info`.
    if (lock == Lock2D::Top || lock == Lock2D::TopFixed) body->setDamping(BulletDamping(2.0f), BulletDamping(3.0f));
    // Comes after the lock because it overrides the lock's factors: this kind moves along all axes
    // but turns only about the vertical, so it can't tip over.
    if (vehicle && vehicle->kind == 3) {
      body->setLinearFactor(btVector3(1, 1, 1));
      body->setAngularFactor(btVector3(0, 1, 0));
      body->setFriction(0.0f);
    } else if (vehicle && vehicle->kind == 4) {
      body->setFriction(std::min(0.05f, pb->friction));
    }
    body->updateInertiaTensor();
    ApplySleepRule(*body);
  }

  // The table takes over both body and shape; from here on they are reached through the
  // identifier.
  const BodyId id = ids.Add(std::move(body), std::move(shape), layer, sensor);
  if (id == kInvalidBody) {
    Log("warn ", "Out of physics bodies");
    return {kInvalidBody, false};
  }
  reg.Get<PhysicsBody>(entity).body_id = static_cast<int32_t>(id);
  BodyRecord record;
  record.body = id;
  record.kind = static_cast<uint32_t>(kind);
  BodyRecord& stored = bodies[entity] = record;
  BodyIdTable::Slot* slot = ids.Find(id);
  slot->entity = entity;
  // The slot points at the record inside `bodies`, so a record may only be erased after its
  // identifier is out of the table, as RemoveEntity does.
  slot->record = &stored;
  ids.Touch();
  // Counts by the resolved kind, not the component's. RemoveEntity subtracts by the same stored
  // kind, which keeps the count balanced.
  if (kind == BodyKind::Kinematic || kind == BodyKind::Trigger) ++followedBodies;
  bodyEntities[id] = entity;
  return {id, true};
}

void PhysicsWorld::Build(Scene& scene) {
  Impl& w = *m_impl;
  w.Reset();
  w.held = NullEntity;
  w.nothingHeldLastFrame = true;
  w.holdVelocity = glm::vec3(0.0f);
  w.holdGathered = 0.0f;
  buoyancy.clear();
  w.fluidContacts.clear();
  w.stepCount = 0;

  w.gravity = scene.settings.gravity;
  w.system->setGravity(ToBt(w.gravity));
  // Rigid bodies take their gravity from the world, while Bullet's soft bodies read it from this
  // separate world info, so both must be set.
  w.system->getWorldInfo().m_gravity = ToBt(w.gravity);

  std::unordered_set<Entity> animated;
  for (const AnimationClip& clip : scene.clips) {
    for (const AnimationChannel& channel : clip.channels) animated.insert(channel.target);
  }

  std::vector<BodyId> made;
  if (const Storage<PhysicsBody>* storage = scene.registry.FindStorage<PhysicsBody>()) {
    const std::vector<Entity> entities = storage->Entities();
    // Runs over a copy of the list from last to first; testing before the decrement keeps the
    // unsigned index from wrapping, and an empty list does nothing.
    for (size_t i = entities.size(); i-- > 0;) {
      const bool isAnimated = HasAnimatedAncestor(scene.registry, entities[i], animated);
      auto [id, ok] = w.CreateBody(scene, entities[i], isAnimated);
      if (ok) made.push_back(id);
    }
  }
  for (BodyId id : made) w.AddToSimulation(id);
  // Rebuilds the broad phase's trees once, after all the level's bodies are in.
  w.broadphase->optimize();
  scene.UpdateWorldTransforms();
  if (const Storage<Vehicle>* storage = scene.registry.FindStorage<Vehicle>()) {
    const std::vector<Entity> entities = storage->Entities();
    for (size_t i = entities.size(); i-- > 0;) CreateVehicle(scene, entities[i]);
  }

  Log("info ", "Physics: %zu bodies, %zu vehicles", w.bodies.size(), VehicleCount());
  w.softBodies->Reset(scene);
  // Joints come last because a joint can only be made once both of its bodies are in the
  // simulation. Collect clears the old state, then MakePending makes what is due.
  w.joints->Collect(scene);
  w.joints->MakePending(scene);
}

bool PhysicsWorld::AddEntity(Scene& scene, Entity entity) {
  Impl& w = *m_impl;
  // An entity that already has a body counts as success, even while that body is disabled.
  if (w.bodies.count(entity)) return true;
  if (!w.system) return false;
  auto [id, ok] = w.CreateBody(scene, entity, false);
  if (!ok) return false;
  w.AddToSimulation(id);
  return true;
}

void PhysicsWorld::RemoveEntity(Entity entity) {
  Impl& w = *m_impl;
  auto it = w.bodies.find(entity);
  if (it == w.bodies.end()) return;
  // A copy, because the record's kind is still needed after the map entry is erased.
  const BodyRecord record = it->second;
  // Joints and the vehicle are taken out first, while the body they hold still exists; then the
  // body leaves the simulation, and only then the table.
  if (w.joints) w.joints->RemoveEntity(entity);
  RemoveVehicle(entity);
  if (record.inSimulation) w.RemoveFromSimulation(record.body);
  w.ids.Remove(record.body);
  w.bodyEntities.erase(record.body);
  w.characterSensors.erase(record.body);
  w.bodies.erase(it);
  w.ids.Touch();
  if (record.kind == static_cast<uint32_t>(BodyKind::Kinematic) || record.kind == static_cast<uint32_t>(BodyKind::Trigger)) {
    --w.followedBodies;
  }
  if (w.held == entity) w.held = NullEntity;
}

void PhysicsWorld::SetBodyEnabled(Entity entity, bool enabled) {
  Impl& w = *m_impl;
  auto it = w.bodies.find(entity);
  if (it == w.bodies.end() || it->second.inSimulation == enabled) return;
  if (enabled) {
    w.AddToSimulation(it->second.body);
  } else {
    // The body keeps its identifier and record while disabled. Its joints must leave before it
    // does, and are made again once it is back.
    if (w.joints) w.joints->RemoveEntity(entity);
    w.RemoveFromSimulation(it->second.body);
    if (w.held == entity) w.held = NullEntity;
  }
  it->second.inSimulation = enabled;
}

}  // namespace qs

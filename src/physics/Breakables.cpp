// Breaking objects into their pieces, and ageing the pieces away.
#include "physics/Breakables.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <glm/geometric.hpp>

#include "app/core/Log.h"
#include "physics/PhysicsComponents.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "script/ScriptSystem.h"

namespace qs {

namespace {

constexpr float kPieceDensity = 400.0f;  // kg/m^3 of a piece of an object without dynamic mass
// In kg, applied after the mass is shared out, so many tiny pieces can together weigh more than
// the object did.
constexpr float kMinPieceMass = 0.2f;
constexpr float kMinPieceVolume = 0.0001f;

// A strength of zero or less means impacts never break the object; BreakObject doesn't look at
// strength, so a direct call still does.
bool Breaks(const Registry& reg, Entity e, float impulse) {
  if (e == NullEntity || !reg.Valid(e)) return false;
  const Breakable* b = reg.TryGet<Breakable>(e);
  return b && !b->broken && b->strength > 0.0f && b->strength <= impulse;
}

// The piece's bounding-box volume in the world: the first mesh's bounds under its world scale.
float PieceVolume(const Scene& scene, Entity piece) {
  const MeshRenderer* mr = scene.registry.TryGet<MeshRenderer>(piece);
  // No mesh gives 0, not the minimum volume; the piece then ends up with kMinPieceMass.
  if (!mr || mr->primitives.empty() || !mr->primitives.front().first) return 0.0f;
  const Mesh& mesh = *mr->primitives.front().first;
  const glm::vec3 extent = glm::max(mesh.bounds_max - mesh.bounds_min, glm::vec3(0.0f));
  const glm::vec3 size = extent * ScaleOf(scene.WorldMatrix(piece));
  return std::max(kMinPieceVolume, size.x * size.y * size.z);
}

// Returns a copy, so the caller can unparent the pieces while looping over them.
std::vector<Entity> PiecesOf(const Registry& reg, Entity object) {
  std::vector<Entity> pieces;
  const Storage<BreakablePiece>* tagged = reg.FindStorage<BreakablePiece>();
  if (!tagged) return pieces;
  for (Entity e : tagged->Entities()) {
    const Parent* p = reg.TryGet<Parent>(e);
    if (p && p->parent == object) pieces.push_back(e);
  }
  return pieces;
}

PhysicsBody PieceBody(float mass) {
  PhysicsBody body;
  body.kind = static_cast<uint32_t>(BodyKind::Dynamic);
  body.shape = static_cast<uint32_t>(ColliderShape::Convex);
  body.mass = mass;
  body.friction = 0.7f;
  body.restitution = 0.15f;
  body.grabbable = true;
  body.nav_ignore = false;
  body.on_bone = false;
  body.piece = true;
  body.plane_lock = static_cast<uint8_t>(Lock2D::None);
  body.body_id = -1;
  return body;
}

}  // namespace

// The time goes through int64_t because converting a negative or too large float straight to
// uint32_t is undefined; the narrowing after it just wraps.
BreakRandom::BreakRandom(float now, Entity entity)
    : m_state(static_cast<uint32_t>(static_cast<int64_t>(now * 1000.0f)) -
              static_cast<uint32_t>(entity) * 1640531535u) {}

float BreakRandom::Next() {
  m_state = m_state * 1664525u + 1013904223u;
  // The top 24 bits fit a float exactly, so the largest result is just under 1 and never rounds up
  // to it.
  return static_cast<float>(m_state >> 8) * (1.0f / 16777216.0f);
}

float PieceLaunchSpeed(float impulse, float mass, float r) {
  // Impulse 100 on mass 20 gives 15 m/s, halved to 7.5 at r = 2. The clamp comes before the
  // falloff, so distant pieces may fly slower than 2.5.
  return std::clamp(3.0f * impulse / std::max(1.0f, mass), 2.5f, 25.0f) / (0.5f * r + 1.0f);
}

std::vector<BreakRecord> FindBreaks(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts,
                                    const std::vector<PhysicsWorld::Impact>& impacts, float now,
                                    const std::function<bool(Entity)>& allow) {
  Registry& reg = scene.registry;
  std::vector<BreakRecord> broken;
  for (const PhysicsWorld::Impact& impact : impacts) {
    const Entity held = physics.HeldEntity();
    if (held != NullEntity && (impact.a == held || impact.b == held)) continue;
    for (Entity e : {impact.a, impact.b}) {
      // An object named by several impacts breaks at the first strong enough one that is allowed;
      // its broken flag stops the rest.
      if (!Breaks(reg, e, impact.impulse) || (allow && !allow(e))) continue;
      if (BreakObject(scene, physics, scripts, e, impact.point, impact.impulse, now)) {
        broken.push_back({e, impact.point, impact.impulse});
      }
    }
  }

  // Destroyed after the walk, since removing entities inside Each would change the storage being
  // iterated.
  std::vector<Entity> gone;
  reg.View<BreakablePiece, Transform>().Each([&](Entity e, BreakablePiece& piece, Transform& t) {
    const float expiry = piece.expiry;
    // A negative expiry marks a piece that doesn't age.
    if (expiry < 0.0f || expiry > now) return;
    if (now - expiry >= 1.0f) {
      gone.push_back(e);
    } else {
      // With expiry 10 the scale is 0.75 at 10.25; the floor keeps it above zero until the piece
      // goes at 11.
      t.scale = glm::vec3(std::max(0.02f, 1.0f - (now - expiry)));
    }
  });
  for (Entity e : gone) scripts.DestroyEntity(e);
  return broken;
}

bool BreakObject(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts, Entity entity,
                 glm::vec3 point, float impulse, float now) {
  Registry& reg = scene.registry;
  if (!reg.Valid(entity)) return false;
  Breakable* breakable = reg.TryGet<Breakable>(entity);
  if (!breakable || breakable->broken) return false;
  // Set before any other work, so a script that asks again from on_break gets false.
  breakable->broken = true;
  const float lifetime = breakable->piece_lifetime;

  // Velocity, mass and pieces are read before the body is removed and the children are unparented.
  const glm::vec3 before = physics.GetVelocity(entity);
  const PhysicsBody* body = reg.TryGet<PhysicsBody>(entity);
  const float mass = body && body->kind == static_cast<uint32_t>(BodyKind::Dynamic) ? body->mass : 0.0f;
  const std::vector<Entity> pieces = PiecesOf(reg, entity);

  physics.RemoveEntity(entity);
  if (MeshRenderer* mr = reg.TryGet<MeshRenderer>(entity)) mr->visible = false;
  // PieceVolume reads world matrices, so they must be current here.
  scene.UpdateWorldTransforms();

  std::vector<float> volumes;
  float total = 0.0f;
  for (Entity piece : pieces) {
    volumes.push_back(PieceVolume(scene, piece));
    total += volumes.back();
  }

  BreakRandom random(now, entity);
  const float launchMass = mass > 0.0f ? mass : kPieceDensity * total;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Entity piece = pieces[i];
    scene.Unparent(piece);
    if (MeshRenderer* mr = reg.TryGet<MeshRenderer>(piece)) mr->visible = true;
    // By volume: 30 kg over 0.01 and 0.02 m^3 gives 10 and 20 kg. The minimum in the divisor
    // avoids 0 / 0 when no piece has a mesh.
    const float share = mass > 0.0f ? mass * volumes[i] / std::max(kMinPieceVolume, total) : kPieceDensity * volumes[i];
    reg.EmplaceOrReplace<PhysicsBody>(piece, PieceBody(std::max(kMinPieceMass, share)));
    // Unparenting changed the hierarchy; the world matrix read below must reflect it.
    scene.UpdateWorldTransforms();
    physics.AddEntity(scene, piece);

    const glm::vec3 d = glm::vec3(scene.WorldMatrix(piece)[3]) - point;
    const float r = glm::length(d);
    // A piece centred on the impact point has no direction away from it, so it goes straight up.
    const glm::vec3 direction = r > 0.001f ? d / r : glm::vec3(0.0f, 1.0f, 0.0f);
    const float speed = PieceLaunchSpeed(impulse, launchMass, r);
    // Draw order is part of the result: reordering these changes how a given seed scatters.
    const float u1 = random.Next();
    const float u2 = random.Next();
    const float u3 = random.Next();
    const glm::vec3 jitter((u3 - 0.5f) * 1.5f, u2 * 0.75f, (u1 - 0.5f) * 1.5f);
    physics.SetVelocity(piece, direction * speed + before + jitter);

    if (lifetime > 0.0f) {
      const float u4 = random.Next();
      // Spreads expiries over two seconds, so the pieces don't all vanish together.
      reg.Get<BreakablePiece>(piece).expiry = lifetime + now + 2.0f * u4;
    }
  }

  if (pieces.empty()) {
    const NameComponent* name = reg.TryGet<NameComponent>(entity);
    Log("warn ", "'%s' broke, but it has no pieces (was it exported with Breakable on?)",
        name ? name->name.c_str() : "");
  }
  // Last, so the script finds the pieces already released and moving.
  scripts.CallEntityHook(entity, "on_break");
  return true;
}

}  // namespace qs

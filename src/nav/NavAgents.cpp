// Agents of the crowd: joining and leaving it, the commands scripts give them, and the per-frame
// step that advances the tile cache and the crowd and writes the agents back into their transforms.
#include "nav/NavigationImpl.h"

#include "nav/NavComponents.h"
#include "physics/SoftBodyComponents.h"
#include "render/Mesh.h"
#include "scene/Scene.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>

namespace qs {

namespace {

// Keeps the entities' NavAgent components and the agents of Detour's crowd in step. An agent's
// crowd_index links the two, with a negative value meaning it isn't in the crowd. Once joined, the
// crowd owns the position: Update steps it and overwrites the transform, so moving the entity by
// hand needs ResetAgent to take hold. Commands go to the crowd at once but show in the transform
// only after the next Update. The calls do nothing harmful before a mesh is built, since each
// checks for the crowd or gets a null agent back.
constexpr float kTurnSpeed = 0.2f;  // agents at this speed or slower keep their rotation

dtCrowdAgentParams ParamsOf(const NavAgent& agent) {
  dtCrowdAgentParams p{};
  p.radius = agent.radius;
  p.height = agent.height;
  p.maxAcceleration = agent.max_acceleration;
  p.maxSpeed = agent.max_speed;
  // The ranges grow with the agent: a radius of 0.35 looks 4.2 around for neighbours and 10.5
  // along its path for shortcuts.
  p.collisionQueryRange = agent.radius * 12.0f;
  p.pathOptimizationRange = agent.radius * 30.0f;
  p.separationWeight = 2.0f;
  p.updateFlags = DT_CROWD_ANTICIPATE_TURNS | DT_CROWD_OBSTACLE_AVOIDANCE | DT_CROWD_SEPARATION |
                  DT_CROWD_OPTIMIZE_VIS | DT_CROWD_OPTIMIZE_TOPO;
  p.obstacleAvoidanceType = 3;
  // Filter 0 is the one Navigation::Build sets to walkable and not closed.
  p.queryFilterType = 0;
  p.userData = nullptr;
  return p;
}

// The lowest world Y of the entity's mesh vertices, or none.
std::optional<float> LowestVertexY(const Scene& scene, Entity entity, const glm::mat4& world) {
  const MeshRenderer* renderer = scene.registry.TryGet<MeshRenderer>(entity);
  if (!renderer) return std::nullopt;
  // A start value no real vertex reaches; if it is still there at the end, the mesh held no
  // vertices.
  float lowest = 1e30f;
  for (const MeshPrimitive& primitive : renderer->primitives) {
    if (!primitive.first) continue;
    for (const Vertex& vertex : primitive.first->vertices) {
      // Each vertex is taken through the world matrix because a rotated or scaled mesh may have
      // another lowest point than it has in its own space.
      lowest = std::min(lowest, (world * glm::vec4(vertex.position, 1.0f)).y);
    }
  }
  if (lowest >= 1e29f) return std::nullopt;
  return lowest;
}

// Turns `from` toward `to` by t along the shorter arc.
glm::quat ShortSlerp(const glm::quat& from, glm::quat to, float t) {
  float d = glm::dot(from, to);
  // A quaternion and its negative are the same rotation, so a negative dot product means the other
  // sign is nearer: -0.6 becomes 0.6 and the turn takes the short way.
  if (d < 0.0f) {
    to = -to;
    d = -d;
  }
  // Nearly equal rotations have a sine close to 0, which the formula below would divide by, so
  // they are blended linearly.
  if (d > 1.0f - 1.1920929e-7f) return from * (1.0f - t) + to * t;
  const float angle = std::acos(d);
  const float s = std::sin(angle);
  return from * (std::sin((1.0f - t) * angle) / s) + to * (std::sin(t * angle) / s);
}

// The rotation whose -Z axis points along the horizontal direction, Y up.
glm::quat LookAlong(glm::vec3 direction) {
  const glm::vec3 up(0.0f, 1.0f, 0.0f);
  // For the direction (0, 0, -1), back is (0, 0, 1), right (1, 0, 0) and up (0, 1, 0), which is
  // the identity rotation.
  const glm::vec3 back = -direction;
  glm::vec3 right = glm::cross(up, back);
  // The floor on the squared length avoids dividing by zero when the direction is vertical.
  right /= std::sqrt(std::max(glm::dot(right, right), 0.00001f));
  const glm::vec3 trueUp = glm::cross(back, right);
  return glm::quat_cast(glm::mat3(right, trueUp, back));
}

}  // namespace

// Crowd slots are reused and may be empty, so an index in range isn't enough: the slot must also
// be active.
const dtCrowdAgent* ActiveCrowdAgent(dtCrowd* crowd, int32_t index) {
  if (!crowd || index < 0 || index >= crowd->getAgentCount()) return nullptr;
  const dtCrowdAgent* agent = crowd->getAgent(index);
  return agent && agent->active ? agent : nullptr;
}

dtPolyRef Navigation::Impl::Snap(glm::vec3 point, glm::vec3& snapped) const {
  if (!query) return 0;
  dtPolyRef poly = 0;
  float nearest[3];
  // Detour reports success with polygon 0 when nothing lies within the extents, so both are
  // tested. On failure snapped keeps its value, which AddAgent relies on.
  if (dtStatusFailed(query->findNearestPoly(&point.x, kSnapExtents, &filter, &poly, nearest)) || poly == 0) return 0;
  snapped = glm::vec3(nearest[0], nearest[1], nearest[2]);
  return poly;
}

bool Navigation::AddAgent(Scene& scene, Entity entity) {
  Impl& s = *impl;
  NavAgent* agent = scene.registry.Valid(entity) ? scene.registry.TryGet<NavAgent>(entity) : nullptr;
  // An entity already in the crowd is refused, or its first slot would be lost and keep walking
  // with no owner.
  if (!s.crowd || !agent || agent->crowd_index >= 0) return false;
  const glm::mat4 world = scene.WorldMatrix(entity);
  const glm::vec3 position(world[3]);
  const float foot = LowestVertexY(scene, entity, world).value_or(position.y);
  // The crowd tracks feet, the transform its origin. An origin at height 1.0 with its lowest
  // vertex at 0.1 gives 0.9, which Update adds back.
  agent->foot_offset = position.y - foot;
  glm::vec3 place(position.x, foot, position.z);
  // The point goes in by value and out by reference, so with no polygon near the agent joins at
  // the unsnapped place.
  s.Snap(place, place);
  const dtCrowdAgentParams params = ParamsOf(*agent);
  agent->crowd_index = s.crowd->addAgent(&place.x, &params);
  return agent->crowd_index >= 0;
}

void Navigation::RemoveAgent(Scene& scene, Entity entity) {
  NavAgent* agent = scene.registry.Valid(entity) ? scene.registry.TryGet<NavAgent>(entity) : nullptr;
  if (!impl->crowd || !agent || agent->crowd_index < 0) return;
  impl->crowd->removeAgent(agent->crowd_index);
  agent->crowd_index = -1;
}

// Leaves the crowd and joins again from the current world matrix, which also measures the foot
// offset afresh. Any target is dropped.
void Navigation::ResetAgent(Scene& scene, Entity entity) {
  NavAgent* agent = scene.registry.Valid(entity) ? scene.registry.TryGet<NavAgent>(entity) : nullptr;
  if (!impl->crowd || !agent || agent->crowd_index < 0) return;
  impl->crowd->removeAgent(agent->crowd_index);
  agent->crowd_index = -1;
  agent->has_target = false;
  AddAgent(scene, entity);
}

bool Navigation::MoveTo(Scene& scene, Entity entity, glm::vec3 point) {
  Impl& s = *impl;
  NavAgent* agent = scene.registry.Valid(entity) ? scene.registry.TryGet<NavAgent>(entity) : nullptr;
  if (!s.crowd || !agent) return false;
  // An agent outside the crowd joins on its first command.
  if (agent->crowd_index < 0 && !AddAgent(scene, entity)) return false;
  glm::vec3 snapped;
  const dtPolyRef poly = s.Snap(point, snapped);
  // With no mesh near the point, the agent's earlier target stays in force.
  if (poly == 0) return false;
  agent->has_target = true;
  // The snapped point is kept, not the one asked for, because Arrived must measure to a place on
  // the mesh.
  agent->target = snapped;
  return s.crowd->requestMoveTarget(agent->crowd_index, poly, &snapped.x);
}

void Navigation::Stop(Scene& scene, Entity entity) {
  NavAgent* agent = scene.registry.Valid(entity) ? scene.registry.TryGet<NavAgent>(entity) : nullptr;
  if (!impl->crowd || !agent || agent->crowd_index < 0) return;
  impl->crowd->resetMoveTarget(agent->crowd_index);
  agent->has_target = false;
}

void Navigation::SetAgentSpeed(Scene& scene, Entity entity, float speed) {
  NavAgent* agent = scene.registry.Valid(entity) ? scene.registry.TryGet<NavAgent>(entity) : nullptr;
  if (!agent) return;
  // Stored even outside the crowd, so ParamsOf picks it up when the agent joins.
  agent->max_speed = speed;
  const dtCrowdAgent* crowdAgent = ActiveCrowdAgent(impl->crowd, agent->crowd_index);
  if (!crowdAgent) return;
  // Starting from the live parameters changes the speed and leaves the rest as it was.
  dtCrowdAgentParams params = crowdAgent->params;
  params.maxSpeed = speed;
  impl->crowd->updateAgentParameters(agent->crowd_index, &params);
}

glm::vec3 Navigation::AgentVelocity(Scene& scene, Entity entity) const {
  const NavAgent* agent = scene.registry.Valid(entity) ? scene.registry.TryGet<NavAgent>(entity) : nullptr;
  const dtCrowdAgent* crowdAgent = agent ? ActiveCrowdAgent(impl->crowd, agent->crowd_index) : nullptr;
  if (!crowdAgent) return glm::vec3(0.0f);
  return glm::vec3(crowdAgent->vel[0], crowdAgent->vel[1], crowdAgent->vel[2]);
}

bool Navigation::Arrived(Scene& scene, Entity entity) const {
  const NavAgent* agent = scene.registry.Valid(entity) ? scene.registry.TryGet<NavAgent>(entity) : nullptr;
  const dtCrowdAgent* crowdAgent = agent ? ActiveCrowdAgent(impl->crowd, agent->crowd_index) : nullptr;
  // No target or no crowd agent counts as arrived, so a script waiting for arrival isn't left
  // waiting.
  if (!crowdAgent || !agent->has_target) return true;
  const float dx = crowdAgent->npos[0] - agent->target.x;
  const float dz = crowdAgent->npos[2] - agent->target.z;
  // Height is left out: an agent off by 0.3 in x and 0.4 in z is 0.5 away whatever its y.
  return std::sqrt(dx * dx + dz * dz) < ArrivalRadius(agent->radius);
}

size_t Navigation::BodyObstacleCount() const { return impl->bodyObstacles.size(); }

void Navigation::Update(Scene& scene, PhysicsWorld* physics, float dt) {
  Impl& s = *impl;
  // Written this way round so that a dt that isn't a number is refused along with zero and
  // negative ones.
  if (!s.crowd || !(dt > 0.0f)) return;
  // Obstacles come first, then the tile cache that carves them, then the crowd, so agents are
  // stepped on the mesh as it stands after this frame's changes.
  s.UpdateObstacleStates(scene, false);
  if (physics) s.UpdateBodyObstacles(scene, *physics);
  if (s.tileCache) s.tileCache->update(dt, s.navMesh);
  if (s.changed) {
    s.changed = false;
    s.RefreshDebugLines(*this);
  }
  s.crowd->update(dt, nullptr);
  for (Entity entity : scene.registry.View<NavAgent, Transform>().Collect()) {
    NavAgent& agent = scene.registry.Get<NavAgent>(entity);
    // A ragdolled entity keeps its transform, though its crowd agent has been stepped with the
    // others.
    if (agent.crowd_index < 0 || scene.registry.AllOf<Ragdolled>(entity)) continue;
    const dtCrowdAgent* crowdAgent = ActiveCrowdAgent(s.crowd, agent.crowd_index);
    if (!crowdAgent) continue;
    // The target is cleared on arrival, so Arrived stays true even if neighbours push the agent
    // away afterwards.
    if (agent.has_target && Arrived(scene, entity)) {
      s.crowd->resetMoveTarget(agent.crowd_index);
      agent.has_target = false;
    }
    glm::mat4 parentWorld(1.0f);
    glm::quat parentRotation(1.0f, 0.0f, 0.0f, 0.0f);
    if (const Parent* parent = scene.registry.TryGet<Parent>(entity); parent && scene.registry.Valid(parent->parent)) {
      parentWorld = scene.WorldMatrix(parent->parent);
      parentRotation = RotationOf(parentWorld);
    }
    Transform& transform = scene.registry.Get<Transform>(entity);
    const glm::vec3 feet(crowdAgent->npos[0], crowdAgent->npos[1] + agent.foot_offset, crowdAgent->npos[2]);
    // The crowd works in world space and the transform in the parent's, so the parent's matrix is
    // undone; without a valid parent it is the identity.
    transform.position = glm::vec3(glm::inverse(parentWorld) * glm::vec4(feet, 1.0f));
    const glm::vec3 v(crowdAgent->vel[0], crowdAgent->vel[1], crowdAgent->vel[2]);
    const float horizontal = std::sqrt(v.x * v.x + v.z * v.z);
    // A crowd walking at a maximum speed of 0.2 reports a hair above it (float rounding): still slow.
    if (horizontal > kTurnSpeed + 1e-5f) {
      // Dropping the vertical speed keeps the agent upright on slopes. The test above also rules
      // out a division by zero.
      const glm::quat target = glm::inverse(parentRotation) * LookAlong(glm::vec3(v.x, 0.0f, v.z) / horizontal);
      // Turns by a share of what is left: about 13% at 60 frames a second. From 0.125 s upward the
      // share is held at 1, so a long frame can't overshoot.
      transform.rotation = ShortSlerp(transform.rotation, target, std::min(1.0f, 8.0f * dt));
    }
  }
}

}  // namespace qs

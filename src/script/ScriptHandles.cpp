// Entity handles in the script frame: the validity test every member applies, world position and
// rotation read and written for scripts (moving the player's character and dynamic bodies with
// the entity), local axes as world directions, and entity events for the network.
#include "app/core/Camera.h"
#include "app/core/GameContext.h"
#include "nav/NavComponents.h"
#include "nav/Navigation.h"
#include "net/Network.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "script/ScriptFrame.h"
#include "script/ScriptSystemImpl.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <nlohmann/json.hpp>

namespace qs {

namespace {

// A body of the dynamic kind that the physics world holds.
bool HasDynamicBody(const GameContext& context, Entity entity) {
  // Both tests are needed: the component only says which kind the body should be, while HasBody
  // tells whether the physics world holds one to move.
  if (!context.physics || !context.physics->HasBody(entity)) return false;
  const PhysicsBody* body = context.scene->registry.TryGet<PhysicsBody>(entity);
  return body && body->kind == static_cast<uint32_t>(BodyKind::Dynamic);
}

}  // namespace

bool ScriptSystem::Impl::EntValid(Entity entity) const {
  // Safe to call before a context or scene is set. An entity without a Transform also counts as
  // invalid, which lets the members below read its Transform and world matrix straight away.
  if (entity == NullEntity || !context || !context->scene) return false;
  const Registry& registry = context->scene->registry;
  return registry.Valid(entity) && registry.AllOf<Transform>(entity);
}

glm::vec3 ScriptSystem::Impl::EntityPosition(Entity entity) const {
  if (!EntValid(entity)) return glm::vec3(0.0f);
  // The fourth column of the world matrix is the translation, so a child entity reports its place
  // in the world and not its offset from the parent. An invalid entity reports the origin.
  return YUpToZUp(glm::vec3(context->scene->WorldMatrix(entity)[3]));
}

void ScriptSystem::Impl::SetEntityPosition(Entity entity, const glm::vec3& scriptPosition) {
  if (!EntValid(entity)) return;
  Scene& scene = *context->scene;
  const glm::vec3 p = ZUpToYUp(scriptPosition);
  // The player takes its own path: the character in the physics world is teleported along with the
  // Transform, so the two agree on the position. The steps below are skipped.
  if (entity == context->player) {
    if (context->physics) context->physics->TeleportCharacter(p);
    scene.registry.Get<Transform>(entity).position = p;
    return;
  }
  glm::mat4 world = scene.WorldMatrix(entity);
  // Only the translation column is replaced, so the entity's world rotation and scale carry over.
  world[3] = glm::vec4(p, 1.0f);
  scene.SetWorldMatrix(entity, world);
  if (HasDynamicBody(*context, entity)) {
    context->physics->SetBodyTransform(entity, p, scene.registry.Get<Transform>(entity).rotation);
  }
  // Agents riding on the entity (or being it) are put back on the mesh where they now stand.
  if (!context->navigation) return;
  const Storage<NavAgent>* agents = scene.registry.FindStorage<NavAgent>();
  if (!agents) return;
  const std::vector<Entity> stored = agents->Entities();
  // Counts down over a copy of the entity list, testing before the decrement: three agents are
  // visited as 2, 1, 0, and an empty list ends at once without wrapping the unsigned index.
  for (size_t i = stored.size(); i-- > 0;) {
    Entity link = stored[i];
    // Climbs from the agent through its parents until it meets the moved entity or runs out of
    // valid links. The limit on links ends the climb even if the parents form a loop.
    for (int links = 0; links <= kMaxChainLinks && scene.registry.Valid(link); ++links) {
      if (link == entity) {
        context->navigation->ResetAgent(scene, stored[i]);
        break;
      }
      const Parent* parent = scene.registry.TryGet<Parent>(link);
      link = parent ? parent->parent : NullEntity;
    }
  }
}

// Needs a valid entity, since nothing is checked here, and a rotation already in the Y-up frame.
// World position and scale are taken from the current matrix and rebuilt around the new rotation.
void ScriptSystem::Impl::SetEntityRotation(Entity entity, const glm::quat& rotation) {
  Scene& scene = *context->scene;
  const glm::mat4 world = scene.WorldMatrix(entity);
  Transform placed;
  placed.position = glm::vec3(world[3]);
  placed.rotation = rotation;
  placed.scale = ScaleOf(world);
  scene.SetWorldMatrix(entity, placed.Matrix());
  if (HasDynamicBody(*context, entity)) context->physics->SetBodyTransform(entity, placed.position, rotation);
}

glm::vec3 ScriptSystem::Impl::EntityAxis(Entity entity, const glm::vec3& axis) const {
  if (!EntValid(entity)) return glm::vec3(0.0f);
  // For the player, an axis with a Y part, which is forward in the script frame, follows the
  // camera: (0, 1, 0) gives the view direction and (0, -1, 0) its opposite. Other axes use the
  // entity's own rotation.
  if (entity == context->player && axis.y != 0.0f && context->camera) {
    return YUpToZUp(context->camera->Forward()) * axis.y;
  }
  const glm::quat q = RotationOf(context->scene->WorldMatrix(entity));
  const glm::vec3 turned = q * ZUpToYUp(axis);
  const float length = glm::length(turned);
  // The result has unit length whatever the length of the axis; a zero axis is returned as zero
  // instead of being divided by zero.
  return YUpToZUp(length > 0.0f ? turned / length : turned);
}

void ScriptSystem::Impl::SendNetEntityEvent(Entity entity, const nlohmann::json& event) {
  // An installed sink takes the event in place of the network. Without one, only the host sends
  // it, and elsewhere the event is dropped.
  if (entity_event_sink) {
    entity_event_sink(entity, event);
  } else if (context && context->network && context->network->IsHost()) {
    context->network->SendObjectEvent(entity, event);
  }
}

void ScriptSystem::SetEntityEventSink(std::function<void(Entity, const nlohmann::json&)> sink) {
  // Replaces any earlier sink; passing an empty function brings back the network route.
  m_impl->entity_event_sink = std::move(sink);
}

}  // namespace qs

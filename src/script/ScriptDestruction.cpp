// Removing entities that may carry scripts: the entity after its descendants, its script instance
// silenced and cut from it, then the entity itself with all its components.
#include "app/core/GameContext.h"
#include "nav/Navigation.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "script/ScriptSystemImpl.h"

#include <vector>

namespace qs {

void ScriptSystem::Impl::DestroyEntity(Entity entity, int depth) {
  Scene* scene = context ? context->scene : nullptr;
  if (!scene || !scene->registry.Valid(entity)) return;
  Registry& registry = scene->registry;

  std::vector<Entity> children;
  const Storage<Parent>* parents = depth < kMaxChainLinks ? registry.FindStorage<Parent>() : nullptr;
  if (parents) {
    const std::vector<Entity>& stored = parents->Entities();
    for (size_t i = stored.size(); i-- > 0;) {
      if (parents->Get(stored[i]).parent == entity) children.push_back(stored[i]);
    }
  }
  for (Entity child : children) DestroyEntity(child, depth + 1);

  if (context->physics) context->physics->RemoveEntity(entity);
  if (context->navigation) context->navigation->RemoveAgent(*scene, entity);
  auto slot = slots.find(static_cast<uint32_t>(entity));
  if (slot != slots.end()) {
    ScriptInstance& instance = instances[slot->second];
    instance.failed = true;
    instance.entity = NullEntity;
    slots.erase(slot);
  }
  registry.Destroy(entity);
}

void ScriptSystem::Impl::RunQueuedDestroys() {
  for (size_t i = 0; i < destroy_queue.size(); ++i) DestroyEntity(static_cast<Entity>(destroy_queue[i]));
  destroy_queue.clear();
}

}  // namespace qs

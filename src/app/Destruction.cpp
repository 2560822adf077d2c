// The destruction step: who breaks an object, and who hears of it.
#include "app/Destruction.h"

#include <unordered_set>
#include <utility>

#include "app/core/GameContext.h"
#include "net/NetComponents.h"
#include "scene/Scene.h"

namespace qs {

void UpdateDestruction(const DestructionStage& stage) {
  NetSession& network = stage.network;
  Registry& registry = stage.scene.registry;
  const float now = stage.context.game_time;
  const bool connected = network.IsConnected();
  const bool host = network.IsHost();
  auto replicated = [&](Entity e) { return registry.AllOf<Replicated>(e); };
  auto breakObject = [&](Entity e, glm::vec3 point, float force) {
    if (stage.break_object) return stage.break_object(e, point, force, now);
    return BreakObject(stage.scene, stage.physics, stage.scripts, e, point, force, now);
  };

  std::vector<BreakRequest> asked = std::exchange(stage.context.break_requests, {});
  for (const BreakRequest& request : asked) {
    if (!registry.Valid(request.entity)) continue;
    const bool shared = replicated(request.entity);  // read first: a broken object may be gone
    if (connected && !host && shared) {
      network.RequestBreak(request.entity, request.point, request.force);
      continue;
    }
    if (breakObject(request.entity, request.point, request.force) && connected && shared) {
      network.BroadcastBreak(request.entity, request.point, request.force);
    }
  }

  // On the host these are the clients' requests; on a client, the host's announced breaks.
  for (const Network::BreakRequest& request : network.TakeBreakRequests()) {
    if (!registry.Valid(request.entity)) continue;
    if (breakObject(request.entity, request.point, request.force) && host) {
      network.BroadcastBreak(request.entity, request.point, request.force);
    }
  }

  std::unordered_set<Entity> shared;  // replicated objects allowed to break, noted before they break
  const std::function<bool(Entity)> allow = [&](Entity e) {
    if (!replicated(e)) return true;
    if (connected && !host) return false;
    shared.insert(e);
    return true;
  };
  const std::vector<PhysicsWorld::Impact> impacts = stage.physics.TakeImpacts();
  const std::vector<BreakRecord> broken =
      stage.find_breaks ? stage.find_breaks(impacts, now, allow)
                        : FindBreaks(stage.scene, stage.physics, stage.scripts, impacts, now, allow);
  for (const BreakRecord& record : broken) {
    if (connected && shared.count(record.entity)) {
      network.BroadcastBreak(record.entity, record.point, record.impulse);
    }
  }
}

}  // namespace qs

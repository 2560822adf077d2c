// The world hash over the registry's view; each body's 28 bytes are gathered first so the hash runs
// over one small buffer rather than seven scattered reads.
#include "bench/WorldHash.h"

#include <cstring>

#include "app/core/Camera.h"
#include "physics/PhysicsComponents.h"
#include "scene/ChangeStamp.h"
#include "scene/Registry.h"
#include "scene/Transform.h"

namespace qs {

uint64_t HashWorld(float clock, const glm::vec3& character, const Camera& camera, Registry& registry) {
  float head[9] = {clock,
                   character.x, character.y, character.z,
                   camera.position.x, camera.position.y, camera.position.z, camera.yaw, camera.pitch};
  uint64_t hash = ChangeStamp(head, sizeof head);
  registry.View<PhysicsBody, Transform>().Each([&hash](const PhysicsBody& body, const Transform& transform) {
    if (body.kind != static_cast<uint32_t>(BodyKind::Dynamic)) return;
    const glm::vec3& p = transform.position;
    const glm::quat& q = transform.rotation;
    const float record[7] = {p.x, p.y, p.z, q.x, q.y, q.z, q.w};
    hash = ChangeStamp(record, sizeof record, hash);
  });
  return hash;
}

}  // namespace qs

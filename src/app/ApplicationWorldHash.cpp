// The application's side of the replay's world hash: what it owns goes in, in the hash's order.
#include "app/Application.h"
#include "bench/WorldHash.h"

namespace qs {

uint64_t Application::WorldHash() {
  return HashWorld(context.game_time, physics.CharacterPosition(), camera, scene.registry);
}

}  // namespace qs

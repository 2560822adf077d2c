// Bursts of particles asked for by scripts and game code: they only raise the emitter's pending
// count, which the next particle simulation spawns.
#include "render/RenderComponents.h"
#include "scene/Scene.h"

#include <algorithm>

namespace qs {

void Scene::BurstParticles(Entity entity, long long n) {
  ParticleEmitter* emitter = registry.TryGet<ParticleEmitter>(entity);
  if (!emitter) return;
  // Summed wide and bounded, so a huge count or a negative maximum can't overflow the counter.
  const long long cap = std::max<long long>(emitter->maximum, 0);
  const long long pending = std::max<long long>(emitter->pending, 0) + std::clamp(n, 0LL, cap);
  emitter->pending = static_cast<int32_t>(std::min(cap, pending));
}

}  // namespace qs

// How many particles each emitter creates: its first burst, its rate with the fraction carried to
// the next frame, and the bursts scripts ask for. They only raise the emitter's pending count,
// which the next particle simulation spawns and clears.
#include "render/RenderComponents.h"
#include "scene/Scene.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qs {

namespace {

// pending + n, wide and bounded to 0..max(maximum, 0), so huge counts or a negative maximum can't
// overflow the 32-bit counter.
int32_t AddPending(const ParticleEmitter& emitter, long long n) {
  const long long cap = std::max<long long>(emitter.maximum, 0);
  const long long pending = std::max<long long>(emitter.pending, 0) + std::clamp(n, 0LL, cap);
  return static_cast<int32_t>(std::min(cap, pending));
}

}  // namespace

void Scene::UpdateEmitters(float dt) {
  registry.View<ParticleEmitter>(Exclude<Template>{}).Each([dt](ParticleEmitter& emitter) {
    long long n = 0;
    if (!emitter.burst_done) {
      n = emitter.burst;
      emitter.burst_done = true;
    }
    if (emitter.emitting && emitter.rate > 0.0f) {
      const double c = static_cast<double>(emitter.rate) * dt + emitter.carry;
      const double whole = std::isfinite(c) ? std::trunc(c) : std::numeric_limits<double>::max();
      emitter.carry = std::isfinite(c) ? static_cast<float>(c - whole) : 0.0f;
      // Clamped before the conversion: a rate times dt past the range of long long is undefined.
      n += static_cast<long long>(std::min(whole, static_cast<double>(std::numeric_limits<int32_t>::max())));
    }
    emitter.pending = AddPending(emitter, n);
    emitter.elapsed += dt;
  });
}

void Scene::BurstParticles(Entity entity, long long n) {
  if (ParticleEmitter* emitter = registry.TryGet<ParticleEmitter>(entity)) emitter->pending = AddPending(*emitter, n);
}

}  // namespace qs

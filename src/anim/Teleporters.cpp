// Teleporters before sensors report anything: the level binding and the event hand-over.
#include "anim/Teleporters.h"

#include <utility>

namespace qs {

void Teleporters::Reset(GameContext& context) {
  m_context = &context;
  m_events.clear();
}

void Teleporters::Update(const std::vector<PhysicsWorld::SensorEvent>& events) {}

std::vector<TeleportEvent> Teleporters::TakeLevelChanges() { return std::exchange(m_events, {}); }

}  // namespace qs

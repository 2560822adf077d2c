// Ragdolls before they can start: the attachment to the physics world is real, there are no
// instances yet.
#include "physics/Ragdolls.h"

#include "physics/PhysicsWorld.h"

namespace qs {

struct Ragdolls::Impl {
  PhysicsWorld* world = nullptr;
  uint32_t nextGroup = 1;
};

Ragdolls::Ragdolls() : m_impl(std::make_unique<Impl>()) {}

Ragdolls::~Ragdolls() {
  if (m_impl->world) m_impl->world->resetHook = nullptr;
  Clear();
}

void Ragdolls::Attach(PhysicsWorld& world) {
  m_impl->world = &world;
  world.resetHook = [this] { Clear(); };
}

void Ragdolls::ResetBonesToRest(Scene& scene) {}

void Ragdolls::Clear() {}

bool Ragdolls::Update(Scene&, PhysicsWorld&, float) { return false; }

std::vector<Entity> Ragdolls::TakeGotUp() { return {}; }

std::vector<Ragdolls::GetUpStart> Ragdolls::TakeGetUpStarts() { return {}; }

int32_t Ragdolls::State(Entity) const { return 0; }

bool Ragdolls::IsLimp(Entity) const { return false; }

bool Ragdolls::WritePose(const Scene&, Entity, nlohmann::json&) const { return false; }

}  // namespace qs

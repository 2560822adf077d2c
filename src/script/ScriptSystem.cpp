// The script host before it runs Lua: it keeps the context and says that no script runs.
#include "script/ScriptSystem.h"

#include <nlohmann/json.hpp>

#include "app/Log.h"

namespace qs {

struct ScriptSystem::Impl {
  GameContext* context = nullptr;  // kept by Stop, as the running game's blackboard
};

ScriptSystem::ScriptSystem() : m_impl(std::make_unique<Impl>()) {}

ScriptSystem::~ScriptSystem() { Stop(); }

void ScriptSystem::Start(GameContext& context) {
  Stop();
  m_impl->context = &context;
  Log("warn ", "Scripts: the script host isn't built yet; no script runs in this level");
}

void ScriptSystem::Stop() {}

void ScriptSystem::Update(float dt) {}

void ScriptSystem::Broadcast(const std::string& function, const nlohmann::json& args) {}

void ScriptSystem::OnAnimEvent(Entity entity, const std::string& event, const std::string& clip) {}
void ScriptSystem::OnAnimState(Entity entity, const std::string& state, const std::string& layer) {}
void ScriptSystem::OnMontageEnd(Entity entity, const std::string& clip, bool stopped) {}
void ScriptSystem::OnTrigger(const PhysicsWorld::SensorEvent& overlap) {}
void ScriptSystem::OnTeleport(Entity traveller, Entity teleporter, Entity destination) {}
void ScriptSystem::OnJointBreak(Entity joint) {}

std::string ScriptSystem::SaveGameData() { return {}; }

void ScriptSystem::FlushSimulatedUiInput() {}

Entity ScriptSystem::InstantiateCell(std::shared_ptr<const PreparedGltf> file, const std::string& name,
                                     bool tagAsCell) {
  return NullEntity;
}

void ScriptSystem::DestroyEntity(Entity entity) {}

}  // namespace qs

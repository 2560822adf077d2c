// The network before sessions exist: always offline.
#include "net/Network.h"

#include "app/Log.h"

namespace qs {

struct Network::Impl {
  Ragdolls* ragdolls = nullptr;
};

Network::Network() : m_impl(std::make_unique<Impl>()) {}
Network::~Network() = default;

void Network::SetRagdolls(Ragdolls& ragdolls) { m_impl->ragdolls = &ragdolls; }

void Network::SetLobby(const std::string& server) {
  Log("warn ", "Multiplayer: not built yet; the lobby %s isn't used", server.c_str());
}

bool Network::Host(int port, int maxPlayers) {
  Log("warn ", "Multiplayer: not built yet; not hosting on port %d", port);
  return false;
}

bool Network::Join(const std::string& address, int port) {
  Log("warn ", "Multiplayer: not built yet; not joining %s port %d", address.c_str(), port);
  return false;
}

void Network::Leave() {}
void Network::Poll(float dt) {}
void Network::Update(float dt, const LocalPlayerState& local) {}
void Network::StartLevel(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts, const std::string& levelFile,
                         const std::string& levelName) {}

bool Network::IsActive() const { return false; }
bool Network::IsHost() const { return false; }
bool Network::IsConnected() const { return false; }
int Network::LocalId() const { return 0; }
std::vector<NetPlayer> Network::Players() const { return {}; }
std::vector<NetEvent> Network::TakeEvents() { return {}; }
std::string Network::TakeLevelChange() { return {}; }

void Network::RequestBreak(Entity entity, glm::vec3 point, float force) {}
void Network::BroadcastBreak(Entity entity, glm::vec3 point, float force) {}
std::vector<Network::BreakRequest> Network::TakeBreakRequests() { return {}; }

}  // namespace qs

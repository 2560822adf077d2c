// What scripts reach of the session: messages to other players, the shared state only the host
// changes, this player's name and look, and the queued events and level change the frame takes.
#include "app/core/Log.h"
#include "net/NetworkImpl.h"

namespace qs {

void Network::Send(const std::string& name, const nlohmann::json& value, int to) {
  Impl& n = *m_impl;
  if (!n.host || !n.connected) return;
  if (n.isHost) {
    const Json message = {{"t", "msg"}, {"name", name}, {"value", value}, {"from", 1}};
    if (to == 0) {
      n.Broadcast(message, 0);
    } else if (auto remote = n.remotes.find(to); remote != n.remotes.end() && remote->second.peer) {
      n.SendTo(remote->second.peer, message);
    }
    return;
  }
  if (n.serverPeer) n.SendTo(n.serverPeer, {{"t", "msg"}, {"name", name}, {"value", value}, {"to", to}});
}

void Network::Set(const std::string& key, const nlohmann::json& value) {
  Impl& n = *m_impl;
  if (n.host && !n.isHost) {
    Log("warn ", "Multiplayer: net.set(\"%s\") only works on the host (send the host a message instead)", key.c_str());
    return;
  }
  n.sharedState[key] = value;
  if (n.host) n.Broadcast({{"t", "state"}, {"key", key}, {"value", value}}, 0);
}

nlohmann::json Network::Get(const std::string& key) const {
  auto found = m_impl->sharedState.find(key);
  return found == m_impl->sharedState.end() ? Json() : *found;
}

namespace {

// Tells the others this player's name and look: the host to every client, a welcomed client to
// the host; nothing before the welcome, which carries them.
void TellNameAndLook(Network::Impl& n) {
  if (!n.host) return;
  if (n.isHost) {
    n.Broadcast({{"t", "name"}, {"id", 1}, {"name", n.name}, {"look", n.look}}, 0);
  } else if (n.connected && n.serverPeer) {
    n.SendTo(n.serverPeer, {{"t", "hello"}, {"name", n.name}, {"look", n.look}});
  }
}

}  // namespace

void Network::SetName(const std::string& newName) {
  Impl& n = *m_impl;
  const std::string cut = CutUtf8(newName, kMaxNameBytes);
  if (cut.empty() || cut == n.name) return;
  n.name = cut;
  TellNameAndLook(n);
}

const std::string& Network::Name() const { return m_impl->name; }

void Network::SetLook(const std::string& newLook) {
  Impl& n = *m_impl;
  if (newLook == n.look) return;
  n.look = newLook;
  TellNameAndLook(n);
}

const std::string& Network::Look() const { return m_impl->look; }

std::vector<NetEvent> Network::TakeEvents() { return std::exchange(m_impl->events, {}); }

std::string Network::TakeLevelChange() { return std::exchange(m_impl->levelChange, {}); }

}  // namespace qs

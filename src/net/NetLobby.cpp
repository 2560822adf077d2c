// The entry points the session reaches of the lobby, relay and LAN discovery pieces. Those pieces
// are not built yet: until they are, these leave everything as it is and hear no datagram.
#include "net/NetworkImpl.h"

namespace qs {

Network::Impl* Network::Impl::ActiveInstance = nullptr;

int Network::Impl::InterceptDatagram(ENetHost*, ENetEvent*) { return 0; }

void Network::Impl::SendToLobby(const Json&) {}

void Network::Impl::ListenForLan() {}

void Network::Impl::CloseLan() {}

void Network::Impl::JoinOnline() {}

void Network::Impl::AdvertiseOnline() {}

void Network::Impl::ServeRelays() {}

std::string Network::Impl::LevelFileName() const {
  const size_t slash = levelFile.find_last_of("/\\");
  return slash == std::string::npos ? levelFile : levelFile.substr(slash + 1);
}

}  // namespace qs

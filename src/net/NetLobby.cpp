// LAN discovery's entry points for the session. The LAN answer socket and search are not built
// yet: hosting makes the game key the answers will carry, and nothing listens on UDP 27950.
#include "net/NetworkImpl.h"

namespace qs {

Network::Impl* Network::Impl::ActiveInstance = nullptr;

void Network::Impl::ListenForLan() { MakeGameKey(); }

void Network::Impl::CloseLan() {}

std::string Network::Impl::LevelFileName() const {
  const size_t slash = levelFile.find_last_of("/\\");
  return slash == std::string::npos ? levelFile : levelFile.substr(slash + 1);
}

}  // namespace qs

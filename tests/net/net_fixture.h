// Loopback sessions for the network tests: free UDP ports on 127.0.0.1, networks pumped until a
// condition holds, and a raw ENet peer that speaks the envelope by hand.
#pragma once

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/Network.h"
#include "net/NetworkImpl.h"

namespace qs::test {

// ENet starts with the first network of the process.
inline void StartEnet() { static Network first; }

// A UDP port that was free a moment ago (the system picks it).
inline int FreeUdpPort() {
  StartEnet();
  ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
  ENetAddress address{};
  enet_address_set_host_ip(&address, "127.0.0.1");
  address.port = 0;
  enet_socket_bind(socket, &address);
  enet_socket_get_address(socket, &address);
  enet_socket_destroy(socket);
  return address.port;
}

// Hosts on a free port, trying again when another run took it first; the port, or 0.
inline int HostOnFreePort(Network& network, int maxPlayers = 8) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int port = FreeUdpPort();
    if (network.Host(port, maxPlayers)) return port;
  }
  return 0;
}

// Events the networks queued, kept across pumps.
struct EventLog {
  std::vector<NetEvent> events;
  void Take(Network& network) {
    for (NetEvent& e : network.TakeEvents()) events.push_back(std::move(e));
  }
  bool Has(NetEventKind kind, int id) const {
    for (const NetEvent& e : events)
      if (e.kind == kind && e.id == id) return true;
    return false;
  }
  int Count(NetEventKind kind) const {
    int n = 0;
    for (const NetEvent& e : events) n += e.kind == kind;
    return n;
  }
};

// Updates every network (10 ms of session clock each round) until the condition holds; false
// after `seconds` of wall time.
inline bool PumpUntil(const std::vector<Network*>& networks, const std::function<bool()>& done, double seconds = 5.0,
                      const std::function<void()>& each = {}) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (Network* n : networks) n->Update(0.01f, LocalPlayerState{});
    if (each) each();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Pumps for a fixed wall time (to show that nothing more arrives).
inline void PumpFor(const std::vector<Network*>& networks, double seconds, const std::function<void()>& each = {}) {
  PumpUntil(
      networks, [] { return false; }, seconds, each);
}

// A bare ENet client that sends packets exactly as given and keeps what it receives.
class RawPeer {
 public:
  explicit RawPeer(int port) {
    StartEnet();
    m_host = enet_host_create(nullptr, 1, 2, 0, 0);
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = static_cast<enet_uint16>(port);
    m_peer = enet_host_connect(m_host, &address, 2, 0);
  }
  ~RawPeer() {
    if (m_peer && connected) enet_peer_disconnect_now(m_peer, 0);
    enet_host_flush(m_host);
    enet_host_destroy(m_host);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void Service() {
    ENetEvent event{};
    while (enet_host_service(m_host, &event, 0) > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) connected = true;
      if (event.type == ENET_EVENT_TYPE_DISCONNECT) connected = false;
      if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        const uint8_t* d = event.packet->data;
        if (event.packet->dataLength > 0 && d[0] == 0) {
          received.push_back(nlohmann::json::parse(d + 1, d + event.packet->dataLength, nullptr, false));
        } else if (event.packet->dataLength > 0) {
          snapshots.emplace_back(d, d + event.packet->dataLength);
        }
        enet_packet_destroy(event.packet);
      }
    }
  }
  // Sends the bytes as they are, reliably on the channel.
  void SendBytes(const std::string& bytes, uint8_t channel = 0) {
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    enet_peer_send(m_peer, channel, packet);
    enet_host_flush(m_host);
  }
  // Sends the bytes as a snapshot goes: unreliable fragments on channel 1.
  void SendSnapshot(const std::vector<uint8_t>& bytes) {
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT);
    enet_peer_send(m_peer, 1, packet);
    enet_host_flush(m_host);
  }
  // Sends JSON text behind the 0 byte.
  void SendText(const std::string& text) { SendBytes(std::string(1, '\0') + text); }
  // The received messages of that kind.
  std::vector<nlohmann::json> Of(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& m : received)
      if (m.is_object() && m.value("t", "") == kind) out.push_back(m);
    return out;
  }

  bool connected = false;
  std::vector<nlohmann::json> received;
  std::vector<std::vector<uint8_t>> snapshots;  // binary packets, in arrival order
  ENetHost* m_host = nullptr;
  ENetPeer* m_peer = nullptr;
};

}  // namespace qs::test

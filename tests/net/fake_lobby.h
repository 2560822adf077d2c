// A lobby stand-in for the tests: a plain UDP socket on 127.0.0.1 that reads the "QSLB1 "
// requests and answers by hand.
#pragma once

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net_fixture.h"

namespace qs::test {

// A lobby on loopback: what it received, and replies sent from its own address.
class FakeLobby {
 public:
  FakeLobby() {
    StartEnet();
    m_socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    enet_socket_bind(m_socket, &address);
    enet_socket_set_option(m_socket, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_get_address(m_socket, &address);
    port = address.port;
  }
  ~FakeLobby() { enet_socket_destroy(m_socket); }
  FakeLobby(const FakeLobby&) = delete;
  FakeLobby& operator=(const FakeLobby&) = delete;

  std::string Text() const { return "127.0.0.1:" + std::to_string(port); }

  // Reads what has arrived; raw datagrams and their senders are kept.
  void Read() {
    char bytes[4096];
    for (;;) {
      ENetAddress from{};
      ENetBuffer buffer{bytes, sizeof bytes};
      const int got = enet_socket_receive(m_socket, &from, &buffer, 1);
      if (got <= 0) break;
      raw.emplace_back(bytes, bytes + got);
      senders.push_back(from);
    }
  }
  // The requests received with that op, parsed.
  std::vector<nlohmann::json> Of(const std::string& op) {
    Read();
    std::vector<nlohmann::json> out;
    for (const std::string& d : raw) {
      if (d.rfind("QSLB1 ", 0) != 0) continue;
      nlohmann::json m = nlohmann::json::parse(d.substr(6), nullptr, false);
      if (m.is_object() && m.value("op", "") == op) out.push_back(m);
    }
    return out;
  }
  // Sends bytes as they are to the sender of the last request.
  void ReplyRaw(const std::string& bytes) {
    Read();
    ASSERT_FALSE(senders.empty()) << "nobody asked the lobby anything";
    SendRaw(senders.back(), bytes);
  }
  void Reply(const nlohmann::json& message) { ReplyRaw("QSLB1 " + message.dump()); }
  void SendRaw(const ENetAddress& to, const std::string& bytes) {
    ENetBuffer buffer{const_cast<char*>(bytes.data()), bytes.size()};
    enet_socket_send(m_socket, &to, &buffer, 1);
  }

  int port = 0;
  std::vector<std::string> raw;
  std::vector<ENetAddress> senders;

 private:
  ENetSocket m_socket;
};

}  // namespace qs::test

// Datagrams too long for the transport's receive buffer, sent to the host's game port on loopback
// while a client walks: the host drops them, says so once in a while, and keeps seeing the client
// where it is, frame after frame, at the real pace of the frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "shared_objects.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

using Clock = std::chrono::steady_clock;

// Sends `bytes`-long datagrams to the port on 127.0.0.1 at `perSecond` until stopped.
class Flood {
 public:
  Flood(int port, size_t bytes, int perSecond) {
    m_thread = std::thread([=, this] {
      ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
      ENetAddress to{};
      enet_address_set_host_ip(&to, "127.0.0.1");
      to.port = static_cast<enet_uint16>(port);
      std::vector<uint8_t> payload(bytes, 0x5A);
      const auto period = std::chrono::microseconds(1000000 / perSecond);
      auto next = Clock::now();
      while (!m_stop) {
        ENetBuffer buffer{payload.data(), payload.size()};
        if (enet_socket_send(socket, &to, &buffer, 1) == static_cast<int>(bytes)) ++sent;
        next += period;
        std::this_thread::sleep_until(next);
      }
      enet_socket_destroy(socket);
    });
  }
  ~Flood() {
    m_stop = true;
    m_thread.join();
  }
  std::atomic<int> sent{0};

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

TEST(NetFlood, OversizedDatagramsAreDroppedAndTheHostKeepsSeeingAWalkingClient) {
  LogCapture log;
  Machine host, client;
  for (Machine* m : {&host, &client}) {
    m->level.AddBox("Floor", glm::vec3(0.0f, -1.0f, 0.0f), glm::vec3(60.0f, 1.0f, 60.0f));
    m->local.has_player = true;
    m->Start();
  }
  ASSERT_NE(HostOnFreePort(host.network), 0);
  ASSERT_TRUE(client.network.Join("127.0.0.1", host.impl().port));
  ASSERT_TRUE(FramesUntil({&host, &client}, [&] { return client.network.IsConnected(); }, 30.0f));

  // The client walks along +X at a steady 1.35 m/s; frames run at 60 a second of wall time, so
  // the flood's pace and the frames' pace are the ones a player has.
  constexpr float kSpeed = 1.35f;
  constexpr float kDt = 1.0f / 60.0f;
  const glm::vec3 start(-3.0f, 0.0f, 2.0f);
  client.local.speed = kSpeed;
  client.local.grounded = true;
  float walked = 0.0f;
  auto frame = [&] {
    walked += kDt;
    client.local.position = start + glm::vec3(kSpeed * walked, 0.0f, 0.0f);
    host.Frame(kDt);
    client.Frame(kDt);
  };
  auto next = Clock::now();
  auto paced = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      frame();
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
  };
  paced(60);  // a second of walking before the flood
  const Network::Impl::Remote& seen = host.impl().remotes.at(2);
  ASSERT_NE(seen.root, NullEntity);

  std::vector<float> apart;
  {
    Flood flood(host.impl().port, 5000, 200);
    for (int second = 0; second < 5; ++second) {
      paced(60);
      apart.push_back(glm::length(host.Position(seen.root) - client.local.position));
    }
    EXPECT_GT(flood.sent.load(), 900);
  }
  for (size_t s = 0; s < apart.size(); ++s)
    EXPECT_LT(apart[s], 0.3f) << "second " << s + 1 << ": the host sees the client " << apart[s] << " m away";

  EXPECT_FALSE(log.Contains("the network socket reported an error")) << "no socket fault";
  int lines = 0;
  for (const LogCapture::Line& line : log.Lines())
    lines += line.text.find("longer than the 4096-byte receive buffer (Message too long)") != std::string::npos;
  EXPECT_EQ(lines, 1) << "one line for five seconds of flood";
  EXPECT_TRUE(client.network.IsConnected());
}

}  // namespace
}  // namespace qs::test

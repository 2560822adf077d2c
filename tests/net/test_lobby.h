// A lobby server with its relay for the tests, on 127.0.0.1 in a thread of its own: cookies,
// "hosted", "games", "peer" with "intro", "gone", "norelay", and relays that pair "relay_host"
// and "relay_client" by token and forward the session's datagrams both ways. It stops when it
// goes or when its life runs out, whichever is first.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qs::test {

class TestLobby {
 public:
  // `relay`: whether it relays ("norelay" otherwise); `lifeSeconds`: when it stops by itself.
  explicit TestLobby(bool relay = true, double lifeSeconds = 150.0);
  ~TestLobby();
  TestLobby(const TestLobby&) = delete;
  TestLobby& operator=(const TestLobby&) = delete;

  int Port() const { return m_port; }
  std::string Text() const { return "127.0.0.1:" + std::to_string(m_port); }
  // The ops it was asked, in arrival order.
  std::vector<std::string> Ops() const;
  // Datagrams its relays forwarded, both ways together.
  int Forwarded() const { return m_forwarded.load(); }

 private:
  void Run(double lifeSeconds);
  struct State;
  State* m_state;
  int m_port = 0;
  bool m_relay;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_forwarded{0};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_ops;
  std::thread m_thread;
};

}  // namespace qs::test

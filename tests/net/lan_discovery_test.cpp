// LAN discovery, every case inside a network namespace the test makes (a search broadcasts): the
// hosted game's answers on UDP 27950, whom it answers and how often, this side's search with its
// window, the answers it takes and merges, the 3 s listing and its order, and the broadcast found
// across a veth pair.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "net_fixture.h"
#include "netns.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

// A plain UDP socket on an address of the namespace, to ask or answer by hand.
class Udp {
 public:
  explicit Udp(const char* address = "127.0.0.1", uint16_t port = 0) {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    bound = bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Udp() { close(m_fd); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  void SendTo(const char* address, uint16_t port, const std::string& bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Everything that has arrived.
  std::vector<std::string> Received() const {
    std::vector<std::string> out;
    char buffer[4096];
    for (ssize_t got; (got = recv(m_fd, buffer, sizeof buffer, 0)) >= 0;) out.emplace_back(buffer, got);
    return out;
  }
  bool bound = false;

 private:
  int m_fd = -1;
};

// Frames of discovery for every network.
void Poll(const std::vector<Network*>& networks, float seconds) {
  for (float t = 0.0f; t < seconds - 1e-4f; t += 0.01f)
    for (Network* n : networks) n->Poll(0.01f);
}

// The port the network's LAN search sends from and hears answers on.
uint16_t SearchPort(Network& network) {
  ENetAddress own{};
  enet_socket_get_address(network.Internals().lanSearchSocket, &own);
  return own.port;
}

bool Shell(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

TEST(LanAnswers, ExactlyTheQueryIsAnsweredWithTheGame) {
  InOwnNetwork([] {
    Network host;
    const int port = HostOnFreePort(host, 6);
    ASSERT_NE(port, 0);
    host.SetName("Hoster");
    host.Advertise({{"game", "Emberwell"}, {"mode", "race"}}, true);
    const struct {
      std::string query;
      bool answered;
    } cases[] = {
        {"QSLAN?1", true},
        {std::string("QSLAN?1\0junk", 12), true},  // read up to the first zero byte
        {"QSLAN?1\n", false},
        {"QSLAN?", false},
        {"QSLAN?2", false},
        {"qslan?1", false},
        {"QSLAN!1", false},
        {"", false},
    };
    for (const auto& c : cases) {
      Udp asker;  // a socket each: the once-a-second limit is per asker
      asker.SendTo("127.0.0.1", 27950, c.query);
      Poll({&host}, 0.05f);
      const std::vector<std::string> answers = asker.Received();
      ASSERT_EQ(answers.size(), c.answered ? 1u : 0u) << c.query;
      if (!c.answered) continue;
      const std::string& a = answers[0];
      ASSERT_EQ(a.rfind("QSLAN!1", 0), 0u) << a;
      const std::string key = host.Internals().gameKey;
      EXPECT_TRUE(std::regex_match(key, std::regex(std::to_string(port) + "-[0-9]+"))) << key;
      EXPECT_EQ(a, "QSLAN!1{\"host\":\"Hoster\",\"info\":{\"game\":\"Emberwell\",\"mode\":\"race\"},\"key\":\"" + key +
                       "\",\"max\":6,\"players\":1,\"port\":" + std::to_string(port) + "}");
    }
    // Another host's key differs.
    Network other;
    ASSERT_NE(HostOnFreePort(other), 0);
    EXPECT_NE(other.Internals().gameKey.substr(other.Internals().gameKey.find('-')),
              host.Internals().gameKey.substr(host.Internals().gameKey.find('-')));
  });
}

TEST(LanAnswers, AdvertisingOffLeaveAndOncePerSecondPerAsker) {
  InOwnNetwork([] {
    Network host;
    ASSERT_NE(HostOnFreePort(host), 0);
    Udp asker;
    // Asked three times within a second: one answer; again after the second: one more.
    for (int i = 0; i < 3; ++i) {
      asker.SendTo("127.0.0.1", 27950, "QSLAN?1");
      Poll({&host}, 0.2f);
    }
    EXPECT_EQ(asker.Received().size(), 1u);
    Poll({&host}, 0.5f);
    asker.SendTo("127.0.0.1", 27950, "QSLAN?1");
    Poll({&host}, 0.05f);
    EXPECT_EQ(asker.Received().size(), 1u);

    host.Advertise(nullptr, false);
    Udp second;
    second.SendTo("127.0.0.1", 27950, "QSLAN?1");
    Poll({&host}, 0.05f);
    EXPECT_TRUE(second.Received().empty()) << "advertising is off";
    host.Advertise(nullptr, true);
    Poll({&host}, 0.05f);
    EXPECT_TRUE(second.Received().empty()) << "a query read while off is not answered later";
    Poll({&host}, 1.0f);
    second.SendTo("127.0.0.1", 27950, "QSLAN?1");
    Poll({&host}, 0.05f);
    EXPECT_EQ(second.Received().size(), 1u);

    host.Leave();
    Udp third;
    third.SendTo("127.0.0.1", 27950, "QSLAN?1");
    Poll({&host}, 0.05f);
    EXPECT_TRUE(third.Received().empty()) << "Leave closes the answer socket";
  });
}

TEST(LanAnswers, OnlyLocalNetworkAskersAreAnswered) {
  InOwnNetwork([] {
    // Addresses of every kind on this namespace's loopback, to ask from.
    const char* askers[] = {"10.1.2.3", "172.20.0.4", "192.168.7.8", "169.254.3.3", "172.32.0.1", "198.51.100.7",
                            "203.0.113.9", "8.8.8.8"};
    for (const char* a : askers) ASSERT_TRUE(Shell(std::string("ip addr add ") + a + "/32 dev lo")) << a;
    Network host;
    ASSERT_NE(HostOnFreePort(host), 0);
    const struct {
      const char* from;
      bool answered;
    } cases[] = {
        {"127.0.0.1", true},     {"10.1.2.3", true},      {"172.20.0.4", true},     {"192.168.7.8", true},
        {"169.254.3.3", true},   {"172.32.0.1", false},   {"198.51.100.7", false},  {"203.0.113.9", false},
        {"8.8.8.8", false},
    };
    for (const auto& c : cases) {
      Udp asker(c.from);
      ASSERT_TRUE(asker.bound) << c.from;
      asker.SendTo(c.from, 27950, "QSLAN?1");
      Poll({&host}, 0.05f);
      EXPECT_EQ(asker.Received().size(), c.answered ? 1u : 0u) << c.from;
    }
  });
}

TEST(LanAnswers, ABusyPortIsWarnedAboutAndTheGameStillHosts) {
  InOwnNetwork([] {
    const std::string warning = "Multiplayer: can't listen for LAN searches on UDP port 27950; join this game by address";
    {
      Udp taken("0.0.0.0", 27950);  // without address reuse
      ASSERT_TRUE(taken.bound);
      LogCapture log;
      Network host;
      ASSERT_NE(HostOnFreePort(host), 0);
      EXPECT_TRUE(log.Has("warn ", warning));
      EXPECT_TRUE(host.IsHost());
      EXPECT_FALSE(host.Internals().gameKey.empty());
    }
    // Two hosts on one machine share the port.
    LogCapture log;
    Network first, second;
    ASSERT_NE(HostOnFreePort(first), 0);
    ASSERT_NE(HostOnFreePort(second), 0);
    EXPECT_FALSE(log.Has("warn ", warning));
  });
}

TEST(LanAnswers, AnInfoOverOneKibibyteIsNotSent) {
  InOwnNetwork([] {
    Network host;
    ASSERT_NE(HostOnFreePort(host), 0);
    LogCapture log;
    host.Advertise({{"game", std::string(1100, 'x')}}, true);
    EXPECT_TRUE(log.Contains("Multiplayer: the advertised info is 1111 bytes, over the 1024")) << "a warning";
    Udp asker;
    asker.SendTo("127.0.0.1", 27950, "QSLAN?1");
    Poll({&host}, 0.05f);
    const std::vector<std::string> answers = asker.Received();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].find("\"info\":{}"), std::string::npos) << answers[0];
    // Just at the limit it goes out whole.
    const nlohmann::json fits = {{"game", std::string(1024 - 11, 'y')}};
    ASSERT_EQ(fits.dump().size(), 1024u);
    host.Advertise(fits, true);
    Poll({&host}, 1.0f);
    asker.SendTo("127.0.0.1", 27950, "QSLAN?1");
    Poll({&host}, 0.05f);
    const std::vector<std::string> again = asker.Received();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].find(fits.dump()), std::string::npos);
  });
}

TEST(LanSearch, FindsAGameOnThisMachineButNotItsOwn) {
  InOwnNetwork([] {
    Network host, searcher;
    const int port = HostOnFreePort(host, 4);
    ASSERT_NE(port, 0);
    host.SetName("Hoster");
    EXPECT_TRUE(searcher.LanGames().empty());
    EXPECT_TRUE(host.LanGames().empty());
    std::vector<LanGame> found;
    for (int i = 0; i < 100 && found.empty(); ++i) {
      Poll({&host, &searcher}, 0.05f);
      found = searcher.LanGames();
      host.LanGames();
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].address, "127.0.0.1");
    EXPECT_EQ(found[0].port, port);
    EXPECT_EQ(found[0].host, "Hoster");
    EXPECT_EQ(found[0].players, 1);
    EXPECT_EQ(found[0].max, 4);
    EXPECT_EQ(found[0].info, nlohmann::json::object());
    // The host heard its own answer through 127.0.0.1 and leaves it out while it hosts.
    Poll({&host, &searcher}, 1.1f);
    EXPECT_EQ(host.Internals().lanGames.count(host.Internals().gameKey), 1u);
    EXPECT_TRUE(host.LanGames().empty());

    // Answers stop: it leaves the list 3 s after it was last heard.
    const float heard = searcher.Internals().lanGames.begin()->second.lastSeen;
    host.Leave();
    while (searcher.Internals().discoveryClock < heard + 2.95f) {
      Poll({&searcher}, 0.05f);
      EXPECT_EQ(searcher.LanGames().size(), 1u);
    }
    Poll({&searcher}, 0.1f);
    EXPECT_TRUE(searcher.LanGames().empty());
    EXPECT_EQ(searcher.Internals().lanGames.size(), 1u) << "kept until the window closes";
  });
}

TEST(LanSearch, QueriesOnceASecondForFourSecondsAfterTheLastCall) {
  InOwnNetwork([] {
    Udp listener("127.0.0.1", 27950);
    ASSERT_TRUE(listener.bound);
    Network searcher;
    searcher.LanGames();
    EXPECT_TRUE(listener.Received().empty()) << "the first query waits for the next discovery step";
    Poll({&searcher}, 0.01f);
    EXPECT_EQ(listener.Received(), std::vector<std::string>{"QSLAN?1"});
    Poll({&searcher}, 3.05f);
    EXPECT_EQ(listener.Received().size(), 3u);
    Poll({&searcher}, 1.1f);
    EXPECT_EQ(searcher.Internals().lanSearchSocket, ENET_SOCKET_NULL) << "4 s after the only call";
    EXPECT_EQ(listener.Received().size(), 0u) << "the fourth second's query found the window closed";
    // The targets: the limited broadcast first, then each interface's /24 broadcast, once each.
    ASSERT_TRUE(Shell("ip link add qsd0 type veth peer name qsd1 && ip addr add 10.44.5.6/24 dev qsd0 && "
                    "ip addr add 10.44.5.7/24 dev qsd0 && ip link set qsd0 up && ip link set qsd1 up"));
    searcher.LanGames();
    std::vector<std::string> targets;
    for (enet_uint32 t : searcher.Internals().lanTargets) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &t, text, sizeof text);
      targets.push_back(text);
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"255.255.255.255", "10.44.5.255"}));
  });
}

TEST(LanSearch, AnswersMergeByKeyWithTheirDefaultsAndSort) {
  InOwnNetwork([] {
    ASSERT_TRUE(Shell("ip addr add 10.9.9.9/32 dev lo"));
    ASSERT_TRUE(Shell("ip addr add 10.9.9.10/32 dev lo"));
    Network searcher;
    searcher.LanGames();
    Poll({&searcher}, 0.01f);
    const uint16_t port = SearchPort(searcher);
    Udp loop("127.0.0.1"), lan("10.9.9.9"), lan2("10.9.9.10");
    auto answer = [&](const Udp& from, const nlohmann::json& body) {
      from.SendTo("127.0.0.1", port, "QSLAN!1" + body.dump());
    };
    // Heard both ways: the network address stays, whichever came first.
    answer(loop, {{"key", "k1"}, {"host", "C"}, {"port", 1}});
    answer(lan, {{"key", "k1"}, {"host", "C"}, {"port", 1}});
    answer(lan2, {{"key", "k2"}, {"host", "B"}, {"port", 9}});
    answer(loop, {{"key", "k2"}, {"host", "B"}, {"port", 9}});
    // Heard only on loopback.
    answer(loop, {{"key", "k3"}, {"host", "B"}, {"port", 2}});
    // No key: keyed by the sender, so two senders are two games; no port: 27960.
    answer(lan, {{"host", "A"}});
    answer(lan2, {{"host", "A"}, {"port", 5}, {"players", 3}, {"max", 5}, {"info", {{"game", "x"}}}});
    // Not answers.
    loop.SendTo("127.0.0.1", port, "QSLAN!1");
    loop.SendTo("127.0.0.1", port, "QSLAN!1[1]");
    loop.SendTo("127.0.0.1", port, "QSLAN?1{\"key\":\"k9\"}");
    loop.SendTo("127.0.0.1", port, "QSLAN!1{\"key\":");
    Poll({&searcher}, 0.05f);
    const std::vector<LanGame> games = searcher.LanGames();
    const struct {
      const char* address;
      int port;
      const char* host;
    } expected[] = {
        {"10.9.9.10", 5, "A"}, {"10.9.9.9", 27960, "A"}, {"127.0.0.1", 2, "B"},
        {"10.9.9.10", 9, "B"},    {"10.9.9.9", 1, "C"},
    };
    ASSERT_EQ(games.size(), std::size(expected));
    for (size_t i = 0; i < games.size(); ++i) {
      EXPECT_EQ(games[i].address, expected[i].address) << i;
      EXPECT_EQ(games[i].port, expected[i].port) << i;
      EXPECT_EQ(games[i].host, expected[i].host) << i;
    }
    EXPECT_EQ(games[0].players, 3);
    EXPECT_EQ(games[0].max, 5);
    EXPECT_EQ(games[0].info, (nlohmann::json{{"game", "x"}}));
    EXPECT_EQ(games[1].players, 0);
    EXPECT_EQ(games[1].info, nlohmann::json::object());
    EXPECT_EQ(searcher.Internals().lanGames.count("10.9.9.9"), 1u);
  });
}

TEST(LanSearch, TheBroadcastFindsAHostAcrossAVethPair) {
  OnVethPair([](const VethPair& pair) {
    pair.Enter(pair.first);
    Network host;
    const int port = HostOnFreePort(host);
    ASSERT_NE(port, 0);
    pair.Enter(pair.second);
    Network searcher;
    searcher.LanGames();
    // Frames at their real pace: a freshly raised link can drop the first queries until the
    // kernel activates its queue, so later queries have to come in real time, not all at once.
    std::vector<LanGame> found;
    for (int i = 0; i < 200 && found.empty(); ++i) {
      Poll({&host, &searcher}, 0.05f);
      found = searcher.LanGames();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].address, "10.213.0.1");
    EXPECT_EQ(found[0].port, port);
  });
}

}  // namespace
}  // namespace qs::test

/*
 * Runs a small UDP lobby on loopback, with one background thread serving the lobby socket and
 * every relay socket. Each pass of Run first drains the lobby socket, answering JSON requests that
 * carry a text prefix, then drains the relays, then sleeps briefly if nothing came. Games, cookies
 * and relays live in State, which only that thread touches between the constructor and the join in
 * the destructor, so they need no lock. The op log is read from other threads and is guarded by
 * the mutex, while the stop flag and forward count are atomic.
 */
#include "test_lobby.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

namespace qs::test {

namespace {

using Json = nlohmann::json;

// A peer's IPv4 address and port. Port 0 marks an endpoint not learned yet, and the two fields
// together decide whether a datagram came from a given side of a relay.
struct Endpoint {
  uint32_t host = 0;  // network order
  uint16_t port = 0;  // host order
  bool operator==(const Endpoint&) const = default;
  bool Known() const { return port != 0; }
  std::string Address() const {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = host;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
  }
};

int OpenLoopbackSocket(uint16_t& port) {
  // Non-blocking, because one thread drains several sockets in turn: a blocking read on a quiet
  // one would stall the others and the check of the stop flag.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one, and getsockname then reads back
  // which.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

void SendTo(int fd, const Endpoint& to, const std::string& bytes) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = to.host;
  address.sin_port = htons(to.port);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// One datagram, or false when none waits.
bool Receive(int fd, std::string& bytes, Endpoint& from) {
  // Larger than any UDP payload over IPv4, so no datagram is cut short.
  char buffer[65536];
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&address), &length);
  // An empty socket gives -1 and ends the caller's drain loop; an empty datagram gives 0 and still
  // counts as received.
  if (got < 0) return false;
  bytes.assign(buffer, static_cast<size_t>(got));
  from.host = address.sin_addr.s_addr;
  from.port = ntohs(address.sin_port);
  return true;
}

void Reply(int fd, const Endpoint& to, const Json& message) { SendTo(fd, to, "QSLB1 " + message.dump()); }

}  // namespace

struct TestLobby::State {
  struct Game {
    std::string id;
    Endpoint host;  // the host's session socket as this lobby sees it
    Json listing;
  };
  struct Relay {
    int fd = -1;
    uint16_t port = 0;
    std::string token;
    Endpoint hostSide, clientSide;
  };
  int fd = -1;
  std::map<std::string, Game> games;  // by key
  std::map<std::string, std::string> cookies;  // "addr:port" -> cookie
  std::vector<Relay> relays;
  // One counter for cookies and game ids: the first address to need a cookie gets "c1", and if it
  // then hosts, its game is "g2".
  int next = 1;

  Game* ById(const std::string& id) {
    for (auto& [key, game] : games)
      if (game.id == id) return &game;
    return nullptr;
  }
};

TestLobby::TestLobby(bool relay, double lifeSeconds) : m_state(new State), m_relay(relay) {
  uint16_t port = 0;
  m_state->fd = OpenLoopbackSocket(port);
  m_port = port;
  // Started last, since Run uses the socket at once.
  m_thread = std::thread([this, lifeSeconds] { Run(lifeSeconds); });
}

TestLobby::~TestLobby() {
  m_stop = true;
  // The thread must be finished before the sockets are closed and State is deleted, as it uses
  // both until Run returns.
  m_thread.join();
  for (auto& relay : m_state->relays) close(relay.fd);
  close(m_state->fd);
  delete m_state;
}

std::vector<std::string> TestLobby::Ops() const {
  std::lock_guard lock(m_mutex);
  return m_ops;
}

void TestLobby::Run(double lifeSeconds) {
  State& s = *m_state;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(lifeSeconds);
  std::string bytes;
  Endpoint from;
  while (!m_stop && std::chrono::steady_clock::now() < end) {
    bool busy = false;
    while (Receive(s.fd, bytes, from)) {
      busy = true;
      if (bytes.rfind("QSLB1 ", 0) != 0) continue;
      // With exceptions off, malformed text yields a discarded value, which the object test below
      // drops without a reply.
      const Json request = Json::parse(bytes.substr(6), nullptr, false);
      if (!request.is_object()) continue;
      const std::string op = request.value("op", "");
      {
        std::lock_guard lock(m_mutex);
        // Logged before the cookie check, so a request sent again with its cookie appears twice.
        m_ops.push_back(op);
      }
      if (op == "list") {
        Json list = Json::array();
        for (const auto& [key, game] : s.games) list.push_back(game.listing);
        Reply(s.fd, from, {{"op", "games"}, {"games", list}});
        continue;
      }
      // Every other request needs the cookie this lobby gave that address.
      const std::string who = from.Address() + ":" + std::to_string(from.port);
      std::string& cookie = s.cookies[who];
      if (cookie.empty()) cookie = "c" + std::to_string(s.next++);
      if (request.value("cookie", "") != cookie) {
        Reply(s.fd, from, {{"op", "cookie"}, {"cookie", cookie}});
        continue;
      }
      const std::string id = request.value("id", "");
      if (op == "host") {
        // Hosting again under the same key keeps the id but renews the address and listing.
        State::Game& game = s.games[request.value("key", "")];
        if (game.id.empty()) game.id = "g" + std::to_string(s.next++);
        game.host = from;
        game.listing = {{"id", game.id},
                        {"host", request.value("host", "")},
                        {"players", request.value("players", 0)},
                        {"max", request.value("max", 0)},
                        {"info", request.value("info", Json::object())}};
        Reply(s.fd, from, {{"op", "hosted"}, {"id", game.id}, {"public", who}});
      } else if (op == "bye") {
        s.games.erase(request.value("key", ""));
      } else if (op == "join") {
        const State::Game* game = s.ById(id);
        if (!game) {
          Reply(s.fd, from, {{"op", "gone"}, {"id", id}});
          continue;
        }
        // No "local" addresses: outside a namespace of its own a punch there would leave loopback.
        Reply(s.fd, game->host, {{"op", "intro"}, {"addr", from.Address()}, {"port", from.port},
                                 {"local", Json::array()}, {"lport", from.port}});
        Reply(s.fd, from, {{"op", "peer"}, {"addr", game->host.Address()}, {"port", game->host.port},
                           {"local", Json::array()}, {"lport", game->host.port}, {"you", from.Address()}});
      } else if (op == "relay") {
        const State::Game* game = s.ById(id);
        // A missing game wins over disabled relaying: the answer is then "gone", even when this
        // lobby never relays.
        if (!game || !m_relay) {
          Reply(s.fd, from, {{"op", game ? "norelay" : "gone"}, {"id", id}});
          continue;
        }
        // One relay per joiner, kept when the request comes again.
        State::Relay* relay = nullptr;
        for (auto& r : s.relays)
          if (r.token == "t-" + who) relay = &r;
        if (!relay) {
          State::Relay made;
          made.fd = OpenLoopbackSocket(made.port);
          made.token = "t-" + who;
          s.relays.push_back(made);
          // Taken after push_back, which may move the elements. The host is told only when a relay
          // is made; a repeated request just gets the same port and token again.
          relay = &s.relays.back();
          Reply(s.fd, game->host, {{"op", "relay"}, {"port", relay->port}, {"token", relay->token}});
        }
        Reply(s.fd, from, {{"op", "relayed"}, {"port", relay->port}, {"token", relay->token}});
      }
    }
    for (State::Relay& relay : s.relays) {
      while (Receive(relay.fd, bytes, from)) {
        busy = true;
        // Prefixed datagrams on a relay socket are control messages and are never forwarded. A
        // later hello with the right token replaces that side's endpoint.
        if (bytes.rfind("QSLB1 ", 0) == 0) {
          const Json hello = Json::parse(bytes.substr(6), nullptr, false);
          if (hello.is_object() && hello.value("token", "") == relay.token) {
            if (hello.value("op", "") == "relay_host") relay.hostSide = from;
            if (hello.value("op", "") == "relay_client") relay.clientSide = from;
          }
          continue;
        }
        // A stranger maps to the empty endpoint, and so does a known side whose partner has not
        // said hello; both have port 0 and the datagram is dropped uncounted.
        const Endpoint to = from == relay.hostSide ? relay.clientSide : from == relay.clientSide ? relay.hostSide : Endpoint{};
        if (!to.Known()) continue;
        SendTo(relay.fd, to, bytes);
        ++m_forwarded;
      }
    }
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qs::test

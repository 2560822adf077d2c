// The lobby client: the lobby's address and cookie, its "QSLB1 " datagrams on the transport
// socket (taken out of ENet's stream by the intercept), the replies, the hosted game kept listed,
// the relay slots, the punches and the online join with its relay fall-back.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "app/core/Log.h"
#include "net/NetFields.h"
#include "net/NetworkImpl.h"

namespace qs {

using namespace netfields;

namespace {

// Used by SetLobby when the server text has no colon, so a bare host name is enough.
constexpr int kDefaultLobbyPort = 27970;
// What a host asks of the lobby and of each relay, and how long a join waits for an answer.
constexpr float kHostInterval = 2.0f;
// Spaces both a joining player's requests and a host's keep-alives to each relay slot. Each slot
// counts its own interval.
constexpr float kRequestInterval = 1.0f;
constexpr float kRelaySlotLife = 8.0f;
// Counted from joinStartTime; turning to the relay doesn't restart it here, so the direct and
// relay requests share these six seconds.
constexpr float kJoinWindow = 6.0f;
// Longer than three host intervals (3 x 2 s), so a few lost adverts or replies don't turn a listed
// game "unreachable".
constexpr float kUnconfirmedAfter = 7.0f;
// A lobby reply can't make this side punch or keep more than this.
constexpr size_t kMaxPunchedLocals = 4;
constexpr size_t kMaxRelaySlots = 4;

// ENet hands the intercept just its host pointer, so this map leads back to the network behind it.
// It owns neither side and has no lock: registering, unregistering and servicing must not overlap
// across threads.
std::map<const ENetHost*, Network::Impl*>& LiveHosts() {
  static std::map<const ENetHost*, Network::Impl*> hosts;
  return hosts;
}

}  // namespace

Network::Impl* Network::Impl::OwnerOfHost(const ENetHost* host) {
  auto found = LiveHosts().find(host);
  return found == LiveHosts().end() ? nullptr : found->second;
}

// Must follow the creation of the host. Until then the intercept finds no owner: lobby datagrams
// are swallowed unread and the others go to ENet unchecked.
void Network::Impl::RegisterHost() {
  if (host) LiveHosts()[host] = this;
}

// Has to run while host still holds the pointer, before it is destroyed or cleared; otherwise the
// map would keep a dead key that a later host at the same address could match.
void Network::Impl::UnregisterHost() {
  if (host) LiveHosts().erase(host);
}

// The result steers ENet: 1 means the datagram was consumed here, 0 lets ENet parse it as its own.
// Whatever carries the lobby prefix and a body ends in 1, even when it is ignored.
int Network::Impl::InterceptDatagram(ENetHost* host, ENetEvent*) {
  if (!host) return 0;
  // The receiving transport host names its network, so one process can hold several.
  Impl* owner = OwnerOfHost(host);
  if (host->receivedDataLength <= kLobbyPrefixBytes ||
      std::memcmp(host->receivedData, kLobbyPrefix, kLobbyPrefixBytes) != 0)
    return owner ? owner->CheckTransportDatagram(host) : 0;
  // Only the lobby's own datagrams are read: any other sender's cost no more than this comparison.
  if (!owner || owner->lobbyAddress.host == 0 || !SameAddress(host->receivedAddress, owner->lobbyAddress)) return 1;
  // The received bytes have no terminating zero, so the length travels with the pointer.
  const char* text = reinterpret_cast<const char*>(host->receivedData) + kLobbyPrefixBytes;
  const size_t length = host->receivedDataLength - kLobbyPrefixBytes;
  // Depth is measured on the raw text, so a deeply nested message is dropped before a Json value
  // is built from it.
  if (JsonNestingDepth(text, length) > kMaxMessageDepth) return 1;
  // Exceptions are off: malformed text gives a discarded value, which fails the is_object test
  // below.
  const Json message = Json::parse(text, text + length, nullptr, false, false);
  if (message.is_object()) owner->OnLobbyMessage(host->receivedAddress, message);
  return 1;
}

// Sends on ENet's own socket, so the lobby and the punched players see the same source port as the
// game traffic. The result is not checked; the periodic senders make up for a loss.
void Network::Impl::SendLobbyDatagram(const ENetAddress& to, const Json& message) {
  if (!host) return;
  // The replace handler swaps invalid UTF-8, say in a player-chosen name, for a substitute
  // character; the default handler would throw.
  const std::string bytes = kLobbyPrefix + message.dump(-1, ' ', false, Json::error_handler_t::replace);
  ENetBuffer buffer{};
  buffer.data = const_cast<char*>(bytes.data());
  buffer.dataLength = bytes.size();
  enet_socket_send(host->socket, &to, &buffer, 1);
}

void Network::Impl::SendToLobby(Json message) {
  // The message is taken by value so that the latest cookie can be added to it.
  if (!cookie.empty()) message["cookie"] = cookie;
  if (!host || lobbyAddress.host == 0) return;
  SendLobbyDatagram(lobbyAddress, message);
}

void Network::Impl::OnLobbyMessage(const ENetAddress& from, const Json& message) {
  if (lobbyAddress.host == 0 || !SameAddress(from, lobbyAddress)) return;
  const std::string op = Text(message, "op");
  if (auto it = message.find("cookie"); it != message.end() && it->is_string()) cookie = it->get<std::string>();
  // Clearing both timers lets the next AdvertiseOnline or JoinOnline send at once with the new
  // cookie, instead of waiting out its interval.
  if (op == "cookie") {
    nextHostTime = 0.0f;
    nextRequestTime = 0.0f;
  } else if (op == "hosted" && isHost) {
    hostedId = Text(message, "id");
    publicAddress = Text(message, "public");
    lastConfirmation = clock;
  } else if (op == "intro" && isHost) {
    const std::string address = Text(message, "addr");
    const int64_t port = Integer(message, "port");
    // The joining player sends toward this host as well; both sides must send for their address
    // translators to let the other's packets in.
    Punch(address, port);
    const std::vector<std::string> locals = Texts(message, "local");
    const int64_t localPort = Integer(message, "lport");
    for (size_t i = 0; i < locals.size() && i < kMaxPunchedLocals; ++i) Punch(locals[i], localPort);
    Log("info ", "Multiplayer: the lobby introduced a player at %s:%d", address.c_str(), static_cast<int>(port));
  } else if (op == "relay" && isHost) {
    // The mask keeps the low 16 bits, so 65536 becomes 0 and gets no slot.
    const enet_uint16 relayPort = static_cast<enet_uint16>(Integer(message, "port") & 0xFFFF);
    if (relayPort != 0 && relaySlots.size() < kMaxRelaySlots) {
      RelaySlot slot;
      // The relay is taken to run on the lobby's machine; the message supplies just the port and
      // token.
      slot.address.host = lobbyAddress.host;
      slot.address.port = relayPort;
      slot.token = Text(message, "token");
      slot.expiry = clock + kRelaySlotLife;
      relaySlots.push_back(std::move(slot));
    }
    Log("info ", "Multiplayer: a player joins through the lobby server's relay (port %d)", static_cast<int>(relayPort));
  } else if (op == "relayed" && !isHost && !serverPeer && !pendingGameId.empty() && relayTried) {
    introTarget.host = lobbyAddress.host;
    introTarget.port = static_cast<enet_uint16>(Integer(message, "port") & 0xFFFF);
    // A zero port leaves no target, so JoinOnline goes on asking.
    introducedThroughRelay = introTarget.port != 0;
    relayToken = Text(message, "token");
  } else if (op == "norelay" && !isHost && Text(message, "id") == pendingGameId) {
    // This runs inside ENet's receive, so the failure is merely noted; JoinOnline acts on it at
    // its next call.
    failureReason = "unreachable";
  } else if (op == "peer" && !isHost && !serverPeer && !pendingGameId.empty() && !relayTried) {
    ChoosePeerTarget(message);
  } else if (op == "gone" && !isHost && Text(message, "id") == pendingGameId) {
    failureReason = "gone";
  }
}

void Network::Impl::ChoosePeerTarget(const Json& message) {
  // Mode 1 skips the direct path: no target is set, and the cleared timer makes the next
  // JoinOnline ask for a relay at once.
  if (relayMode == 1) {
    relayTried = true;
    nextRequestTime = 0.0f;
    return;
  }
  std::string address = Text(message, "addr");
  int64_t port = Integer(message, "port");
  const std::vector<std::string> locals = Texts(message, "local");
  // Both behind one public address: the host's own LAN address is the way through.
  if (Text(message, "you") == address && address.rfind("127.", 0) != 0 && !locals.empty()) {
    address = locals.front();
    port = Integer(message, "lport", port);
  }
  if (relayMode == 2) {
    port = 9;
  } else if (port <= 0) {
    // Leaving here, or on an unreadable address below, keeps introTarget.port at 0, which
    // JoinOnline reads as no introduction yet.
    return;
  }
  enet_uint32 parsed = 0;
  if (!ParseDottedQuad(address, parsed)) return;
  introTarget.host = parsed;
  introTarget.port = static_cast<enet_uint16>(port & 0xFFFF);
}

// Meant to be called repeatedly. It sends an advert at once when listing starts, then one per
// interval, and a single "bye" when listing ends, since listed is cleared with it.
void Network::Impl::AdvertiseOnline() {
  if (listOnline && advertise && lobbyAddress.host != 0) {
    if (!listed) {
      // Starts the waiting time for the first confirmation; without it OnlineStatus could report
      // "unreachable" straight away.
      lastConfirmation = clock;
    } else if (clock < nextHostTime) {
      return;
    }
    listed = true;
    nextHostTime = clock + kHostInterval;
    // The host counts as one, and remotes without a peer don't count: two connected players give
    // 3.
    int players = 1;
    for (const auto& [id, remote] : remotes) players += remote.peer ? 1 : 0;
    SendToLobby({{"op", "host"},
                 {"key", gameKey},
                 {"port", port},
                 {"host", name},
                 {"players", players},
                 {"max", maxPlayers},
                 {"info", advertisedInfo},
                 {"local", LocalAddresses()}});
    return;
  }
  if (listed) SendToLobby({{"op", "bye"}, {"key", gameKey}});
  listed = false;
  hostedId.clear();
}

void Network::Impl::ServeRelays() {
  for (RelaySlot& slot : relaySlots) {
    if (clock < slot.nextKeepAlive) continue;
    slot.nextKeepAlive = clock + kRequestInterval;
    SendLobbyDatagram(slot.address, {{"op", "relay_host"}, {"token", slot.token}});
  }
  // Expired slots go after the loop, because erasing inside it would invalidate the iteration.
  std::erase_if(relaySlots, [&](const RelaySlot& slot) { return clock > slot.expiry; });
}

void Network::Impl::Punch(const std::string& address, int64_t punchPort) {
  enet_uint32 parsed = 0;
  if (address.empty() || punchPort <= 0 || !ParseDottedQuad(address, parsed)) return;
  ENetAddress to{};
  to.host = parsed;
  to.port = static_cast<enet_uint16>(punchPort & 0xFFFF);
  const Json punch = {{"op", "punch"}};
  // Three copies, as UDP may lose some. The receiver's intercept discards them; their use is the
  // opening they make on the way out.
  for (int i = 0; i < 3; ++i) SendLobbyDatagram(to, punch);
}

std::vector<std::string> Network::Impl::LocalAddresses(size_t most) {
  // The host name resolves to 127.0.1.1 on Debian: the interfaces that are up say where this
  // machine can be reached.
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it && out.size() < most; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come first.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
    const std::string text = DottedQuad(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    if (text.rfind("127.", 0) == 0 || std::find(out.begin(), out.end(), text) != out.end()) continue;
    out.push_back(text);
  }
  freeifaddrs(list);
  return out;
}

// Each call takes one step, in this order: connect to a known target, report a noted failure, give
// up after the window, or repeat the request. An introduction therefore wins over a failure noted
// with it.
void Network::Impl::JoinOnline() {
  if (introTarget.port != 0) {
    const std::string text = DottedQuad(introTarget.host);
    if (introducedThroughRelay) {
      const Json hello = {{"op", "relay_client"}, {"token", relayToken}};
      // The relay gets the token from this socket before ENet's connect packets reach it from the
      // same address.
      for (int i = 0; i < 3; ++i) SendLobbyDatagram(introTarget, hello);
    } else {
      Punch(text, introTarget.port);
    }
    serverPeer = enet_host_connect(host, &introTarget, 2, 0);
    // A direct path that doesn't open soon is given up for the relay.
    if (serverPeer && !introducedThroughRelay) enet_peer_timeout(serverPeer, 32, 2500, 3500);
    // Must be read before introducedThroughRelay is reset below.
    viaRelay = introducedThroughRelay;
    port = introTarget.port;
    introTarget = ENetAddress{};
    introducedThroughRelay = false;
    // With no pending game, late "peer" and "relayed" replies are ignored.
    pendingGameId.clear();
    Log("info ", "Multiplayer: introduced; joining %s:%d%s", text.c_str(), port,
        viaRelay ? " (the lobby server's relay)" : "");
    return;
  }
  if (!failureReason.empty()) {
    FailOnlineJoin(failureReason);
    return;
  }
  if (clock - joinStartTime > kJoinWindow) {
    FailOnlineJoin("unreachable");
    return;
  }
  if (clock < nextRequestTime) return;
  nextRequestTime = clock + kRequestInterval;
  if (relayTried) {
    SendToLobby({{"op", "relay"}, {"id", pendingGameId}});
    return;
  }
  ENetAddress own{};
  // Asks for the port the socket is really bound to; if that fails, lport stays 0 and the host's
  // Punch skips it.
  enet_socket_get_address(host->socket, &own);
  SendToLobby({{"op", "join"}, {"id", pendingGameId}, {"local", LocalAddresses()}, {"lport", own.port}});
}

// The reason is a copy because JoinOnline passes failureReason, which must outlive whatever Leave
// does. The event follows Leave so that the leaving can't remove it.
void Network::Impl::FailOnlineJoin(std::string reason) {
  Log("warn ", "Multiplayer: couldn't join the online game (%s)", reason.c_str());
  Leave();
  events.push_back({NetEvent::kDisconnected, 0, reason, nullptr});
}

void Network::Impl::MakeGameKey() {
  uint32_t number = 0;
  if (getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number)) {
    // No random source: the address of this state and the clock still tell two hosts apart.
    number = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)) ^ static_cast<uint32_t>(time(nullptr));
  }
  // The port must be set before this; port 27970 and number 123 give "27970-123".
  gameKey = std::to_string(port) + "-" + std::to_string(number);
}

// The old lobby is dropped first, so a failed lookup leaves none set. Empty text turns the lobby
// off and counts as success. The name lookup can block the caller.
bool Network::SetLobby(const std::string& server) {
  Impl& n = *m_impl;
  n.lobbyText.clear();
  n.lobbyAddress = ENetAddress{};
  n.hasLobby = false;
  n.StopLobbyListing();
  if (server.empty()) return true;
  std::string hostName = server;
  long lobbyPort = kDefaultLobbyPort;
  if (const size_t colon = server.find(':'); colon != std::string::npos) {
    hostName = server.substr(0, colon);
    // Blanks and a sign may lead; the number ends at the first other character.
    lobbyPort = std::strtol(server.c_str() + colon + 1, nullptr, 10);
  }
  ENetAddress address{};
  if (hostName.empty() || lobbyPort < 1 || lobbyPort > 65535 || enet_address_set_host(&address, hostName.c_str()) != 0 ||
      address.host == 0) {
    Log("error", "Multiplayer: can't find the lobby server '%s'", server.c_str());
    return false;
  }
  address.port = static_cast<enet_uint16>(lobbyPort);
  n.lobbyAddress = address;
  n.hasLobby = true;
  n.lobbyText = hostName + ":" + std::to_string(lobbyPort);
  n.listed = false;
  n.hostedId.clear();
  // A cookie belongs to the lobby that issued it; the new one will send its own.
  n.cookie.clear();
  return true;
}

const std::string& Network::Lobby() const { return m_impl->lobbyText; }

void Network::SetListOnline(bool list) { m_impl->listOnline = list; }

// A host's state comes from confirmations, a client's from the listing replies. Inside this method
// its name hides the type's, hence the qualified name below.
OnlineStatus Network::OnlineStatus() const {
  const Impl& n = *m_impl;
  ::qs::OnlineStatus status;
  status.relayed = n.host && !n.isHost && n.viaRelay;
  if (n.lobbyAddress.host == 0) return status;
  if (n.host && n.isHost && n.listOnline && n.advertise) {
    status.id = n.hostedId;
    status.address = n.publicAddress;
    status.state = n.clock - n.lastConfirmation > kUnconfirmedAfter ? "unreachable"
                   : n.hostedId.empty()                            ? "listing"
                                                                   : "listed";
    return status;
  }
  // The listing times are compared on discoveryClock, not on the clock used for hosting above.
  const float now = n.discoveryClock;
  if (n.listingSocket == ENET_SOCKET_NULL) {
    status.state = "ready";
  } else if (n.lastGamesTime > -100.0f && n.lastGamesTime >= n.firstListTime && now - n.lastGamesTime <= kUnconfirmedAfter) {
    // The last reply must belong to the present round of listing, not to one before firstListTime,
    // and be at most seven seconds old.
    status.state = "searching";
  } else if (n.firstListTime >= 0.0f && now - n.firstListTime > kUnconfirmedAfter) {
    // Before the first "list" has gone out the lobby is still being reached.
    status.state = "unreachable";
  } else {
    status.state = "connecting";
  }
  return status;
}

}  // namespace qs

// Discovery, on sockets and a clock of its own: the hosted game's answers to LAN searches on UDP
// 27950, this side's LAN search, the lobby's game list, and the lists scripts read.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "app/core/Log.h"
#include "net/NetFields.h"
#include "net/NetworkImpl.h"

namespace qs {

using namespace netfields;

Network::Impl* Network::Impl::ActiveInstance = nullptr;

namespace {

constexpr enet_uint16 kLanPort = 27950;
constexpr char kLanQuery[] = "QSLAN?1";
constexpr char kLanAnswer[] = "QSLAN!1";
// The length of either LAN magic without its closing zero.
constexpr size_t kLanMagicBytes = 7;
constexpr char kListRequest[] = "QSLB1 {\"op\":\"list\"}";
constexpr int kDefaultGamePort = 27960;
// Reading: at most this many datagrams per socket and frame, each into this buffer.
constexpr int kReadsPerFrame = 64;
constexpr size_t kDatagramBuffer = 2047;
// A search or listing goes on this long after the last call that asked for it.
constexpr float kWindowAfterCall = 4.0f;
constexpr float kLanQueryInterval = 1.0f;
constexpr float kListInterval = 2.0f;
constexpr float kLanListed = 3.0f;
constexpr float kOnlineListed = 6.0f;
// Answers stay small enough for a searcher's buffer, go to this network's own kinds of address
// and at most once a second to each asker, so a forged query can't turn a host into a flood.
constexpr size_t kMaxInfoBytes = 1024;
constexpr float kAnswerInterval = 1.0f;
// No answers or listing can grow a table past this.
constexpr size_t kMaxFoundGames = 256;

// Writes one line without spaces. Invalid UTF-8 is replaced instead of throwing, since names and
// info may hold any bytes.
std::string Compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Loopback, private and link-local IPv4 askers.
bool IsLocalNetworkAsker(enet_uint32 host) {
  // In host order the first byte is on top, so shifts leave the network part. The 172 test keeps
  // 12 bits: 172.20.x.x has 1 in the upper half of its second byte and matches, 172.32.x.x has 2
  // and doesn't.
  const uint32_t a = ntohl(host);
  return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u) ||
         (a >> 16) == ((169u << 8) | 254u);
}

// Port 0 lets the system pick a free one. The socket is non-blocking because it is read from the
// frame loop, which must not wait; on a failed bind it is destroyed here, so the caller has
// nothing to clean up.
ENetSocket OpenDatagramSocket(enet_uint16 port, bool reuse, bool broadcast) {
  ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
  if (socket == ENET_SOCKET_NULL) return socket;
  if (reuse) enet_socket_set_option(socket, ENET_SOCKOPT_REUSEADDR, 1);
  if (broadcast) enet_socket_set_option(socket, ENET_SOCKOPT_BROADCAST, 1);
  enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1);
  ENetAddress any{};
  any.host = ENET_HOST_ANY;
  any.port = port;
  if (enet_socket_bind(socket, &any) != 0) {
    enet_socket_destroy(socket);
    return ENET_SOCKET_NULL;
  }
  return socket;
}

void CloseSocket(ENetSocket& socket) {
  if (socket != ENET_SOCKET_NULL) enet_socket_destroy(socket);
  // Resetting the handle makes a second close harmless.
  socket = ENET_SOCKET_NULL;
}

// The cast is needed because ENetBuffer's pointer isn't const, though sending just reads it. The
// result is ignored: datagrams can be lost anyway, and queries and list requests are repeated on a
// timer.
void SendBytes(ENetSocket socket, const ENetAddress& to, const std::string& bytes) {
  ENetBuffer buffer{};
  buffer.data = const_cast<char*>(bytes.data());
  buffer.dataLength = bytes.size();
  enet_socket_send(socket, &to, &buffer, 1);
}

// Reads what the socket holds, at most kReadsPerFrame datagrams; a datagram too long for the
// buffer (ENet reports it as an error) ends the reading for this frame.
template <typename Take>
void ReadDatagrams(ENetSocket socket, Take&& take) {
  // One buffer serves all datagrams of the call and isn't zero-terminated, so `take` must go by
  // the length and copy what it keeps.
  char bytes[kDatagramBuffer];
  for (int i = 0; i < kReadsPerFrame; ++i) {
    ENetAddress from{};
    ENetBuffer buffer{};
    buffer.data = bytes;
    buffer.dataLength = sizeof bytes;
    const int got = enet_socket_receive(socket, &from, &buffer, 1);
    if (got <= 0) return;
    take(from, bytes, static_cast<size_t>(got));
  }
}

// The JSON object after a magic of `skip` bytes; null when it isn't one (or nests too deep).
Json ParseObjectAfter(const char* bytes, size_t length, size_t skip) {
  // The length must not be below `skip`, or the subtraction wraps; both callers test this first.
  const char* text = bytes + skip;
  const size_t textLength = length - skip;
  // Depth is measured on the raw text, before the parser builds anything from it.
  if (JsonNestingDepth(text, textLength) > kMaxMessageDepth) return nullptr;
  // Exceptions are off, so bad text gives a discarded value, which isn't an object and comes out
  // as null.
  Json parsed = Json::parse(text, text + textLength, nullptr, false, false);
  return parsed.is_object() ? parsed : Json(nullptr);
}

// The found game's fields that an answer or a "games" element gives, with their defaults.
void ReadGameFields(LanGame& game, const Json& fields) {
  // Every field is written anew, so one missing from a later message falls back to its default
  // instead of keeping the old value.
  game.host = CutUtf8(Text(fields, "host"), kMaxNameBytes);
  game.players = Int(fields, "players");
  game.max = Int(fields, "max");
  const auto info = fields.find("info");
  game.info = info != fields.end() && info->is_object() ? *info : Json::object();
}

// The table's games heard of within `listed` seconds, the one keyed `own` left out, in order.
template <typename Before>
std::vector<LanGame> Listing(const std::map<std::string, Network::Impl::FoundGame>& table, float now, float listed,
                             const std::string* own, Before&& before) {
  std::vector<LanGame> out;
  // Stale games are skipped, not erased, so one that is heard again reappears. The map goes by
  // key, and the stable sort keeps that order between games that compare equal.
  for (const auto& [key, found] : table)
    if (now - found.lastSeen <= listed && !(own && key == *own)) out.push_back(found.game);
  std::stable_sort(out.begin(), out.end(), before);
  return out;
}

}  // namespace

// Closes the old socket first, so it can be called again. A port that can't be bound costs only
// the LAN answers: a warning is logged and the game key is made all the same.
void Network::Impl::ListenForLan() {
  CloseLan();
  lanAnswerSocket = OpenDatagramSocket(kLanPort, true, false);
  if (lanAnswerSocket == ENET_SOCKET_NULL)
    Log("warn ", "Multiplayer: can't listen for LAN searches on UDP port %d; join this game by address",
        static_cast<int>(kLanPort));
  MakeGameKey();
}

// Ends the answering side alone; a LAN search of this side's own goes on.
void Network::Impl::CloseLan() {
  CloseSocket(lanAnswerSocket);
  lanAnswered.clear();
}

void Network::Impl::PollDiscovery(float dt) {
  // Advanced before the polling, so the windows and intervals below are judged by one time per
  // frame.
  discoveryClock += dt;
  PollLobbyListing();
  if (lanAnswerSocket != ENET_SOCKET_NULL) AnswerLanQueries();
  if (lanSearchSocket != ENET_SOCKET_NULL) PollLanSearch();
}

void Network::Impl::AnswerLanQueries() {
  // Entries a second old are dropped first, so any asker still in the table has been answered too
  // recently.
  std::erase_if(lanAnswered, [&](const auto& asker) { return discoveryClock - asker.second >= kAnswerInterval; });
  // Built for the first accepted query and reused for the others read in this call.
  std::string answer;
  ReadDatagrams(lanAnswerSocket, [&](const ENetAddress& from, const char* bytes, size_t length) {
    // strnlen stops at the first zero byte, so a query padded with zeros still matches, while
    // "QSLAN?12" doesn't.
    if (!advertise || std::string(bytes, strnlen(bytes, length)) != kLanQuery) return;
    // Askers are told apart by address and port, so two searchers on one machine each get an
    // answer.
    if (!IsLocalNetworkAsker(from.host) || lanAnswered.count({from.host, from.port}) != 0) return;
    lanAnswered[{from.host, from.port}] = discoveryClock;
    if (answer.empty()) {
      // Starts at 1 for the host itself; remotes without a peer aren't counted.
      int players = 1;
      for (const auto& [id, remote] : remotes) players += remote.peer ? 1 : 0;
      answer = kLanAnswer + Compact({{"host", name},
                                     {"info", advertisedInfo},
                                     {"key", gameKey},
                                     {"max", maxPlayers},
                                     {"players", players},
                                     {"port", port}});
    }
    SendBytes(lanAnswerSocket, from, answer);
  });
}

void Network::Impl::PollLanSearch() {
  // Each LanGames call renews the window. Once 4 seconds pass without one, the socket closes and
  // the found games are forgotten.
  if (discoveryClock - lastLanRequest > kWindowAfterCall) {
    StopLanSearch();
    return;
  }
  if (discoveryClock >= nextLanQuery) {
    nextLanQuery = discoveryClock + kLanQueryInterval;
    const std::string query = kLanQuery;
    ENetAddress to{};
    to.port = kLanPort;
    for (const enet_uint32 target : lanTargets) {
      to.host = target;
      SendBytes(lanSearchSocket, to, query);
    }
    // This machine is asked directly too, so a game hosted here can be found without a network to
    // broadcast on.
    enet_address_set_host_ip(&to, "127.0.0.1");
    SendBytes(lanSearchSocket, to, query);
  }
  ReadDatagrams(lanSearchSocket, [&](const ENetAddress& from, const char* bytes, size_t length) {
    // Requiring more than the magic keeps the comparison inside the received bytes and leaves some
    // text to parse.
    if (length <= kLanMagicBytes || std::memcmp(bytes, kLanAnswer, kLanMagicBytes) != 0) return;
    const Json answer = ParseObjectAfter(bytes, length, kLanMagicBytes);
    if (answer.is_object()) TakeLanAnswer(from, answer);
  });
}

void Network::Impl::TakeLanAnswer(const ENetAddress& from, const Json& answer) {
  const std::string candidate = DottedQuad(from.host);
  const bool loopback = candidate.rfind("127.", 0) == 0;
  const auto keyMember = answer.find("key");
  // The key merges answers from one game that arrive by different addresses; an answer without a
  // key is filed under its sender's address.
  const std::string key = keyMember != answer.end() && keyMember->is_string() ? keyMember->get<std::string>() : candidate;
  auto entry = lanGames.find(key);
  if (entry == lanGames.end()) {
    // A full table turns away new games but still refreshes those it holds.
    if (lanGames.size() >= kMaxFoundGames) return;
    entry = lanGames.emplace(key, FoundGame{}).first;
  }
  FoundGame& found = entry->second;
  // A game heard both through the broadcast and through 127.0.0.1 keeps its network address.
  if (!loopback || found.game.address.empty() || found.fromLoopback) {
    found.game.address = candidate;
    found.fromLoopback = loopback;
  }
  // The port comes from the message, because the sender's port belongs to the discovery socket and
  // not to the game.
  found.game.port = Int(answer, "port", kDefaultGamePort);
  ReadGameFields(found.game, answer);
  found.lastSeen = discoveryClock;
}

void Network::Impl::PollLobbyListing() {
  if (listingSocket == ENET_SOCKET_NULL) return;
  if (discoveryClock - lastListingRequest > kWindowAfterCall) {
    StopLobbyListing();
    return;
  }
  // A host of 0 means there is no lobby address, so nothing is sent.
  if (discoveryClock >= nextListTime && lobbyAddress.host != 0) {
    nextListTime = discoveryClock + kListInterval;
    // A negative time means no request has gone out in this listing; later requests leave the
    // first one's time alone.
    if (firstListTime < 0.0f) firstListTime = discoveryClock;
    SendBytes(listingSocket, lobbyAddress, kListRequest);
  }
  ReadDatagrams(listingSocket, [&](const ENetAddress& from, const char* bytes, size_t length) {
    // The socket can receive from anyone, so datagrams from another address or port than the
    // lobby's are ignored.
    if (!SameAddress(from, lobbyAddress) || length <= kLobbyPrefixBytes ||
        std::memcmp(bytes, kLobbyPrefix, kLobbyPrefixBytes) != 0)
      return;
    const Json reply = ParseObjectAfter(bytes, length, kLobbyPrefixBytes);
    if (!reply.is_object() || Text(reply, "op") != "games") return;
    const auto games = reply.find("games");
    if (games != reply.end() && games->is_array()) TakeGamesReply(*games);
  });
}

void Network::Impl::TakeGamesReply(const Json& games) {
  // Stamped before the loop, so a reply that lists no games still counts as a reply.
  lastGamesTime = discoveryClock;
  // Elements are merged into the table one by one, and a malformed one is skipped without losing
  // the rest. A game the lobby no longer lists isn't removed here; it drops out of OnlineGames
  // after 6 seconds unheard.
  for (const Json& element : games) {
    if (!element.is_object()) continue;
    const auto id = element.find("id");
    if (id == element.end() || !id->is_string()) continue;
    auto entry = onlineGames.find(id->get<std::string>());
    if (entry == onlineGames.end()) {
      // Goes on instead of returning, because later elements may be known games that need
      // refreshing.
      if (onlineGames.size() >= kMaxFoundGames) continue;
      entry = onlineGames.emplace(id->get<std::string>(), FoundGame{}).first;
    }
    FoundGame& found = entry->second;
    // Online games carry their lobby id in place of an IP address, with port 0: id "ab12" gives
    // "online:ab12".
    found.game.address = "online:" + entry->first;
    found.game.port = 0;
    ReadGameFields(found.game, element);
    found.lastSeen = discoveryClock;
  }
}

void Network::Impl::StopLobbyListing() {
  CloseSocket(listingSocket);
  onlineGames.clear();
  // Back below zero, so the next listing records its own first request.
  firstListTime = -100.0f;
  lastGamesTime = -100.0f;
}

void Network::Impl::StopLanSearch() {
  CloseSocket(lanSearchSocket);
  lanGames.clear();
}

// Cuts after the last separator of either kind: "maps/town.glb" gives "town.glb", and a bare name
// is returned whole.
std::string Network::Impl::LevelFileName() const {
  const size_t slash = levelFile.find_last_of("/\\");
  return slash == std::string::npos ? levelFile : levelFile.substr(slash + 1);
}

void Network::Poll(float dt) { m_impl->PollDiscovery(dt); }

void Network::Advertise(const Json& info, bool on) {
  Impl& n = *m_impl;
  Json object = info.is_object() ? info : Json::object();
  // Measured in the compact form that AnswerLanQueries sends. Info over the limit is replaced by
  // an empty object, and the advertising itself still follows `on`.
  if (const size_t bytes = Compact(object).size(); bytes > kMaxInfoBytes) {
    Log("warn ", "Multiplayer: the advertised info is %zu bytes, over the %zu that LAN answers and the lobby carry; "
                 "advertising without it", bytes, kMaxInfoBytes);
    object = Json::object();
  }
  n.advertisedInfo = std::move(object);
  n.advertise = on;
}

// Starts or prolongs the search and returns what is known so far. The call that opens the socket
// finds nothing yet, as answers are read in Poll, so callers have to keep asking.
std::vector<LanGame> Network::LanGames() {
  Impl& n = *m_impl;
  n.lastLanRequest = n.discoveryClock;
  if (n.lanSearchSocket == ENET_SOCKET_NULL) {
    n.lanSearchSocket = OpenDatagramSocket(0, false, true);
    if (n.lanSearchSocket == ENET_SOCKET_NULL) return {};
    // Zero makes the next Poll send a query at once.
    n.nextLanQuery = 0.0f;
    n.lanTargets.assign(1, ENET_HOST_BROADCAST);
    // Each interface's network as a /24: its address with the last byte 255.
    for (const std::string& address : Impl::LocalAddresses(SIZE_MAX)) {
      enet_uint32 host = 0;
      if (!ParseDottedQuad(address, host)) continue;
      const enet_uint32 target = htonl(ntohl(host) | 0xFFu);
      // Two interfaces on the same /24 give the same target, which is asked once.
      if (std::find(n.lanTargets.begin(), n.lanTargets.end(), target) == n.lanTargets.end())
        n.lanTargets.push_back(target);
    }
  }
  // The player's own game would answer its own search, so it is left out by its key while hosting.
  const bool hosting = n.host && n.isHost;
  return Listing(n.lanGames, n.discoveryClock, kLanListed, hosting ? &n.gameKey : nullptr,
                 [](const LanGame& a, const LanGame& b) { return a.host != b.host ? a.host < b.host : a.port < b.port; });
}

// Works like LanGames but asks the lobby: the call renews the window, and Poll sends the requests
// and reads the replies. Without a lobby address no socket is opened and the list is empty.
std::vector<OnlineGame> Network::OnlineGames() {
  Impl& n = *m_impl;
  n.lastListingRequest = n.discoveryClock;
  if (n.lobbyAddress.host == 0) return {};
  if (n.listingSocket == ENET_SOCKET_NULL) {
    n.listingSocket = OpenDatagramSocket(0, false, false);
    if (n.listingSocket == ENET_SOCKET_NULL) return {};
    n.nextListTime = 0.0f;
  }
  // The table is keyed by lobby id, so the player's own game can be left out only once it has one.
  const bool hosting = n.host && n.isHost && !n.hostedId.empty();
  return Listing(n.onlineGames, n.discoveryClock, kOnlineListed, hosting ? &n.hostedId : nullptr,
                 [](const OnlineGame& a, const OnlineGame& b) {
                   return a.host != b.host ? a.host < b.host : a.address < b.address;
                 });
}

}  // namespace qs

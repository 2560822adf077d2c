// The session over ENet: hosting, joining, leaving, the once-a-frame drain of the transport with
// the simulated receive lag, the packet envelope and the two ways of sending a message.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "app/core/Log.h"
#include "net/NetworkImpl.h"

namespace qs {

namespace {

// The prefix is seven characters long, which is why Join cuts the game id out with substr(7). The
// two must change together.
bool IsOnlineAddress(const std::string& address) { return address.size() >= 7 && address.rfind("online:", 0) == 0; }

// A flood of oversized datagrams may hold the drain this long before the frame goes on.
constexpr int kMaxOversizedPerFrame = 1024;
// Seconds of session clock between two lines about dropped oversized datagrams.
constexpr float kOversizedReportPeriod = 10.0f;

// The player id is stored in the peer's data pointer itself, so there is nothing to allocate or
// free. Null data reads back as 0, which therefore can't be a player's id.
void* IdData(int id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }
int PeerId(const ENetPeer* peer) { return static_cast<int>(reinterpret_cast<intptr_t>(peer->data)); }

// Both sides accept and send packets up to the cap and hold no more than that in reassembly.
void CapTransport(ENetHost* host) {
  host->maximumPacketSize = kMaxPacketBytes;
  host->maximumWaitingData = kMaxPacketBytes;
}

}  // namespace

// Puts a 0 byte before the JSON text. HandlePacket takes any other first byte as a snapshot, so
// the message {} travels as three bytes: 0 and the two braces.
std::vector<uint8_t> Network::Impl::Envelope(const Json& message) {
  // Replace, not throw: no text a peer sent can make writing fail.
  const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::vector<uint8_t> bytes(text.size() + 1);
  bytes[0] = 0;
  std::copy(text.begin(), text.end(), bytes.begin() + 1);
  return bytes;
}

// Ends any running session first, so a failed attempt to host still leaves the old one closed.
bool Network::Impl::Host(int hostPort, int requestedPlayers) {
  Leave();
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = static_cast<enet_uint16>(hostPort);
  // The host is a player without a connection of its own: four players need three slots. At least
  // one slot is made, even when one player or fewer is asked for.
  const size_t slots = static_cast<size_t>(std::max(1, requestedPlayers - 1));
  host = enet_host_create(&address, slots, 2, 0, 0);
  if (!host) {
    Log("error", "Multiplayer: can't host on port %d (in use?)", hostPort);
    return false;
  }
  CapTransport(host);
  ActiveInstance = this;
  RegisterHost();
  host->intercept = &Impl::InterceptDatagram;
  isHost = true;
  // The host counts as connected at once, while a client has to wait for its welcome.
  connected = true;
  localId = 1;
  port = hostPort;
  maxPlayers = std::max(1, requestedPlayers);
  ListenForLan();
  clock = 0.0f;
  // Id 1 is the host's, so the first client to join becomes 2.
  nextId = 2;
  Log("info ", "Multiplayer: hosting on port %d", hostPort);
  return true;
}

// True means only that an attempt is under way. A direct join has a connecting peer by then, while
// an online join has just set up its lobby request and has no serverPeer yet.
bool Network::Impl::Join(const std::string& address, int joinPort) {
  Leave();
  const bool online = IsOnlineAddress(address);
  if (online && !hasLobby) {
    Log("error", "Multiplayer: no lobby server to join '%s' through (net.lobby)", address.c_str());
    return false;
  }
  // An online join tells the lobby its port, so the socket is bound before the first request.
  ENetAddress own{};
  own.host = ENET_HOST_ANY;
  // Port 0 lets the system choose a free port.
  own.port = 0;
  host = enet_host_create(online ? &own : nullptr, 1, 2, 0, 0);
  if (!host) return false;
  CapTransport(host);
  host->intercept = &Impl::InterceptDatagram;
  ActiveInstance = this;
  RegisterHost();
  clock = 0.0f;
  if (online) {
    onlineGameId = address.substr(7);
    // The game id is kept twice because LostHost copies onlineGameId back into pendingGameId when
    // it turns to the relay.
    pendingGameId = onlineGameId;
    joinStartTime = 0.0f;
    nextRequestTime = 0.0f;
    port = 0;
    Log("info ", "Multiplayer: joining online game %s (through the lobby at %s)", onlineGameId.c_str(),
        lobbyText.c_str());
    return true;
  }
  ENetAddress target{};
  if (enet_address_set_host(&target, address.c_str()) != 0) {
    Log("error", "Multiplayer: unknown address '%s'", address.c_str());
    // The host was registered above, so each failure from here on has to unregister it before
    // destroying it.
    UnregisterHost();
    enet_host_destroy(host);
    host = nullptr;
    return false;
  }
  target.port = static_cast<enet_uint16>(joinPort);
  ENetPeer* peer = enet_host_connect(host, &target, 2, 0);
  if (!peer) {
    UnregisterHost();
    enet_host_destroy(host);
    host = nullptr;
    return false;
  }
  // A silent host is given a minute.
  enet_peer_timeout(peer, 32, 60000, 60000);
  serverPeer = peer;
  waitingForAnswer = true;
  nextNoAnswerReport = 10.0f;
  port = joinPort;
  clock = 0.0f;
  Log("info ", "Multiplayer: joining %s:%d", address.c_str(), joinPort);
  return true;
}

// Says goodbye while the transport still exists, destroys it, then resets the session's state.
// Host, Join and LostHost all rely on it, and with no session open it only does the resetting.
void Network::Impl::Leave() {
  if (host) {
    // This has to come before the resets below, which clear both listed and gameKey.
    if (isHost && listed) SendToLobby({{"op", "bye"}, {"key", gameKey}});
    if (serverPeer) enet_peer_disconnect_now(serverPeer, 0);
    // ENet raises no disconnect event for a peer closed this way, so PlayerLeft won't run for
    // these players and their bodies and records are cleared by hand below.
    for (auto& [id, remote] : remotes)
      if (remote.peer) enet_peer_disconnect_now(remote.peer, 0);
    enet_host_flush(host);
    UnregisterHost();
    enet_host_destroy(host);
  }
  host = nullptr;
  serverPeer = nullptr;
  oversizedSenders.clear();
  // Bodies have to go before the records, since RemoveRemoteBody works from each player's record.
  if (scene)
    for (auto& [id, remote] : remotes) RemoveRemoteBody(remote);
  remotes.clear();
  connected = false;
  waitingForAnswer = false;
  isHost = false;
  socketErrorReported = false;
  // So far in the past that the first oversized datagram of the next session is reported at once.
  lastOversizedReport = -1e9f;
  oversizedSinceReport = 0;
  localId = 0;
  hostNames.clear();
  CloseLan();
  // The per-object transfer tables; the level's own (replicated, owners, cells) wait for the
  // next level start.
  objectBuffers.clear();
  pendingDestroys.clear();
  lastSent.clear();
  states.clear();
  predicted.clear();
  claimed.clear();
  clientTouch.clear();
  heldByClient.clear();
  teleportCounters.clear();
  // Packets still held back by the simulated lag are dropped, so the next session doesn't receive
  // them.
  delayed.clear();
  sharedState = Json::object();
  lastDropReport.clear();
  // The session part of the lobby client state.
  listed = false;
  gameKey.clear();
  hostedId.clear();
  publicAddress.clear();
  pendingGameId.clear();
  onlineGameId.clear();
  failureReason.clear();
  introTarget = ENetAddress{};
  relayToken.clear();
  relayTried = false;
  introducedThroughRelay = false;
  viaRelay = false;
  relaySlots.clear();
}

// Drains ENet without blocking, then closes the senders marked on the way, then handles the
// delayed packets that have come due. The host pointer is tested on each round because handling an
// event can end the session and destroy it.
void Network::Impl::Service() {
  int oversized = 0;
  while (host) {
    ENetEvent event{};
    // Cleared so that an error left by an earlier call isn't mistaken for one from this receive.
    errno = 0;
    const int result = enet_host_service(host, &event, 0);
    const int error = errno;  // before anything else can change it
    if (result == 0) break;
    if (result < 0) {
      if (!host) return;
      // ENet fails the whole receive step on a datagram too long for its buffer, after reading it
      // and without an error code. Stopping there would leave every later packet of the frame
      // waiting behind each such datagram, so it is dropped and the drain goes on.
      const bool truncated = error == 0 || error == EAGAIN || error == EWOULDBLOCK;
      // The first 1024 such datagrams in a frame are skipped. The next one ends the drain, and
      // what is still waiting is left for a later frame.
      if (truncated && ++oversized <= kMaxOversizedPerFrame) {
        ReportOversizedDatagram();
        continue;
      }
      // Logged once, and not again until Leave resets the flag, so a lasting error doesn't add a
      // line every frame.
      if (!truncated && !socketErrorReported) {
        socketErrorReported = true;
        Log("warn ", "Multiplayer: the network socket reported an error (%d); nothing is heard while it lasts", error);
      }
      break;
    }
    if (event.type == ENET_EVENT_TYPE_CONNECT) {
      if (isHost) WelcomePlayer(event.peer);  // a client counts as connected only at "welcome"
    } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      // A client's only peer is the host, whose id is 1.
      const int sender = isHost ? PeerId(event.peer) : 1;
      if (lag > 0.0f) {
        // The bytes are copied because the packet is destroyed below. With clock at 12.0 and lag
        // at 0.1 the packet is due at 12.1, and with an unchanged lag the queue stays in due
        // order, so looking at its front is enough.
        delayed.push_back({clock + lag, sender,
                           std::vector<uint8_t>(event.packet->data, event.packet->data + event.packet->dataLength)});
      } else {
        HandlePacket(sender, event.packet->data, event.packet->dataLength);
      }
      enet_packet_destroy(event.packet);
    } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
      if (isHost) {
        // LostHost returns true when a try through the relay follows, and the drain goes on. False
        // means Leave has already destroyed the host, so nothing more may be touched here.
        PlayerLeft(event.peer);
      } else if (!LostHost()) {
        return;
      }
    }
  }
  if (!CloseOversizedSenders()) return;
  while (host && !delayed.empty() && delayed.front().due <= clock) {
    // Moved out of the queue before it is handled, because a message that ends the session would
    // clear the queue and free the bytes being read.
    DelayedPacket packet = std::move(delayed.front());
    delayed.pop_front();
    HandlePacket(packet.sender, packet.bytes.data(), packet.bytes.size());
  }
}

// Walks the commands of a raw datagram, looking for a fragment whose whole message would exceed
// the packet cap. The result suits ENet's intercept callback: 0 lets ENet process the datagram, 1
// takes it away. Whatever is malformed or from an unknown peer gets 0 and is left to ENet.
int Network::Impl::CheckTransportDatagram(const ENetHost* transport) {
  const uint8_t* at = static_cast<const uint8_t*>(transport->receivedData);
  const uint8_t* const end = at + transport->receivedDataLength;
  if (end - at < 2) return 0;
  const enet_uint16 word = static_cast<enet_uint16>(at[0] << 8 | at[1]);
  // A compressed datagram ENet refuses itself: no compressor is set.
  if (word & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) return 0;
  // The top bits of the word hold flags and the session number. The bytes 0x80 0x03 give 0x8003,
  // which is peer 3 with the sent-time flag, so the longer header follows.
  const enet_uint16 peerId = word & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
  if (peerId >= transport->peerCount) return 0;
  ENetPeer* peer = &transport->peers[peerId];
  // The peer number is only what the datagram claims, so the address and port must match as well
  // before anything is held against that player.
  if (peer->state != ENET_PEER_STATE_CONNECTED || peer->address.host != transport->receivedAddress.host ||
      peer->address.port != transport->receivedAddress.port)
    return 0;
  at += (word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader) : sizeof(enet_uint16);
  const auto u16 = [](const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); };
  const auto u32 = [&](const uint8_t* p) { return u16(p) << 16 | u16(p + 2); };
  // The comparison is signed because a command's stated length can carry the position past the
  // end, and the negative remainder then ends the loop.
  while (end - at >= static_cast<std::ptrdiff_t>(sizeof(ENetProtocolCommandHeader))) {
    const uint8_t command = at[0] & ENET_PROTOCOL_COMMAND_MASK;
    const size_t size = enet_protocol_command_size(command);
    if (size == 0 || static_cast<size_t>(end - at) < size) return 0;
    uint32_t data = 0;
    if (command == ENET_PROTOCOL_COMMAND_SEND_RELIABLE) data = u16(at + offsetof(ENetProtocolSendReliable, dataLength));
    if (command == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE)
      data = u16(at + offsetof(ENetProtocolSendUnreliable, dataLength));
    if (command == ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED)
      data = u16(at + offsetof(ENetProtocolSendUnsequenced, dataLength));
    if (command == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT || command == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT) {
      data = u16(at + offsetof(ENetProtocolSendFragment, dataLength));
      // Each fragment states the size of the whole message, so one is enough to decide, before the
      // rest arrives.
      const uint32_t total = u32(at + offsetof(ENetProtocolSendFragment, totalLength));
      if (total > kMaxPacketBytes) {
        const int sender = isHost ? PeerId(peer) : 1;
        // No later message waits for an unreliable one, so the drop is reported and the player
        // stays connected.
        if (command == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT) {
          ReportDrop(sender, "a packet over the size limit");
          return 0;
        }
        // A peer is listed once however many fragments arrive, and it is closed later by
        // CloseOversizedSenders, not in the middle of ENet's receive step.
        const bool marked = std::any_of(oversizedSenders.begin(), oversizedSenders.end(),
                                        [&](const auto& entry) { return entry.first == peer; });
        if (!marked) oversizedSenders.push_back({peer, total});
        return 1;
      }
    }
    at += size + data;
  }
  return 0;
}

// Works on a swapped-out copy, because LostHost can lead to Leave, which clears oversizedSenders
// during the loop. False tells Service that the session is over.
bool Network::Impl::CloseOversizedSenders() {
  std::vector<std::pair<ENetPeer*, uint32_t>> closing;
  closing.swap(oversizedSenders);
  for (const auto& [peer, bytes] : closing) {
    // A marked peer may have disconnected in the same drain, in which case its departure has been
    // dealt with already.
    if (!host || peer->state != ENET_PEER_STATE_CONNECTED) continue;
    // Its message would stay unacknowledged, and every reliable message behind it with it.
    if (!isHost) {
      Log("warn ", "Multiplayer: the host sent a message of %u bytes, over the %zu-byte limit; leaving", bytes,
          kMaxPacketBytes);
      enet_peer_disconnect_now(peer, 0);
      serverPeer = nullptr;
      return LostHost();
    }
    Log("warn ", "Multiplayer: player %d sent a message of %u bytes, over the %zu-byte limit; disconnected",
        PeerId(peer), bytes, kMaxPacketBytes);
    // ENet reports no event for the disconnect that follows, so the departure is handled here. The
    // log line above has to come first, since PlayerLeft clears the id stored in the peer.
    PlayerLeft(peer);
    enet_peer_disconnect_now(peer, 0);
  }
  return true;
}

// Every datagram is counted but a line is written at most once in ten seconds. After a first line,
// 50 silent drops and one more past the period are reported together as 51.
void Network::Impl::ReportOversizedDatagram() {
  ++oversizedSinceReport;
  if (clock - lastOversizedReport < kOversizedReportPeriod) return;
  Log("warn ", "Multiplayer: dropped %d datagram(s) longer than the %d-byte receive buffer (%s)", oversizedSinceReport,
      ENET_PROTOCOL_MAXIMUM_MTU, std::strerror(EMSGSIZE));
  lastOversizedReport = clock;
  oversizedSinceReport = 0;
}

// The welcome goes out first, followed by run-time objects and destroyed level objects. All are
// reliable messages on one channel, so the newcomer gets them in this order.
void Network::Impl::WelcomePlayer(ENetPeer* peer) {
  const int id = nextId++;
  peer->data = IdData(id);
  // The newcomer is added before the lists are built, so its own id is among the players it is
  // sent.
  GetOrAddRemote(id).peer = peer;
  Json players = Json::array({1});
  Json names = Json::object();
  Json looks = Json::object();
  names["1"] = name;
  if (!look.empty()) looks["1"] = look;
  for (const auto& [rid, remote] : remotes) {
    players.push_back(rid);
    if (!remote.name.empty()) names[std::to_string(rid)] = remote.name;
    if (!remote.look.empty()) looks[std::to_string(rid)] = remote.look;
  }
  SendTo(peer, {{"t", "welcome"},
                {"id", id},
                {"players", players},
                {"names", names},
                {"looks", looks},
                {"owners", OwnersArray()},
                {"state", sharedState},
                {"level", LevelFileName()},
                {"seq", levelSeq}});
  for (const auto& [netId, entity] : replicated) {
    // The newcomer has the level's own objects from the level file, so only run-time ones are
    // described. Parts give a null message, as they travel inside their object's spawn.
    if (netId <= kLastLevelNetId) continue;
    const Json spawn = SpawnMessage(netId, entity);
    if (!spawn.is_null()) SendTo(peer, spawn);
  }
  for (uint32_t netId : destroyedLevelIds) SendTo(peer, {{"t", "destroy"}, {"id", netId}, {"level", levelSeq}});
  Broadcast({{"t", "joined"}, {"id", id}}, id);
  events.push_back({NetEvent::kPlayerJoined, id, "", nullptr});
  Log("info ", "Multiplayer: player %d joined", id);
}

void Network::Impl::PlayerLeft(ENetPeer* peer) {
  const int id = PeerId(peer);
  if (id == 0) return;  // a connection that never was a player
  // With the data cleared, a second call for the same peer reads id 0 and does nothing.
  peer->data = nullptr;
  RemoveRemote(id);
  // Ids are gathered first so that owners isn't being walked while SetOwner changes ownership.
  std::vector<uint32_t> handBack;
  for (const auto& [netId, owner] : owners)
    if (owner == id) handBack.push_back(netId);
  for (uint32_t netId : handBack) {
    SetOwner(netId, 1, false);
    Broadcast({{"t", "owner"}, {"id", netId}, {"owner", 1}}, 0);
  }
  Broadcast({{"t", "left"}, {"id", id}}, 0);
  events.push_back({NetEvent::kPlayerLeft, id, "", nullptr});
  Log("info ", "Multiplayer: player %d left", id);
}

// True means the join goes on through the relay, which is tried once for an online game that never
// got its welcome. Otherwise the session is closed and the result is false.
bool Network::Impl::LostHost() {
  // An online join that failed directly may still go through the lobby's relay.
  if (!connected && !onlineGameId.empty() && !relayTried && !viaRelay) {
    serverPeer = nullptr;
    relayTried = true;
    pendingGameId = onlineGameId;
    joinStartTime = clock;
    nextRequestTime = 0.0f;
    Log("info ", "Multiplayer: no way through to the host directly; asking the lobby server to relay");
    return true;
  }
  // Read before Leave resets it, as it decides between "lost" and "refused". The event is queued
  // after Leave has finished.
  const bool wasConnected = connected;
  serverPeer = nullptr;
  Leave();
  events.push_back({NetEvent::kDisconnected, 0, wasConnected ? "lost" : "refused", nullptr});
  Log("warn ", "Multiplayer: %s", wasConnected ? "lost the connection to the host" : "couldn't connect to the host");
  return false;
}

void Network::Impl::HandlePacket(int sender, const uint8_t* bytes, size_t length) {
  if (length == 0) return;
  if (bytes[0] != 0) {
    HandleSnapshot(sender, bytes, length);
    return;
  }
  const char* text = reinterpret_cast<const char*>(bytes + 1);
  const size_t size = length - 1;
  // Nesting is measured on the raw text, so a message that is too deep is refused before any JSON
  // tree is built from it.
  if (JsonNestingDepth(text, size) > kMaxMessageDepth) {
    ReportDrop(sender, "nested too deeply");
    return;
  }
  // Parsing is set not to throw: bad text gives a discarded value, which the next check reports.
  Json message = Json::parse(text, text + size, nullptr, false, false);
  if (message.is_discarded()) {
    ReportDrop(sender, "not JSON");
    return;
  }
  if (!message.is_object()) {
    ReportDrop(sender, "not a JSON object");
    return;
  }
  HandleMessage(sender, message);
}

// Everything goes reliably over channel 0, so messages to one peer arrive in the order sent. ENet
// takes ownership of the packet only when the send succeeds; after a failure it must be destroyed
// here.
void Network::Impl::SendTo(ENetPeer* peer, const Json& message) {
  if (!peer) return;
  const std::vector<uint8_t> bytes = Envelope(message);
  ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
  if (packet && enet_peer_send(peer, 0, packet) != 0) enet_packet_destroy(packet);
}

// An exceptId of 0 leaves nobody out, since player ids start at 1.
void Network::Impl::Broadcast(const Json& message, int exceptId) {
  for (const auto& [id, remote] : remotes)
    if (remote.peer && id != exceptId) SendTo(remote.peer, message);
}

void Network::Impl::ReportNoAnswer() {
  if (!serverPeer || connected || serverPeer->state != ENET_PEER_STATE_CONNECTING) return;
  // ENet doubles a command's time-out on each resend; the cap keeps the request going about once
  // a second for the whole minute.
  for (ENetListIterator it = enet_list_begin(&serverPeer->sentReliableCommands);
       it != enet_list_end(&serverPeer->sentReliableCommands); it = enet_list_next(it)) {
    // The cast works because the list node is the first member of ENet's outgoing command.
    auto* command = reinterpret_cast<ENetOutgoingCommand*>(it);
    if (command->roundTripTimeout > 1000) command->roundTripTimeout = 1000;
  }
  if (clock >= nextNoAnswerReport) {
    Log("info ", "Multiplayer: no answer from the host yet (%.0f s); still asking", clock);
    // Moves on from the scheduled time and not from the clock, so the reports stay on the 10, 20,
    // 30 second marks.
    nextNoAnswerReport += 10.0f;
  }
}

}  // namespace qs

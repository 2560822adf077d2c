// The `net` table: scripts host and join sessions, ask about them, send messages, share state and
// ask or hand over who simulates replicated objects, through the game context's network. Without a
// network every function answers its neutral value.
#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/GameContext.h"
#include "net/Network.h"
#include "script/ScriptFinite.h"
#include "script/ScriptFrame.h"
#include "script/ScriptSystemImpl.h"

namespace qs {

namespace {

// One player of the session as a script table, its position in the script frame.
LuaRef PlayerTable(LuaArgs& a, const ScriptSystem::Impl& host, const NetPlayer& player, bool isMe) {
  // The position is turned from the engine's Y-up frame to the script's Z-up one, so scripts can
  // use it beside their other coordinates.
  LuaRef t = a.NewTable();
  t.Set("id", static_cast<long long>(player.id));
  t.Set("position", FromGlm(YUpToZUp(player.position)));
  // This player's entity comes from the game context, the others' from the network's record of
  // them.
  t.Set("entity", host.MakeEntity(isMe ? host.context->player : player.entity));
  t.Set("is_me", isMe);
  t.Set("name", player.name);
  t.Set("crouching", player.crouching);
  t.Set("look", player.look);
  return t;
}

}  // namespace

// The functions capture this Impl as a raw pointer, so it must live as long as scripts can call
// them. The table is filled first and becomes the global `net` on the last line.
void ScriptSystem::Impl::BindNet() {
  Impl* host = this;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  LuaRef net = lua->NewTable();
  // Looked up at each call, not once at binding, so a network that appears or goes away later is
  // noticed. It may be null, and each caller tests for that.
  auto network = [host]() { return host->context ? host->context->network : nullptr; };
  auto toInt = [](long long v) {
    // Clamps where a plain cast would wrap: 4294967297 becomes 2147483647, not 1.
    return static_cast<int>(std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };

  net.Set("host", lua->Function([host, network, toInt](LuaArgs& a) {
    Network* n = network();
    if (!n) return a.Return(false);
    const int port = toInt(a.OptInteger(1).value_or(27960));
    const int players = toInt(a.OptInteger(2).value_or(8));
    if (!n->Host(port, players)) return a.Return(false);
    // Reached only once Host has succeeded. The title goes under "game", the key that the
    // lan_games and online_games filter compares.
    n->Advertise({{"game", host->context->title}}, true);
    return a.Return(true);
  }));
  net.Set("max_players", lua->Function([network](LuaArgs& a) {
    Network* n = network();
    return a.Return(static_cast<long long>(n ? n->MaxPlayers() : 0));
  }));
  net.Set("set_name", lua->Function([network](LuaArgs& a) {
    // The argument is read before the network is looked up, so it is handled the same way with or
    // without a session.
    const std::string name = a.String(1);
    if (Network* n = network()) n->SetName(name);
  }));
  net.Set("name", lua->Function([network](LuaArgs& a) {
    Network* n = network();
    return a.Return(n ? n->Name() : std::string());
  }));
  net.Set("look", lua->Function([network](LuaArgs& a) {
    Network* n = network();
    if (!n) return a.Return(std::string());
    // Setter and getter in one: a given string is set first, so the returned look is the one after
    // the change. Without an argument the call only reads.
    if (std::optional<std::string> look = a.OptString(1)) n->SetLook(*look);
    return a.Return(n->Look());
  }));
  net.Set("advertise", lua->Function([host, network](LuaArgs& a) {
    Network* n = network();
    if (!n) return;
    // Tests for a real boolean first, because nil isn't truthy either: advertise(false) takes this
    // way out, while advertise() goes on and advertises with the title alone.
    if (a.IsBool(1) && !a.Any(1).Truthy()) return n->Advertise(nlohmann::json::object(), false);
    nlohmann::json info = host->LuaToJson(a.Any(1), 0);
    // A value that doesn't convert to a JSON object is replaced by an empty one, since the "game"
    // key below needs an object.
    if (!info.is_object()) info = nlohmann::json::object();
    // A "game" the script set itself is kept; the title only fills the gap, so that filtering by
    // title still finds this host.
    if (!info.contains("game")) info["game"] = host->context->title;
    n->Advertise(info, true);
  }));
  // The found games as script entries, those whose info names another game left out.
  auto gameList = [host](LuaArgs& a, const std::vector<LanGame>& games, bool online) {
    const std::optional<std::string> only = a.OptString(1);
    LuaRef list = a.NewTable();
    long long index = 0;
    for (const LanGame& g : games) {
      const auto game = g.info.find("game");
      // A game whose info has no "game" string counts as having an empty name, so asking for a
      // certain title leaves it out. Without an argument no game is filtered.
      if (only && (game != g.info.end() && game->is_string() ? game->get<std::string>() : std::string()) != *only)
        continue;
      LuaRef entry = a.NewTable();
      entry.Set("address", g.address);
      entry.Set("port", static_cast<long long>(g.port));
      entry.Set("host", g.host);
      entry.Set("players", static_cast<long long>(g.players));
      entry.Set("max", static_cast<long long>(g.max));
      entry.Set("info", host->JsonToLua(g.info));
      entry.Set("online", online);
      // The index grows only for entries that are kept, so the list has no holes: if the second of
      // three games is left out, the others sit at 1 and 2.
      list.RawSet(++index, entry);
    }
    return a.Return(list);
  };
  net.Set("lan_games", lua->Function([network, gameList](LuaArgs& a) {
    Network* n = network();
    return gameList(a, n ? n->LanGames() : std::vector<LanGame>{}, false);
  }));
  net.Set("lobby", lua->Function([network](LuaArgs& a) {
    Network* n = network();
    if (!n) return a.Return(std::string());
    if (std::optional<std::string> server = a.OptString(1)) n->SetLobby(*server);
    return a.Return(n->Lobby());
  }));
  net.Set("list_online", lua->Function([network](LuaArgs& a) {
    // Called without an argument it turns the listing on; only false turns it off.
    if (Network* n = network()) n->SetListOnline(a.OptBool(1).value_or(true));
  }));
  net.Set("online_games", lua->Function([network, gameList](LuaArgs& a) {
    Network* n = network();
    return gameList(a, n ? n->OnlineGames() : std::vector<OnlineGame>{}, true);
  }));
  net.Set("online_status", lua->Function([network](LuaArgs& a) {
    Network* n = network();
    const OnlineStatus status = n ? n->OnlineStatus() : OnlineStatus{};
    LuaRef t = a.NewTable();
    t.Set("state", status.state);
    t.Set("id", status.id);
    t.Set("address", status.address);
    t.Set("relayed", status.relayed);
    return a.Return(t);
  }));
  net.Set("join", lua->Function([network, toInt](LuaArgs& a) {
    const std::string address = a.String(1);
    Network* n = network();
    if (!n) return a.Return(false);
    // The default port is the same as in net.host, so two scripts that both leave it out meet on
    // one port.
    return a.Return(n->Join(address, toInt(a.OptInteger(2).value_or(27960))));
  }));
  net.Set("predict", lua->Function([network, gate](LuaArgs& a) {
    Network* n = network();
    if (!n) return a.Return(0.0);
    std::optional<double> distance = a.OptNumber(1);
    // A distance the gate refuses isn't set. The return value is the one in force after the call,
    // so a script can see whether its number was taken.
    if (distance && gate->Check("net.predict", {*distance})) n->SetPrediction(static_cast<float>(*distance));
    return a.Return(static_cast<double>(n->Prediction()));
  }));
  net.Set("predicted", lua->Function([network](LuaArgs& a) {
    const Entity e = Id(a.User<Ent>(1));
    Network* n = network();
    return a.Return(n != nullptr && n->IsPredicted(e));
  }));
  net.Set("leave", lua->Function([network](LuaArgs&) {
    if (Network* n = network()) n->Leave();
  }));
  // In this and the next three functions the null test comes first and short-circuits, so without
  // a network they answer false.
  net.Set("active", lua->Function([network](LuaArgs& a) { return a.Return(network() && network()->IsActive()); }));
  net.Set("is_host", lua->Function([network](LuaArgs& a) { return a.Return(network() && network()->IsHost()); }));
  net.Set("is_client", lua->Function([network](LuaArgs& a) { return a.Return(network() && network()->IsClient()); }));
  net.Set("connected",
          lua->Function([network](LuaArgs& a) { return a.Return(network() && network()->IsConnected()); }));
  net.Set("id", lua->Function([network](LuaArgs& a) {
    return a.Return(static_cast<long long>(network() ? network()->LocalId() : 0));
  }));
  net.Set("players", lua->Function([host, network](LuaArgs& a) {
    LuaRef list = a.NewTable();
    Network* n = network();
    if (!n) return a.Return(list);
    // This player first, then the others by id; nothing while the session is not connected.
    std::vector<NetPlayer> players = n->Players();
    const int me = n->LocalId();
    // The stable partition keeps the others in the order Players() gave them: ids 1, 2, 3 with
    // this player as 2 become 2, 1, 3.
    std::stable_partition(players.begin(), players.end(), [me](const NetPlayer& p) { return p.id == me; });
    long long i = 1;
    for (const NetPlayer& player : players) list.RawSet(i++, PlayerTable(a, *host, player, player.id == me));
    return a.Return(list);
  }));
  net.Set("send", lua->Function([host, network, toInt](LuaArgs& a) {
    const std::string name = a.String(1);
    // Converted before the network is looked up, so a value that can't be converted fails in the
    // same way with no session running.
    const nlohmann::json value = host->LuaToJson(a.Any(2), 0);
    const int to = toInt(a.OptInteger(3).value_or(0));
    if (Network* n = network()) n->Send(name, value, to);
  }));
  net.Set("set", lua->Function([host, network](LuaArgs& a) {
    const std::string key = a.String(1);
    const nlohmann::json value = host->LuaToJson(a.Any(2), 0);
    if (Network* n = network()) n->Set(key, value);
  }));
  net.Set("object", lua->Function([host, network](LuaArgs& a) {
    const long long id = a.Integer(1);
    Network* n = network();
    // The range is tested before the cast to 32 bits, which would otherwise turn 4294967296 into 0
    // and -1 into 4294967295, both ids of other objects.
    if (!n || id < 0 || id > 0xFFFFFFFFll) return a.Return(kLuaNil);
    return a.Return(host->MakeEntity(n->EntityOf(static_cast<uint32_t>(id))));
  }));
  net.Set("give", lua->Function([network, toInt](LuaArgs& a) {
    const Entity e = Id(a.User<Ent>(1));
    // The player is read without a type test: floats round, anything else is the host.
    long long player = 0;
    if (a.IsInteger(2)) {
      player = a.Integer(2);
    } else if (a.IsNumber(2)) {
      const double value = a.Number(2);
      // 2.5 rounds to 3; NaN and the infinities become 0. The clamp must come before the cast,
      // because converting a double outside the integer's range is undefined behaviour. Its limits
      // also fit an int, so toInt leaves the result alone.
      player = std::isfinite(value) ? static_cast<long long>(std::clamp(std::round(value), -2.0e9, 2.0e9)) : 0;
    }
    if (Network* n = network()) n->Give(e, toInt(player));
  }));
  net.Set("owner", lua->Function([network](LuaArgs& a) {
    const Entity e = Id(a.User<Ent>(1));
    Network* n = network();
    // Without a network the owner is 1 while net.id answers 0, so comparing the two doesn't tell
    // ownership there; net.mine does.
    return a.Return(static_cast<long long>(n ? n->OwnerOf(e) : 1));
  }));
  net.Set("mine", lua->Function([network](LuaArgs& a) {
    const Entity e = Id(a.User<Ent>(1));
    Network* n = network();
    // Without a network each entity counts as this player's own, so a script that simulates only
    // what is its own also works in a solo game.
    return a.Return(n == nullptr || n->IsMine(e));
  }));
  net.Set("avatar", lua->Function([network](LuaArgs& a) {
    const std::string model = a.String(1);
    if (Network* n = network()) n->SetAvatar(model);
  }));
  net.Set("get", lua->Function([host, network](LuaArgs& a) {
    const std::string key = a.String(1);
    Network* n = network();
    const nlohmann::json value = n ? n->Get(key) : nlohmann::json();
    // A null counts as missing and gives back the caller's second argument, nil if there was none.
    // A stored false or 0 is a real value and is returned as it is.
    if (value.is_null()) return a.Return(a.Any(2));
    return a.Return(host->JsonToLua(value));
  }));
  lua->Globals().Set("net", net);
}

}  // namespace qs

// The `net` table: scripts host and join sessions, ask about them, send messages and share state
// through the game context's network. Without a network every function answers its neutral value.
#include <nlohmann/json.hpp>

#include "app/GameContext.h"
#include "net/Network.h"
#include "script/ScriptSystemImpl.h"

namespace qs {

void ScriptSystem::Impl::BindNet() {
  Impl* host = this;
  LuaRef net = lua->NewTable();
  auto network = [host]() { return host->context ? host->context->network : nullptr; };
  auto toInt = [](long long v) {
    return static_cast<int>(std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };

  net.Set("host", lua->Function([network, toInt](LuaArgs& a) {
    Network* n = network();
    if (!n) return a.Return(false);
    const int port = toInt(a.OptInteger(1).value_or(27960));
    const int players = toInt(a.OptInteger(2).value_or(8));
    return a.Return(n->Host(port, players));
  }));
  net.Set("max_players", lua->Function([network](LuaArgs& a) {
    Network* n = network();
    return a.Return(static_cast<long long>(n ? n->MaxPlayers() : 0));
  }));
  net.Set("set_name", lua->Function([network](LuaArgs& a) {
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
    if (std::optional<std::string> look = a.OptString(1)) n->SetLook(*look);
    return a.Return(n->Look());
  }));
  net.Set("join", lua->Function([network, toInt](LuaArgs& a) {
    const std::string address = a.String(1);
    Network* n = network();
    if (!n) return a.Return(false);
    return a.Return(n->Join(address, toInt(a.OptInteger(2).value_or(27960))));
  }));
  net.Set("leave", lua->Function([network](LuaArgs&) {
    if (Network* n = network()) n->Leave();
  }));
  net.Set("active", lua->Function([network](LuaArgs& a) { return a.Return(network() && network()->IsActive()); }));
  net.Set("is_host", lua->Function([network](LuaArgs& a) { return a.Return(network() && network()->IsHost()); }));
  net.Set("is_client", lua->Function([network](LuaArgs& a) { return a.Return(network() && network()->IsClient()); }));
  net.Set("connected",
          lua->Function([network](LuaArgs& a) { return a.Return(network() && network()->IsConnected()); }));
  net.Set("id", lua->Function([network](LuaArgs& a) {
    return a.Return(static_cast<long long>(network() ? network()->LocalId() : 0));
  }));
  net.Set("send", lua->Function([host, network, toInt](LuaArgs& a) {
    const std::string name = a.String(1);
    const nlohmann::json value = host->LuaToJson(a.Any(2), 0);
    const int to = toInt(a.OptInteger(3).value_or(0));
    if (Network* n = network()) n->Send(name, value, to);
  }));
  net.Set("set", lua->Function([host, network](LuaArgs& a) {
    const std::string key = a.String(1);
    const nlohmann::json value = host->LuaToJson(a.Any(2), 0);
    if (Network* n = network()) n->Set(key, value);
  }));
  net.Set("get", lua->Function([host, network](LuaArgs& a) {
    const std::string key = a.String(1);
    Network* n = network();
    const nlohmann::json value = n ? n->Get(key) : nlohmann::json();
    if (value.is_null()) return a.Return(a.Any(2));
    return a.Return(host->JsonToLua(value));
  }));
  lua->Globals().Set("net", net);
}

}  // namespace qs

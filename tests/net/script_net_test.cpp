// The `net` script table over the context's network, and its neutral answers without one.
#include "net_fixture.h"
#include "script/script_system_fixture.h"

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

TEST_F(ScriptSystemTest, NetWithoutANetworkAnswersNeutrally) {
  AddFile("t.lua",
          "print(net.host(1), net.max_players(), net.name(), net.look('x.glb'), net.join('127.0.0.1', 5))\n"
          "print(net.active(), net.is_host(), net.is_client(), net.connected(), net.id(), net.get('k', 'd'))\n"
          "net.send('m', 1) net.set('k', 2) net.set_name('N') net.leave()\n"
          "print(net.get('k'))");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"false  0      false", "false  false  false  false  0  d", "nil"}));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ScriptSystemTest, NetCallsReachTheNetwork) {
  Network network;
  context.network = &network;
  const int port = FreeUdpPort();
  AddFile("t.lua",
          "net.set('pos', {1, 2, {z = 3}}) local p = net.get('pos') print(p[1], p[3].z, net.get('none', 'dflt'))\n"
          "net.set_name('Zed') print(net.name(), net.look('m.glb'), net.look(), net.max_players())\n"
          "print(net.host(" +
              std::to_string(port) +
              ", 4), net.is_host(), net.is_client(), net.connected(), net.id(), "
              "net.max_players(), net.get('pos', 'gone'))\n"
              "net.leave() print(net.active())");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"1  3  dflt", "Zed  m.glb  m.glb  8", "true  true  false  true  1  4  gone", "false"}));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ScriptSystemTest, NetArgumentsOfTheWrongTypeAreScriptErrors) {
  Network network;
  context.network = &network;
  AddFile("a.lua", "net.send(5)");
  AddFile("b.lua", "net.set_name({})");
  AddFile("c.lua", "net.join()");
  scripts.Start(context);
  EXPECT_EQ(Errors().size(), 3u);
  EXPECT_FALSE(network.IsActive());
  EXPECT_EQ(network.Name(), "Player");
}

}  // namespace
}  // namespace qs::test

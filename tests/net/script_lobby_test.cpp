// The `net` table's lobby and discovery functions: the lobby text, listing online, the status
// table, what is advertised, and the found games as scripts see them with the game filter.
#include "net_fixture.h"
#include "netns.h"
#include "script/script_system_fixture.h"

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// The printed values are joined by two spaces, so an empty string shows as a wider gap: the six
// spaces after "off" hold the empty id and address, and the two at the end come before the empty
// lobby. The calls that return nothing must pass without an error.
TEST_F(ScriptSystemTest, NetLobbyFunctionsWithoutANetworkAnswerNeutrally) {
  AddFile("t.lua",
          "net.advertise({a = 1}) net.list_online(true)\n"
          "local s = net.online_status()\n"
          "print(#net.lan_games(), #net.online_games('x'), s.state, s.id, s.address, s.relayed, net.lobby('127.0.0.1'))");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"0  0  off      false  "}));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ScriptSystemTest, NetLobbyListOnlineAndStatus) {
  Network network;
  context.network = &network;
  // net.lobby returns the address in force. Without an argument, or with a number, it only reads;
  // a string sets it, and the state goes from "off" to "ready". Port 0 is refused and leaves an
  // empty address and the state "off", an address without a port gets 27970, and an empty string
  // clears it again.
  AddFile("t.lua",
          "print(net.online_status().state, net.lobby(), net.lobby('127.0.0.1:4000'), net.lobby(5), net.online_status().state)\n"
          "print(net.lobby('127.0.0.1:0') == '', net.online_status().state, net.lobby('127.0.0.1'), net.lobby(''))");
  // The number comes after false has switched the listing off, so finding it on at the end shows
  // that the last call did it.
  AddFile("u.lua", "net.list_online(false) print(net.online_status().relayed) net.list_online(5)");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"off    127.0.0.1:4000  127.0.0.1:4000  ready", "true  off  127.0.0.1:27970  ", "false"}));
  EXPECT_TRUE(log.Has("error", "Multiplayer: can't find the lobby server '127.0.0.1:0'"));
  EXPECT_TRUE(network.Internals().listOnline) << "a number counts as absent: on";
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ScriptSystemTest, NetAdvertiseAddsTheTitleAndFalseSwitchesItOff) {
  Network network;
  context.network = &network;
  context.title = "Quarry";
  // The context's title fills in "game" only where the script names none, so 'Other' survives. An
  // argument that is no table with named keys adds nothing but still advertises; of these cases
  // only false switches it off, and that also empties the info.
  const struct {
    const char* call;
    bool on;
    nlohmann::json info;
  } cases[] = {
      {"net.advertise(false)", false, nlohmann::json::object()},
      {"net.advertise({mode = 'race'})", true, {{"game", "Quarry"}, {"mode", "race"}}},
      {"net.advertise({game = 'Other', n = 2})", true, {{"game", "Other"}, {"n", 2}}},
      {"net.advertise(5)", true, {{"game", "Quarry"}}},
      {"net.advertise()", true, {{"game", "Quarry"}}},
      {"net.advertise({1, 2})", true, {{"game", "Quarry"}}},
  };
  for (const auto& c : cases) {
    // Each case starts from the opposite switch and from info that must vanish, so a call that did
    // nothing would fail both checks.
    network.Advertise({{"stale", true}}, !c.on);
    // Leaves this case's script as the only one for Start to run.
    context.script_files.clear();
    AddFile("t.lua", c.call);
    scripts.Start(context);
    EXPECT_EQ(network.Internals().advertise, c.on) << c.call;
    EXPECT_EQ(network.Internals().advertisedInfo, c.info) << c.call;
    EXPECT_TRUE(Errors().empty()) << c.call;
  }
}

// Found games as entries: every member, the `online` flag and the exact `game` filter.
void FillGames(std::map<std::string, Network::Impl::FoundGame>& table, const std::string& address) {
  // The three games cover what the filter can meet: the wanted name, another name, and info with
  // no "game" at all.
  table["a"] = {{address + "1", 27960, "Ann", 2, 8, {{"game", "Quarry"}}}, 0.0f, false};
  table["b"] = {{address + "2", 4000, "Bo", 1, 4, {{"game", "Other"}}}, 0.0f, false};
  table["c"] = {{address + "3", 5000, "Cy", 1, 2, nlohmann::json::object()}, 0.0f, false};
}

// This text goes through two formatters. snprintf fills the two %s with the function's name and
// turns each %% into %, which leaves the %d and %s for Lua's string.format. The last line calls
// the function without a filter to get the full count.
const char* kListing =
    "for _, filter in ipairs({'Quarry', '', 'none'}) do\n"
    "  local out = {}\n"
    "  for i, g in ipairs(%s(filter)) do\n"
    "    out[#out + 1] = string.format('%%d %%s %%d %%s %%d/%%d %%s %%s', i, g.address, g.port, g.host, g.players,\n"
    "                                  g.max, tostring(g.info.game), tostring(g.online))\n"
    "  end\n"
    "  print(filter .. ': ' .. table.concat(out, ', '))\n"
    "end\n"
    "print('all: ' .. #%s())";

std::string Listing(const char* function) {
  // snprintf cuts the text off at the buffer's size, so a listing grown past 1023 characters would
  // reach Lua incomplete.
  char text[1024];
  std::snprintf(text, sizeof text, kListing, function, function);
  return text;
}

TEST_F(ScriptSystemTest, NetOnlineGamesAreEntriesWithTheGameFilter) {
  Network network;
  context.network = &network;
  ASSERT_TRUE(network.SetLobby("127.0.0.1:4000"));
  FillGames(network.Internals().onlineGames, "online:g");
  AddFile("t.lua", Listing("net.online_games"));
  scripts.Start(context);
  // An empty filter is a filter too: it matches the game without a name, printed as nil, and not
  // every game. Bo's 'Other' matches none of the three filters and shows only in the total of 3.
  EXPECT_EQ(Printed(), (Lines{"Quarry: 1 online:g1 27960 Ann 2/8 Quarry true", ": 1 online:g3 5000 Cy 1/2 nil true",
                              "none: ", "all: 3"}));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ScriptSystemTest, NetLanGamesAreEntriesWithTheGameFilter) {
  // Asking for LAN games opens a search: inside a namespace of its own.
  InOwnNetwork([&] {
    Network network;
    context.network = &network;
    FillGames(network.Internals().lanGames, "10.0.0.");
    AddFile("t.lua", Listing("net.lan_games"));
    scripts.Start(context);
    // The same entries as in the online test, but the last column is false because they come from
    // the LAN table.
    EXPECT_EQ(Printed(), (Lines{"Quarry: 1 10.0.0.1 27960 Ann 2/8 Quarry false", ": 1 10.0.0.3 5000 Cy 1/2 nil false",
                                "none: ", "all: 3"}));
    EXPECT_TRUE(Errors().empty());
  });
}

}  // namespace
}  // namespace qs::test

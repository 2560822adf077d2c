// What scripts see of a session, on loopback with a host and two clients: message routing, the
// shared state only the host changes, and names and looks told to the others.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "net_fixture.h"
#include "scene/Scene.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

namespace qs::test {
namespace {

using Json = nlohmann::json;

class NetThreePlayers : public ::testing::Test {
 protected:
  void SetUp() override {
    port = HostOnFreePort(host);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(two.Join("127.0.0.1", port));
    ASSERT_TRUE(PumpUntil(All(), [&] { return two.IsConnected(); }));
    ASSERT_TRUE(three.Join("127.0.0.1", port));
    ASSERT_TRUE(PumpUntil(All(), [&] { return three.IsConnected() && two.Internals().remotes.count(3); }));
    ASSERT_EQ(two.LocalId(), 2);
    ASSERT_EQ(three.LocalId(), 3);
    for (Network* n : All()) n->TakeEvents();
  }
  std::vector<Network*> All() { return {&host, &two, &three}; }
  Network& ById(int id) { return id == 1 ? host : id == 2 ? two : three; }
  // The message events each player's scripts got within a short while.
  std::map<int, std::vector<NetEvent>> Messages() {
    std::map<int, std::vector<NetEvent>> got;
    PumpFor(All(), 0.15, [&] {
      for (int id : {1, 2, 3})
        for (NetEvent& e : ById(id).TakeEvents())
          if (e.kind == NetEvent::kMessage) got[id].push_back(std::move(e));
    });
    return got;
  }

  // Attaches a level in a folder holding the file, so a look naming it passes the path check.
  void AttachLevelWith(Network& network, Scene& scene, const std::string& file) {
    std::filesystem::create_directories((dir / "levels" / file).parent_path());
    WriteText(dir / "levels" / file, "x");
    scene.level_folder = (dir / "levels").string();
    scene.settings.player = false;
    network.Internals().scene = &scene;
  }

  int port = 0;
  TempDir dir;
  Scene hostScene, threeScene;  // outlive the networks
  Network host, two, three;
};

TEST_F(NetThreePlayers, MessagesReachExactlyTheirReceivers) {
  struct Case {
    int from;
    int to;
    std::set<int> receivers;
  };
  const Case cases[] = {
      {2, 0, {1, 3}},  // everybody but the sender
      {2, 1, {1}},     // the host's scripts only
      {2, 3, {3}},     // that player only, not the host
      {2, 9, {}},      // nobody has that id
      {2, -1, {}},     // compared unsigned: nobody
      {1, 0, {2, 3}},  // the host's own scripts hear nothing of what they send
      {1, 1, {}},     {1, 3, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << " to " << c.to);
    const Json value = {{"n", c.to}, {"text", "héllo"}};
    ById(c.from).Send("greet", value, c.to);
    std::map<int, std::vector<NetEvent>> got = Messages();
    std::set<int> receivers;
    for (auto& [id, list] : got) {
      receivers.insert(id);
      ASSERT_EQ(list.size(), 1u) << "player " << id;
      EXPECT_EQ(list[0].id, c.from);
      EXPECT_EQ(list[0].text, "greet");
      EXPECT_EQ(list[0].value, value);
    }
    EXPECT_EQ(receivers, c.receivers);
  }
}

TEST_F(NetThreePlayers, SharedStateIsTheHostsAndAClientIsWarned) {
  LogCapture log;
  host.Set("door", "open");
  host.Set("gone", nullptr);
  ASSERT_TRUE(PumpUntil(All(), [&] { return three.Get("door") == Json("open"); }));
  EXPECT_EQ(two.Get("door"), Json("open"));
  EXPECT_TRUE(three.Internals().sharedState.contains("gone")) << "null is stored under the key";

  two.Set("door", "shut");
  EXPECT_TRUE(
      log.Has("warn ", "Multiplayer: net.set(\"door\") only works on the host (send the host a message instead)"));
  PumpFor(All(), 0.1);
  EXPECT_EQ(two.Get("door"), Json("open"));
  EXPECT_EQ(host.Get("door"), Json("open"));
  EXPECT_TRUE(two.Get("never").is_null());

  // A late joiner gets the whole state with its welcome.
  Network four;
  ASSERT_TRUE(four.Join("127.0.0.1", port));
  ASSERT_TRUE(PumpUntil({&host, &four}, [&] { return four.IsConnected(); }));
  EXPECT_EQ(four.Get("door"), Json("open"));
}

TEST_F(NetThreePlayers, NamesAndLooksAreToldCutToWholeCharacters) {
  const std::string forty(40, 'n');
  two.SetName(forty);
  EXPECT_EQ(two.Name(), std::string(32, 'n'));
  // 31 bytes and a two-byte character: the cut backs off to the character's start.
  three.SetName(std::string(31, 'x') + "\xC3\xA9" + "yz");
  EXPECT_EQ(three.Name(), std::string(31, 'x'));
  three.SetName("");
  EXPECT_EQ(three.Name(), std::string(31, 'x')) << "an empty name keeps the old one";
  host.SetName("Hostess");
  AttachLevelWith(host, hostScene, "models/knight.glb");
  AttachLevelWith(three, threeScene, "models/knight.glb");
  two.SetLook("models/knight.glb");
  ASSERT_TRUE(PumpUntil(All(), [&] {
    return host.Internals().remotes[2].name == std::string(32, 'n') &&
           three.Internals().remotes[2].name == std::string(32, 'n') &&
           three.Internals().remotes[1].name == "Hostess" && two.Internals().remotes[3].name == std::string(31, 'x') &&
           three.Internals().remotes[2].look == "models/knight.glb";
  }));
  EXPECT_EQ(host.Internals().remotes[2].look, "models/knight.glb");

  two.SetLook("");
  ASSERT_TRUE(PumpUntil(All(), [&] { return three.Internals().remotes[2].look.empty(); }));
  EXPECT_TRUE(host.Internals().remotes[2].look.empty());
  // A look that leads out of the level's folder is not taken.
  two.SetLook("../../secret.glb");
  PumpFor(All(), 0.1);
  EXPECT_TRUE(host.Internals().remotes[2].look.empty());
}

TEST(NetMessaging, OfflineCallsChangeOnlyWhatIsLocal) {
  LogCapture log;
  Network network;
  network.Send("lost", 1, 0);
  network.SetName("Solo");
  network.SetLook("me.glb");
  EXPECT_EQ(network.Name(), "Solo");
  EXPECT_EQ(network.Look(), "me.glb");
  EXPECT_TRUE(network.TakeEvents().empty());
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace qs::test

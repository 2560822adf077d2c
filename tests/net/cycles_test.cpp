// Players coming and going leave nothing behind on the host: after each connect, hello, stray
// packet and disconnect the host holds the entities, bodies, clips and records it held before.
#include <gtest/gtest.h>

#include "anim/AnimationOptions.h"
#include "body_level.h"
#include "net_fixture.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

using Impl = Network::Impl;

TEST(NetCycles, EachComingAndGoingLeavesTheHostAsItWas) {
  BodyLevel level;
  level.WriteModel("bot.glb", {"player_idle", "player_walk", "player_jump"}, "");
  Network host;
  Impl& n = host.Internals();
  const int port = HostOnFreePort(host);
  ASSERT_NE(port, 0);
  n.scene = &level.scene;
  n.physics = &level.physics;
  n.avatar = "bot.glb";
  LogCapture log;

  // A player who stays, its body's clips first in the list.
  RawPeer stayer(port);
  ASSERT_TRUE(PumpUntil({&host}, [&] { stayer.Service(); return n.remotes.size() == 1; }));
  const size_t entities = level.scene.registry.Alive();
  const size_t bodies = level.physics.BodyCount();
  const size_t clips = level.scene.clips.size();
  ASSERT_EQ(clips, 3u);

  for (int cycle = 0; cycle < 40; ++cycle) {
    RawPeer visitor(port);
    ASSERT_TRUE(PumpUntil({&host}, [&] {
      stayer.Service();
      visitor.Service();
      return n.remotes.size() == 2 && !visitor.Of("welcome").empty();
    })) << "cycle " << cycle;
    const int id = visitor.Of("welcome")[0]["id"];
    visitor.SendText(R"({"t":"hello","name":"Visitor","look":"bot.glb"})");
    visitor.SendText("not JSON");  // a drop line, remembered for its sender
    ASSERT_TRUE(PumpUntil({&host}, [&] {
      stayer.Service();
      visitor.Service();
      return n.lastDropReport.count(id) == 1;
    })) << "cycle " << cycle;
    EXPECT_EQ(level.scene.clips.size(), clips + 3) << "cycle " << cycle << ": the visitor's body has its clips";
    enet_peer_disconnect(visitor.m_peer, 0);
    ASSERT_TRUE(PumpUntil({&host}, [&] {
      stayer.Service();
      visitor.Service();
      return n.remotes.size() == 1;
    })) << "cycle " << cycle;

    EXPECT_EQ(level.scene.registry.Alive(), entities) << "cycle " << cycle;
    EXPECT_EQ(level.physics.BodyCount(), bodies) << "cycle " << cycle;
    EXPECT_EQ(level.scene.clips.size(), clips) << "cycle " << cycle << ": no retired clip stays behind";
    EXPECT_EQ(n.lastDropReport.count(id), 0u) << "cycle " << cycle;
  }
  // The stayer's own clips still play under their names.
  EXPECT_TRUE(level.scene.PlayAnimation("player_walk#net2", PlayOptions{}, NullEntity));
}

}  // namespace
}  // namespace qs::test

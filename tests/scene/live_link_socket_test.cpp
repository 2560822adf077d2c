// The live link over real loopback sockets: connecting, line framing, disconnects, the busy port,
// one editor at a time and the line-length cap. Every test but the first listens on a free port
// so tests can run side by side.
#include "scene/LiveLink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "support/LogCapture.h"
#include "live_link_client.h"

namespace {

using qs::Entity;
using qs::LiveLink;
using qs::test::EditorClient;
using qs::test::PollUntil;

struct LinkLevel {
  qs::Scene scene;
  qs::PhysicsWorld physics;
  // As the player wires it: a placed object takes its body along.
  LiveLink::MoveBody moveBody = [this](Entity e, glm::vec3 p, glm::quat q) { physics.SetBodyTransform(e, p, q); };
  Entity floor = scene.CreateEntity("Floor");
  LinkLevel() { scene.registry.Emplace<qs::MeshRenderer>(floor); }
  bool Visible() { return scene.registry.Get<qs::MeshRenderer>(floor).visible; }
};

std::string Visible(const std::string& name, bool value) {
  return std::string("{\"op\":\"visible\",\"name\":\"") + name + "\",\"value\":" + (value ? "true" : "false") + "}";
}

// Indices of the lines in the order they were logged; -1 for a missing one.
int IndexOf(const qs::test::LogCapture& log, const std::string& text) {
  const auto lines = log.Lines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].text == text) return static_cast<int>(i);
  return -1;
}

TEST(LiveLinkSocket, NetcatOnTheDefaultPortHidesTheFloorAndDisconnects) {
  qs::test::LogCapture log;
  LinkLevel level;
  auto link = std::make_unique<LiveLink>();
  // A player run by another test may hold the port for a while.
  bool listening = link->Start();
  for (int attempt = 0; attempt < 1200 && !listening; ++attempt) {  // up to 4 min: two-player runs are long
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    listening = link->Start();
  }
  ASSERT_TRUE(listening) << "port 47777 stays taken";
  EXPECT_TRUE(log.Has("info ", "Live link listening on 127.0.0.1:47777"));

  std::thread editor([] {
    std::system("printf '{\"op\":\"visible\",\"name\":\"Floor\",\"value\":false}\\n' | nc -N 127.0.0.1 47777");
  });
  int applied = 0;
  const bool disconnected = PollUntil([&] {
    applied += link->Poll(level.scene, level.moveBody);
    return log.Count("Live link: Blender disconnected") > 0;
  });
  link.reset();  // closes the connection, so nc ends even when the link failed
  editor.join();

  EXPECT_TRUE(disconnected);
  EXPECT_EQ(applied, 1);
  EXPECT_FALSE(level.Visible());
  const int connected = IndexOf(log, "Live link: Blender connected");
  ASSERT_GE(connected, 0);
  EXPECT_GT(IndexOf(log, "Live link: Blender disconnected"), connected);
}

TEST(LiveLinkSocket, ASecondListenerOnTheSamePortWarnsAndStaysInert) {
  qs::test::LogCapture log;
  LinkLevel level;
  LiveLink first(0);  // any free port
  ASSERT_TRUE(first.Start());
  const uint16_t port = first.Port();
  ASSERT_NE(port, 0);

  LiveLink second(port);
  EXPECT_FALSE(second.Start());
  EXPECT_FALSE(second.Listening());
  EXPECT_TRUE(log.Has("warn ", "Live link: port " + std::to_string(port) +
                                   " is busy (another engine running?) - live link disabled"));

  // The editor reaches the first player; the inert one never takes anything.
  EditorClient editor(port);
  ASSERT_TRUE(editor.IsOpen());
  ASSERT_TRUE(editor.Send(Visible("Floor", false) + "\n"));
  int applied = 0;
  EXPECT_TRUE(PollUntil([&] {
    EXPECT_EQ(second.Poll(level.scene, level.moveBody), 0);
    applied += first.Poll(level.scene, level.moveBody);
    return applied > 0;
  }));
  EXPECT_EQ(applied, 1);
  EXPECT_FALSE(level.Visible());
}

TEST(LiveLinkSocket, LinesAreAppliedInOrderWhenTheirLineFeedArrives) {
  LinkLevel level;
  LiveLink link(0);
  ASSERT_TRUE(link.Start());
  EditorClient editor(link.Port());
  ASSERT_TRUE(editor.IsOpen());
  ASSERT_TRUE(PollUntil([&] { return link.Poll(level.scene, level.moveBody) >= 0 && link.Connected(); }));

  // Two messages in one segment: both in one poll, the later one wins.
  ASSERT_TRUE(editor.Send(Visible("Floor", false) + "\n" + Visible("Floor", true) + "\r\n"));
  int applied = 0;
  ASSERT_TRUE(PollUntil([&] { return (applied = link.Poll(level.scene, level.moveBody)) > 0; }));
  EXPECT_EQ(applied, 2);
  EXPECT_TRUE(level.Visible());

  // One message split over two segments waits for its line feed.
  const std::string message = Visible("Floor", false);
  ASSERT_TRUE(editor.Send(message.substr(0, 20)));
  EXPECT_FALSE(PollUntil([&] { return link.Poll(level.scene, level.moveBody) > 0; }, std::chrono::milliseconds(100)));
  EXPECT_TRUE(level.Visible());
  ASSERT_TRUE(editor.Send(message.substr(20) + "\n"));
  ASSERT_TRUE(PollUntil([&] { return (applied = link.Poll(level.scene, level.moveBody)) > 0; }));
  EXPECT_EQ(applied, 1);
  EXPECT_FALSE(level.Visible());
}

TEST(LiveLinkSocket, ASecondEditorWaitsUntilTheFirstLeaves) {
  qs::test::LogCapture log;
  LinkLevel level;
  LiveLink link(0);
  ASSERT_TRUE(link.Start());
  auto first = std::make_unique<EditorClient>(link.Port());
  ASSERT_TRUE(PollUntil([&] { return link.Poll(level.scene, level.moveBody) >= 0 && link.Connected(); }));

  EditorClient second(link.Port());  // waits in the backlog
  ASSERT_TRUE(second.IsOpen());
  ASSERT_TRUE(second.Send(Visible("Floor", false) + "\n"));
  EXPECT_FALSE(PollUntil([&] { return link.Poll(level.scene, level.moveBody) > 0; }, std::chrono::milliseconds(100)));
  EXPECT_TRUE(level.Visible());
  EXPECT_EQ(log.Count("Live link: Blender connected"), 1);

  first.reset();
  int applied = 0;
  ASSERT_TRUE(PollUntil([&] { return (applied += link.Poll(level.scene, level.moveBody)) > 0; }));
  EXPECT_EQ(applied, 1);
  EXPECT_FALSE(level.Visible());
  EXPECT_EQ(log.Count("Live link: Blender disconnected"), 1);
  EXPECT_EQ(log.Count("Live link: Blender connected"), 2);
}

TEST(LiveLinkSocket, AnEditorSendingTenMegabytesWithoutALineFeedIsDroppedAndTheLinkServesOn) {
  qs::test::LogCapture log;
  LinkLevel level;
  auto link = std::make_unique<LiveLink>(0);
  ASSERT_TRUE(link->Start());
  const uint16_t port = link->Port();

  std::thread flood([port] {
    EditorClient editor(port);
    editor.Send(std::string(10u << 20, 'x'));  // returns early once the link drops it
  });
  const bool dropped = PollUntil([&] {
    link->Poll(level.scene, level.moveBody);
    return log.Count("Live link: Blender disconnected") > 0;
  });
  if (!dropped) link.reset();  // closing unblocks the sender
  flood.join();
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(log.Has("warn ", "Live link: a message longer than 1048576 bytes - dropping the connection"));

  EditorClient next(port);
  ASSERT_TRUE(next.Send(Visible("Floor", false) + "\n"));
  int applied = 0;
  ASSERT_TRUE(PollUntil([&] { return (applied += link->Poll(level.scene, level.moveBody)) > 0; }));
  EXPECT_EQ(applied, 1);
  EXPECT_FALSE(level.Visible());
}

}  // namespace

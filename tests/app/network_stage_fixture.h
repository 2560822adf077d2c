// A recording stand-in for a multiplayer session, and a small world around it (scene, physics,
// scripts, context, controller and camera) for the network and destruction stages.
#pragma once

#include <string>
#include <vector>

#include "anim/PlayerController.h"
#include "app/core/Camera.h"
#include "app/core/GameContext.h"
#include "app/NetworkStage.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "script/ScriptSystem.h"

namespace qs::test {

class FakeSession : public NetSession {
 public:
  bool active = false, host = false, connected = false;
  int local_id = 0;
  std::vector<NetEvent> events;
  std::string level_change;
  std::vector<Network::BreakRequest> incoming;  // what TakeBreakRequests hands out

  std::vector<std::string> calls;  // the calls made, by name, in order
  std::vector<LocalPlayerState> updates;
  std::vector<Network::BreakRequest> requested, broadcast;

  void Poll(float) override { calls.push_back("Poll"); }
  bool IsActive() const override { return active; }
  bool IsHost() const override { return host; }
  bool IsConnected() const override { return connected; }
  int LocalId() const override { return local_id; }
  void Update(float, const LocalPlayerState& local) override {
    calls.push_back("Update");
    updates.push_back(local);
  }
  std::vector<NetEvent> TakeEvents() override {
    calls.push_back("TakeEvents");
    return std::exchange(events, {});
  }
  std::string TakeLevelChange() override {
    calls.push_back("TakeLevelChange");
    return std::exchange(level_change, {});
  }
  void RequestBreak(Entity entity, glm::vec3 point, float force) override {
    requested.push_back({entity, point, force});
  }
  void BroadcastBreak(Entity entity, glm::vec3 point, float force) override {
    broadcast.push_back({entity, point, force});
  }
  std::vector<Network::BreakRequest> TakeBreakRequests() override { return std::exchange(incoming, {}); }

  // The three kinds of side a session can be on.
  void BeOffline() { active = host = connected = false; }
  void BeHost() { active = host = connected = true; }
  void BeClient() {
    active = connected = true;
    host = false;
  }
};

struct NetWorld {
  FakeSession session;
  Scene scene;
  PhysicsWorld physics;
  ScriptSystem scripts;
  GameContext context;
  PlayerController controller;
  Camera camera;

  NetWorld() { context.scene = &scene; }
  // Starts scripting with one "--script" file.
  void StartScript(const std::string& text) {
    context.script_files.push_back({"net.lua", text});
    scripts.Start(context);
  }
};

}  // namespace qs::test

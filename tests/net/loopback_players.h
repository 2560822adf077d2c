// Two players of the real program on loopback over one level: a host and a client joining it, each
// with its own script from the test's folder. The port is tried again when the host couldn't take it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net_fixture.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/PlayerSettings.h"

namespace qs::test {

struct HostAndClient {
  PlayerRun host, client;
};

inline bool Has(const PlayerRun& run, const std::string& text) { return run.log.find(text) != std::string::npos; }

// A host's script: its name, `more` Lua, a line for each player that joins, and quitting once a
// client says "done".
inline std::string HostScript(const std::string& name, const std::string& more = "") {
  return "net.set_name('" + name + "')\n" + more +
         "\nfunction on_player_joined(id) log('host sees player ' .. id) end\n"
         "function on_net_message(name) if name == 'done' then after(0.5, function() quit() end) end end\n"
         "after(40, function() quit() end)\n";
}

// A client's script: asks `list` (a net function) every frame until it names a game, logs it as
// "<who> found <address> <port> <host> <players>/<max> <online>", joins it, and once connected
// logs "<who> connected <id> relayed <relayed>" and says "done".
inline std::string FinderScript(const std::string& who, const std::string& list) {
  return "local joining = false\n"
         "function on_update(dt)\n"
         "  if joining then return end\n"
         "  local g = " + list + "()[1]\n"
         "  if not g then return end\n"
         "  log(string.format('" + who + " found %s %d %s %d/%d %s', g.address, g.port, g.host, g.players, g.max,\n"
         "                    tostring(g.online)))\n"
         "  joining = true\n"
         "  log('" + who + " join ' .. tostring(net.join(g.address, g.port)))\n"
         "end\n"
         "function on_connected(id)\n"
         "  log('" + who + " connected ' .. id .. ' relayed ' .. tostring(net.online_status().relayed))\n"
         "  net.send('done', 0)\n"
         "  after(1.0, function() quit() end)\n"
         "end\n"
         "function on_disconnected(reason) log('" + who + " disconnected ' .. reason) end\n"
         "after(40, function() quit() end)\n";
}

// The three numbers logged after the text; false when the line is missing.
inline bool LoggedPoint(const PlayerRun& run, const std::string& text, glm::vec3& out) {
  const size_t at = run.log.find(text);
  return at != std::string::npos &&
         std::sscanf(run.log.c_str() + at + text.size(), "%f %f %f", &out.x, &out.y, &out.z) == 3;
}

// A player of the level file in dir running one of its scripts (OpenGL, 160 x 120 unless given,
// no audio device, the plain low settings), with its own user folder.
inline PlayerRunOptions PlayerOptions(const std::filesystem::path& dir, const std::string& levelFile,
                                      const std::string& script, const std::vector<std::string>& args,
                                      int timeLimitSeconds, int width = 160, int height = 120) {
  PlayerRunOptions run;
  run.args = {"--opengl", "--size", std::to_string(width), std::to_string(height), "--script", (dir / script).string()};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.args.push_back((dir / levelFile).string());
  run.env["QS_AUDIO_NULL"] = "1";
  run.env["QS_FPS_LIMIT"] = "20";  // the scripts wait for game time: more frames only cost
  // Two players draw side by side on a CPU driver: the network is the test, not the shadows.
  run.userDir = dir / ("user-" + script);
  WritePlainSettings(run);
  run.timeLimitSeconds = timeLimitSeconds;
  return run;
}

// A 40 m floor with the player's start on it.
inline bool WriteFloorLevel(const std::filesystem::path& path) {
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {40, 1, 40},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Start", .translation = {0, 0.1f, 0}, .extras = R"({"qs_player_start": true})"});
  return level.Write(path);
}

// Runs "host.lua" and "client.lua" of dir on the level file.
inline HostAndClient RunHostAndClient(const std::filesystem::path& dir, const std::string& levelFile,
                                      int timeLimitSeconds, int width = 160, int height = 120) {
  auto options = [&](const std::string& script, std::vector<std::string> args) {
    return PlayerOptions(dir, levelFile, script, args, timeLimitSeconds, width, height);
  };
  HostAndClient runs;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = FreeUdpPort();
    std::thread hostThread([&] { runs.host = RunPlayer(options("host.lua", {"--host", std::to_string(port)})); });
    std::thread clientThread(
        [&] { runs.client = RunPlayer(options("client.lua", {"--join", "127.0.0.1:" + std::to_string(port)})); });
    hostThread.join();
    clientThread.join();
    if (!Has(runs.host, "can't host")) break;
  }
  return runs;
}

}  // namespace qs::test

// The live link: the Blender add-on edits the running level over a local TCP connection. It sends
// one JSON object per line ("transform", "light" or "visible" for the entity of a name); the
// player applies each at the start of the next frame and never answers.
//
//   qs::LiveLink link;             // inert until Start
//   link.Start();                  // listens on 127.0.0.1:47777, or warns that the port is busy
//   if (link.Poll(scene, moveBody) > 0) scene.UpdateWorldTransforms();  // once a frame
//
// A placed object's body is the physics world's: the link only tells moveBody, which the
// application wires to it.
//
// Only the loopback address is bound and one editor is served at a time; a line longer than
// kMaxLineBytes drops the editor that sent it. Main thread only; a poll never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "platform/LoopbackSocket.h"
#include "scene/Registry.h"

namespace qs {

class Scene;

class LiveLink {
 public:
  static constexpr uint16_t kDefaultPort = 47777;
  static constexpr size_t kReceiveChunk = 65536;
  // No message the add-on sends comes near this; a longer line is not a message.
  static constexpr size_t kMaxLineBytes = 1 << 20;

  // Told of each entity a "transform" message placed, with its new world position and rotation.
  using MoveBody = std::function<void(Entity entity, glm::vec3 position, glm::quat rotation)>;

  explicit LiveLink(uint16_t port = kDefaultPort) : m_port(port) {}
  // Closes the editor's connection and the listener.
  ~LiveLink() = default;
  LiveLink(const LiveLink&) = delete;
  LiveLink& operator=(const LiveLink&) = delete;

  // Starts listening on 127.0.0.1 and logs "Live link listening on 127.0.0.1:%d"; false, after
  // "Live link: port %d is busy (another engine running?) - live link disabled" when the port is
  // taken, or silently when no socket can be made. The link then stays inert.
  bool Start();
  // Accepts an editor when none is connected, reads what arrived and applies every complete line
  // in order; the number of messages applied (0 while inert or with nothing new).
  int Poll(Scene& scene, const MoveBody& moveBody);
  // Applies one line (JSON object) to the scene; adds 1 to `applied` when it changed something.
  // A line that isn't such a message, names no entity or has fields of the wrong type is ignored.
  static void ApplyMessage(const std::string& line, Scene& scene, const MoveBody& moveBody, int& applied);

  // The port listened on (the one asked for; useful when it was 0).
  uint16_t Port() const { return m_listener.IsOpen() ? m_listener.LocalPort() : m_port; }
  bool Listening() const { return m_listener.IsOpen(); }
  bool Connected() const { return m_client.IsOpen(); }

 private:
  void Disconnect();

  uint16_t m_port;
  platform::LoopbackSocket m_listener;
  platform::LoopbackSocket m_client;
  std::string m_buffer;  // received, not yet applied: at most one incomplete line after a poll
};

}  // namespace qs

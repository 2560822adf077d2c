// Sharing grapple ropes over the network: when the local rope is sent to the peers (on change at
// most every 0.1 s, an emptied rope at once, a keep-alive after a second), and the ropes of remote
// players drawn from what they sent. The application's SyncGrappleRopes drives both each frame.
// Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <glm/vec3.hpp>

#include "anim/RopeVisual.h"

namespace qs {

class Scene;
struct NetPlayer;

inline constexpr float kRopeSendPeriod = 0.1f;   // seconds between sends of a changing rope
inline constexpr float kRopeKeepAlive = 1.0f;    // seconds after which an unchanged rope goes again
inline constexpr float kRopeMoveToSend = 0.03f;  // metres a point must move to count as a change

class RopeSender {
 public:
  // Advances the timer by dt; true when `rope` must be sent now, which is then taken as sent.
  bool Step(float dt, const std::vector<glm::vec3>& rope);

 private:
  std::vector<glm::vec3> m_sent;
  float m_timer = 0.0f;
};

class RemoteRopes {
 public:
  // Draws the rope of every listed player that has an avatar here and rope points (their rope
  // then their hand point) as "Grapple Rope Player <id>"; hides a player's rope without points;
  // destroys the ropes of players no longer listed or without an avatar.
  void Update(Scene& scene, const std::vector<NetPlayer>& players, const RopeStyle& style);
  // Destroys every remote rope's entities (the connection went).
  void DestroyAll();
  // Forgets every remote rope without touching entities (a new level took the old ones away).
  void Forget() { m_ropes.clear(); }
  bool Empty() const { return m_ropes.empty(); }
  // The player's rope visual, or null when none is kept.
  const RopeVisual* Find(int32_t player) const;

 private:
  std::map<int32_t, RopeVisual> m_ropes;
};

}  // namespace qs

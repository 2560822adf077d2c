// The send timing of the local rope and the remote players' rope visuals.
#include "anim/RopeSharing.h"

#include <set>
#include <string>

#include <glm/geometric.hpp>

#include "net/Network.h"
#include "scene/Scene.h"

namespace qs {

bool RopeSender::Step(float dt, const std::vector<glm::vec3>& rope) {
  m_timer -= dt;
  bool changed = rope.size() != m_sent.size();
  // The comparison is with the rope last sent, not with the last frame, so a slow drift adds up
  // until it passes the threshold.
  for (size_t i = 0; !changed && i < rope.size(); ++i) changed = glm::length(rope[i] - m_sent[i]) > kRopeMoveToSend;
  bool send = false;
  // An emptied rope skips the timer, and goes only once because m_sent is then empty too.
  // Otherwise the timer keeps falling below zero: a changed rope waits for 0, an unchanged one for
  // 0.1 - 1.0 = -0.9, which is one second after the last send.
  if (rope.empty())
    send = !m_sent.empty();
  else if (changed)
    send = m_timer <= 0.0f;
  else
    send = m_timer <= kRopeSendPeriod - kRopeKeepAlive;
  if (send) {
    m_sent = rope;
    m_timer = kRopeSendPeriod;
  }
  return send;
}

void RemoteRopes::Update(Scene& scene, const std::vector<NetPlayer>& players, const RopeStyle& style) {
  std::set<int32_t> handled;
  for (const NetPlayer& player : players) {
    if (player.entity == NullEntity || !scene.registry.Valid(player.entity)) continue;
    // Marked before the check for points, so a player who merely has no rope out keeps the hidden
    // visual instead of losing it in the loop below.
    handled.insert(player.id);
    auto found = m_ropes.find(player.id);
    if (player.rope.empty()) {
      if (found != m_ropes.end()) found->second.Hide();
      continue;
    }
    if (found == m_ropes.end()) {
      found = m_ropes.emplace(player.id, RopeVisual{}).first;
      found->second.Create(scene, "Grapple Rope Player " + std::to_string(player.id));
    }
    // One place is left for the hand: at most 255 sent points plus the hand make 256, so
    // RopeVisual::Update doesn't cut off the hand end.
    std::vector<glm::vec3> line(player.rope.begin(),
                                player.rope.begin() + std::min(player.rope.size(), kMaxDrawnRopePoints - 1));
    line.push_back(player.hand);
    found->second.Update(line, style);
  }
  for (auto it = m_ropes.begin(); it != m_ropes.end();) {
    if (handled.count(it->first)) {
      ++it;
      continue;
    }
    it->second.Destroy();
    it = m_ropes.erase(it);
  }
}

void RemoteRopes::DestroyAll() {
  for (auto& [id, rope] : m_ropes) rope.Destroy();
  m_ropes.clear();
}

const RopeVisual* RemoteRopes::Find(int32_t player) const {
  auto found = m_ropes.find(player);
  return found == m_ropes.end() ? nullptr : &found->second;
}

}  // namespace qs

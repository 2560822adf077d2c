// The table of the other players: records added and removed by id, an entity taken out of the
// level with everything below it, and look changes that rebuild a body at most once a second.
#include "app/core/Log.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace qs {

Network::Impl::Remote& Network::Impl::GetOrAddRemote(int id) {
  Remote& remote = remotes[id];
  AddRemoteBody(id, remote);
  return remote;
}

void Network::Impl::RemoveRemote(int id) {
  auto found = remotes.find(id);
  if (found == remotes.end()) return;
  RemoveRemoteBody(found->second);
  remotes.erase(found);
  lastDropReport.erase(id);
}

void Network::Impl::DestroyEntityTree(Entity entity) {
  if (!scene || !scene->registry.Valid(entity)) return;
  std::vector<Entity> children;
  scene->registry.View<Parent>().Each([&](Entity child, const Parent& parent) {
    if (parent.parent == entity) children.push_back(child);
  });
  for (Entity child : children) DestroyEntityTree(child);
  if (physics) physics->RemoveEntity(entity);
  scene->registry.Destroy(entity);
}

void Network::Impl::SetRemoteLook(int id, const std::string& newLook) {
  auto found = remotes.find(id);
  if (found == remotes.end()) return;
  Remote& remote = found->second;
  if (remote.look == newLook) return;
  if (!IsAllowedAvatarPath(newLook)) {
    // Said once per look and at most once a second, so a flood of hellos adds no lines.
    if (remote.refusedLook != newLook && clock - remote.lookRefusalTime >= 1.0f) {
      Log("warn ", "Multiplayer: player %d's look \"%s\" is not a model this game may load; its body stays as it is",
          id, CutUtf8(newLook, 200).c_str());
      remote.refusedLook = newLook;
      remote.lookRefusalTime = clock;
    }
    return;
  }
  remote.look = newLook;
  if (remote.root == NullEntity) return;
  // A peer changing its look every frame would load a model every frame.
  if (clock - remote.lastLookLoad < 1.0f) {
    remote.lookPending = true;
    return;
  }
  remote.lastLookLoad = clock;
  remote.lookPending = false;
  RemoveRemoteBody(remote);
  AddRemoteBody(id, remote);
}

void Network::Impl::ApplyPendingLooks() {
  for (auto& [id, remote] : remotes) {
    if (!remote.lookPending || clock - remote.lastLookLoad < 1.0f) continue;
    remote.lookPending = false;
    remote.lastLookLoad = clock;
    if (remote.root == NullEntity) continue;
    RemoveRemoteBody(remote);
    AddRemoteBody(id, remote);
  }
}

}  // namespace qs

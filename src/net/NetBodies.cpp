// The bodies of the other players: a root named after the player carrying its avatar model (or
// the game's player model) and a kinematic capsule others bump into, which shows itself when no
// model loads; the model paths a peer may ask for; the avatar setting and the list of players.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "app/core/Log.h"
#include "app/core/OutsideJson.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxAvatarPathBytes = 200;
constexpr float kMinBodySpeed = 0.3f;
// A body whose player has sent no state yet waits here, 1000 units below the origin, instead of
// standing in the level.
const glm::vec3 kUnplacedBody(0.0f, -1000.0f, 0.0f);

// The body capsule and its colour, shared by every body and never freed (see CapsuleMesh).
const std::shared_ptr<Mesh>& BodyCapsule() {
  static const auto* mesh = new std::shared_ptr<Mesh>(MakeCapsuleMesh(0.3f, 1.8f, 24, 12));
  return *mesh;
}

const std::shared_ptr<Material>& BodyMaterial() {
  static const auto* material = [] {
    auto* made = new std::shared_ptr<Material>(std::make_shared<Material>());
    (*made)->base_color = glm::vec4(0.2f, 0.55f, 0.9f, 1.0f);
    return made;
  }();
  return *material;
}

// The size test comes first because the unsigned subtraction would wrap for a suffix longer than
// the text.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A missing, non-numeric or infinite value gives the fallback; a finite one is raised to at least
// kMinBodySpeed, so 0.1 and -2 both give 0.3.
float SpeedFrom(const Json& extras, const char* key, float fallback) {
  auto found = extras.find(key);
  const float value = found != extras.end() && found->is_number() ? found->get<float>() : fallback;
  return std::isfinite(value) ? std::max(kMinBodySpeed, value) : fallback;
}

// A peer on another system may write its separators either way.
std::string ForwardSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

// The look chosen by the player wins over the local avatar setting, and with both empty the game's
// own model is used. A relative path counts from the level's folder, not the working directory.
std::string Network::Impl::AvatarModelPath(const Remote& remote) const {
  const std::string& chosen = !remote.look.empty() ? remote.look : avatar;
  if (chosen.empty()) return (fs::path(assetsFolder) / "player.glb").string();
  const fs::path path(ForwardSlashes(chosen));
  return path.is_absolute() ? path.string() : (fs::path(scene->level_folder) / path).string();
}

// Does nothing without a scene, in a level without a player, or when the body already stands, so a
// repeated call adds no second body.
void Network::Impl::AddRemoteBody(int id, Remote& remote) {
  if (!scene || remote.root != NullEntity || !scene->settings.player) return;
  const std::string name = "Player " + std::to_string(id);
  Transform placed;
  placed.position = remote.hasState ? remote.position : kUnplacedBody;
  remote.root = scene->CreateEntity(name, placed);

  const std::string model = AvatarModelPath(remote);
  remote.walkSpeed = 1.4f;
  remote.runSpeed = 2.6f;
  // Clips the model adds start at this index, so the loop below renames those and leaves the ones
  // already in the scene alone.
  const size_t firstClip = scene->clips.size();
  std::error_code error;
  // With the error code a failed check throws nothing; it counts as a missing file and the capsule
  // shows instead.
  if (fs::exists(model, error)) {
    std::string extrasText;
    // A look is worn, never played: the file's keys make nothing of the level (no objects to
    // number and announce, no starts, bodies or scripts).
    if (!scene->LoadModel(model, remote.root, &extrasText).empty()) {
      // Player 3's "player_jump" becomes "player_jump#net3", so two players wearing the same model
      // keep separate clips. The tag is set only when a model loaded, which also makes it the sign
      // for hiding the capsule and for cleaning up clips on removal.
      remote.tag = "#net" + std::to_string(id);
      for (size_t i = firstClip; i < scene->clips.size(); ++i) {
        AnimationClip& clip = scene->clips[i];
        // The plain names are compared here, before the tag is appended below.
        if (clip.name == "player_jump") remote.hasJumpClip = true;
        if (clip.name == "player_crouch_walk") remote.hasCrouchWalkClip = true;
        clip.name += remote.tag;
      }
      const Json extras = ParseOutsideJson(extrasText, model + " extras");
      if (extras.is_object()) {
        remote.walkSpeed = SpeedFrom(extras, "qs_walk_speed", remote.walkSpeed);
        remote.runSpeed = SpeedFrom(extras, "qs_run_speed", remote.runSpeed);
      }
    }
  }

  remote.collider = scene->CreateEntity(name + " Collider");
  Registry& registry = scene->registry;
  registry.Emplace<Parent>(remote.collider, Parent{remote.root});
  MeshRenderer& renderer = registry.Emplace<MeshRenderer>(remote.collider);
  renderer.primitives.push_back({BodyCapsule(), BodyMaterial()});
  renderer.cast_shadows = true;
  renderer.visible = remote.tag.empty();
  PhysicsBody& body = registry.Emplace<PhysicsBody>(remote.collider);
  body.kind = 2;
  body.shape = 4;
  body.mass = 1.0f;
  body.friction = 0.6f;
  body.restitution = 0.1f;
  body.grabbable = true;
  body.nav_ignore = true;
  // The root and collider are new, so their world transforms are worked out before physics is
  // handed the collider.
  scene->UpdateWorldTransforms();
  if (physics) physics->AddEntity(*scene, remote.collider);

  // Parent links point upward only, so the children of an entity are found by a pass over all
  // Parent components, once per entity in the tree. Without a model none of the arm names turn up
  // and those handles stay null.
  std::vector<Entity> stack = {remote.root};
  while (!stack.empty()) {
    const Entity e = stack.back();
    stack.pop_back();
    if (const NameComponent* named = registry.TryGet<NameComponent>(e)) {
      if (named->name == "RightArm") remote.rightArm = e;
      if (named->name == "RightForeArm") remote.rightForeArm = e;
      if (named->name == "RightHand") remote.rightHand = e;
    }
    registry.View<Parent>().Each([&](Entity child, const Parent& parent) {
      if (parent.parent == e) stack.push_back(child);
    });
  }
  Log("info ", "Multiplayer: player %d's body added", id);
}

// Undoes AddRemoteBody: clips first, then the entities, then the fields describing the body. Name,
// look and position stay, so the same record can be given a new body straight away.
void Network::Impl::RemoveRemoteBody(Remote& remote) {
  if (!scene) return;
  if (!remote.tag.empty()) {
    for (AnimationClip& clip : scene->clips) {
      // The tag's leading '#' keeps players apart: "#net1" doesn't match "walk#net11".
      if (clip.name.size() <= remote.tag.size() || !EndsWith(clip.name, remote.tag)) continue;
      // The clip is stopped by name, so this must come before the name is cleared.
      scene->StopAnimation(clip.name, 0.0f, NullEntity);
      clip.name.clear();  // kept in the list: playing records hold clip indices
    }
    DropTrailingNamelessClips();
  }
  DestroyEntityTree(remote.root);
  // AddRemoteBody refuses a record whose root is set, so clearing it here is what lets a rebuild
  // through.
  remote.root = remote.collider = NullEntity;
  remote.rightArm = remote.rightForeArm = remote.rightHand = NullEntity;
  remote.tag.clear();
  remote.currentClip.clear();
  remote.hasJumpClip = remote.hasCrouchWalkClip = false;
  remote.colliderCrouched = false;
  remote.rigBuilt = false;
}

void Network::Impl::DropTrailingNamelessClips() {
  // Only from the end, where no clip that stays has an index to shift; the stopped instances of
  // the dropped clips go with them, so a clip loaded later into the same place starts clean.
  std::vector<AnimationClip>& clips = scene->clips;
  // With the names run, "", jump#net2, "", "" the count ends at 3: the last two go, while the
  // blank at index 1 stays until the clips after it are gone too.
  size_t keep = clips.size();
  while (keep > 0 && clips[keep - 1].name.empty()) --keep;
  if (keep == clips.size()) return;
  // Negative indices are ruled out before the cast, which would turn -1 into a huge number and
  // count it as dropped.
  const auto gone = [keep](int32_t clip) { return clip >= 0 && static_cast<size_t>(clip) >= keep; };
  std::erase_if(scene->playing, [&](const PlayingClip& record) { return gone(record.clip); });
  std::erase_if(scene->montages, [&](const Montage& montage) { return gone(montage.clip); });
  clips.resize(keep);
  // Shrinking may move the clips, so no reference into the list outlives this call;
  // RemoveRemoteBody makes it after its loop has ended.
  clips.shrink_to_fit();
}

// Checks the text first and the disk afterwards. An empty path is fine because it names no file
// and leaves the choice to AvatarModelPath's defaults.
bool Network::Impl::IsAllowedAvatarPath(const std::string& path) const {
  if (path.empty()) return true;
  // A zero byte would end the path for the system while the string runs on, so the extension
  // checked could differ from the file opened.
  if (path.size() > kMaxAvatarPathBytes || !scene || path.find('\0') != std::string::npos) return false;
  const std::string relative = ForwardSlashes(path);
  std::string extension = fs::path(relative).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension != ".glb" && extension != ".gltf") return false;
  // Tested by hand because std::filesystem sees no root name in "C:" outside Windows.
  const bool driveLetter = relative.size() >= 2 && std::isalpha(static_cast<unsigned char>(relative[0])) &&
                           relative[1] == ':';
  if (relative[0] == '/' || driveLetter || fs::path(relative).has_root_name()) return false;
  std::error_code error;
  const fs::path folder = fs::canonical(scene->level_folder, error);
  if (error || scene->level_folder.empty()) return false;
  const fs::path target = fs::canonical(folder / relative, error);  // symlinks followed: fails when absent
  if (error) return false;
  // The running level is no model: worn, its objects would be the level's own a second time.
  if (const fs::path level = fs::canonical(folder / LevelFileName(), error); !error && level == target) return false;
  // Models may lie anywhere under the folder that holds the level's folder. For a level in
  // /game/levels, "../models/bot.glb" resolves to /game/models/bot.glb and passes, while
  // "../../bot.glb" leaves /game and fails.
  const fs::path allowed = folder.parent_path();
  auto a = allowed.begin();
  auto t = target.begin();
  // Compared part by part rather than as text, so /game2 doesn't pass for /game.
  for (; a != allowed.end(); ++a, ++t)
    if (t == target.end() || *a != *t) return false;
  return fs::exists(target, error);
}

// Rebuilds the bodies of all remotes, including those with a look of their own. Without a scene
// the path is just stored for bodies added later.
void Network::SetAvatar(const std::string& path) {
  Impl& n = *m_impl;
  if (path == n.avatar) return;
  n.avatar = path;
  if (!n.scene) return;
  for (auto& [id, remote] : n.remotes) {
    n.RemoveRemoteBody(remote);
    n.AddRemoteBody(id, remote);
  }
}

const std::string& Network::Avatar() const { return m_impl->avatar; }

std::vector<NetPlayer> Network::Players() const {
  const Impl& n = *m_impl;
  std::vector<NetPlayer> players;
  if (!n.host || !n.connected) return players;
  NetPlayer me;
  me.id = n.localId;
  me.position = n.localState.position;
  me.name = n.name;
  me.crouching = n.localState.crouched;
  me.look = n.look;
  players.push_back(std::move(me));
  for (const auto& [id, remote] : n.remotes) {
    NetPlayer player;
    player.id = id;
    player.position = remote.position;
    player.entity = remote.root;
    player.name = remote.name;
    // The name falls back in steps: the player's own, for id 1 the one in hostNames, then "Player
    // 4" for id 4.
    if (player.name.empty() && id == 1) {
      auto host = n.hostNames.find(1);
      if (host != n.hostNames.end()) player.name = host->second;
    }
    if (player.name.empty()) player.name = "Player " + std::to_string(id);
    player.crouching = remote.crouching;
    player.look = remote.look;
    player.rope = remote.rope;
    const WorldTransform* hand =
        n.scene && n.scene->registry.Valid(remote.rightHand) ? n.scene->registry.TryGet<WorldTransform>(remote.rightHand)
                                                             : nullptr;
    // Column 3 of the world matrix is the hand's position; a body without a hand gets a point 1.3
    // above its position.
    player.hand = hand ? glm::vec3(hand->world[3]) : remote.position + glm::vec3(0.0f, 1.3f, 0.0f);
    players.push_back(std::move(player));
  }
  // The local player was put in first whatever its id, so for local id 3 the order 3, 1, 2 becomes
  // 1, 2, 3.
  std::stable_sort(players.begin(), players.end(), [](const NetPlayer& a, const NetPlayer& b) { return a.id < b.id; });
  return players;
}

}  // namespace qs

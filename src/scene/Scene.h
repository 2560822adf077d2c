// The running level: the entity registry with a storage for every component type, the level's
// world settings, the level-wide texts and animation lists, and the counter that stamps
// world-transform updates. One scene lives for the whole run; a level change clears and refills it.
// Main thread only, except the root pass of UpdateWorldTransforms, which runs on the worker pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "scene/Registry.h"
#include "scene/SceneAnimation.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "scene/WorldSettings.h"

namespace qs {

class JobPool;

class Scene {
 public:
  Registry registry;  // its one context value is the decal pool
  WorldSettings settings;
  glm::vec2 lightmap_offset{0.0f, 0.0f};  // added to lightmap coordinates while a cell is instantiated
  int32_t cooked_textures = 0;            // textures taken from texture cache files
  std::string name = "Untitled";
  std::string level_folder;  // the folder of the level file; relative asset paths join to it
  std::string scene_script;  // Lua text
  std::string strings_json;
  std::string cinematics_json;
  std::vector<AnimationClip> clips;
  std::vector<PlayingClip> playing;
  std::vector<Montage> montages;
  std::vector<AnimEvent> anim_events;
  std::vector<MontageEnd> montage_ends;
  int32_t next_montage = 0;
  uint32_t transform_frame = 0;  // advanced by every UpdateWorldTransforms, never reset

  // Resets to the empty level: storages emptied (newest storage first), entities released,
  // default world settings, name "Untitled", no folder or scene script, no clips playing.
  void Clear();

  // Makes an entity with a name, the given local transform and a world transform already equal
  // to it; it has no parent.
  Entity CreateEntity(const std::string& name, const Transform& transform = Transform{});

  // The newest entity with exactly that name, else the newest whose name is it plus a Blender
  // duplicate suffix (".001"); the null entity when none.
  Entity FindByName(const std::string& name) const;

  // Detaches the entity from its parent keeping its world placement; remembers the former parent
  // and the streaming cell it came from. Nothing for an entity without a parent.
  void Unparent(Entity e);

  // The world matrix composed fresh from the local transforms up the parent chain (at most 64
  // ancestors; the chain is cut at a dead parent).
  glm::mat4 WorldMatrix(Entity e) const;

  // Sets the local transform so that the entity's world matrix becomes m (shear is lost).
  void SetWorldMatrix(Entity e, const glm::mat4& m);

  // Recomputes the world matrices that changed since the last update; roots in parallel on the
  // process's worker pool.
  void UpdateWorldTransforms();
  // The same on the given pool.
  void UpdateWorldTransforms(JobPool& pool);

 private:
  void UpdateRootTransforms(const Entity* roots, size_t count, uint32_t frame);
  WorldTransform& UpdateChildTransform(Entity e, int depth, uint32_t frame);
};

}  // namespace qs

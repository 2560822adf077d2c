// The level's glTF animations as the scene's clips: channels with their keys, the root-motion
// channel, the rest pose of every animated entity, and the clip events of the scene's extras.
// Malformed parts are skipped without a message: a level must load whatever its exporter wrote.
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "anim/AnimComponents.h"
#include "app/core/OutsideJson.h"
#include "scene/Accessors.h"
#include "scene/GameplayKeyImport.h"
#include "scene/GltfIndex.h"
#include "scene/Scene.h"

namespace qs {

namespace {

// Turns each animation of a loaded glTF document into a clip of the scene. ImportAnimations
// resolves a channel's sampler, path and target entity, then has ReadChannel fill in its keys; a
// channel that fails any of these steps is dropped. Once the channel list is final it picks the
// root channel, stores rest poses and looks up events by clip name. The entities with their Parent
// and Transform components must already exist, since targets, depths and rest poses are read from
// them.
constexpr size_t kParentLinkLimit = 4096;  // ends a parent cycle in a damaged scene

// The numbers matter to the callers: ReadChannel reads 0 to 2 as vectors, with four components for
// 1, and RootChannel looks for 0. On -1 the channel is skipped.
int32_t PathOf(const std::string& path) {
  if (path == "translation") return 0;
  if (path == "rotation") return 1;
  if (path == "scale") return 2;
  if (path == "weights") return 3;
  return -1;
}

bool IsSparse(const tinygltf::Model& document, int accessor) {
  const tinygltf::Accessor* a = GltfAt(document.accessors, accessor);
  return a && a->sparse.isSparse;
}

bool HasBufferView(const tinygltf::Model& document, int accessor) {
  const tinygltf::Accessor* a = GltfAt(document.accessors, accessor);
  return a && a->bufferView >= 0;
}

// Key times that playback can trust: finite and never going backwards.
bool UsableTimes(const std::vector<float>& times) {
  // Equal neighbours pass, and so does an empty list. The finite test is needed because a NaN
  // compares false with < and would slip through the order test.
  for (size_t j = 0; j < times.size(); ++j)
    if (!std::isfinite(times[j]) || (j > 0 && times[j] < times[j - 1])) return false;
  return true;
}

// Reads one channel's keys; false when the channel has nothing to read or its times are unusable.
bool ReadChannel(const tinygltf::Model& document, const tinygltf::AnimationSampler& sampler,
                 AnimationChannel& channel) {
  const bool cubic = sampler.interpolation == "CUBICSPLINE";
  channel.step = sampler.interpolation == "STEP";
  const AccessorReader input(document, sampler.input);
  // Keys are allocated per element, so only an input whose bytes are all in the file is taken.
  if (!input.Valid() || !input.Covered()) return false;
  const size_t keys = input.Count();
  channel.times.assign(keys, 0.0f);
  if (!input.IsSparse())
    for (size_t j = 0; j < keys; ++j) input.ReadFloats(j, &channel.times[j], 1);
  if (!UsableTimes(channel.times)) return false;

  const AccessorReader output(document, sampler.output);
  // An invalid or sparse output does not reject the channel; its keys keep the defaults assigned
  // below.
  const bool readOutput = output.Valid() && !IsSparse(document, sampler.output);
  if (channel.path <= 2) {
    channel.values.assign(keys, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
    const int components = channel.path == 1 ? 4 : 3;
    // A cubic key stores in-tangent, value and out-tangent, and only the value is kept: key 2
    // reads element 3 * 2 + 1 = 7.
    if (readOutput)
      for (size_t j = 0; j < keys; ++j)
        output.ReadFloats(cubic ? 3 * j + 1 : j, &channel.values[j].x, components);
  } else {
    const size_t rows = cubic ? 3 : 1;
    // The output holds one scalar per weight, so 24 scalars over 4 cubic keys give 24 / 4 / 3 = 2
    // weights per key. Zero keys are caught first to avoid dividing by zero.
    const size_t perKey = keys == 0 ? 0 : (output.Valid() ? output.Count() : 0) / keys / rows;
    channel.weights_per_key = static_cast<int32_t>(perKey);
    channel.weights.assign(keys * perKey, 0.0f);
    if (readOutput && HasBufferView(document, sampler.output)) {
      for (size_t j = 0; j < keys; ++j)
        for (size_t k = 0; k < perKey; ++k) {
          // With 2 weights per cubic key, key 1's first value sits at (3 * 1 + 1) * 2 = 8, after
          // key 0's six scalars and its own two in-tangents.
          const size_t at = (cubic ? 3 * j + 1 : j) * perKey + k;
          output.ReadFloats(at, &channel.weights[j * perKey + k], 1);
        }
    }
  }
  return true;
}

size_t ParentLinks(const Scene& scene, Entity e) {
  size_t links = 0;
  for (const Parent* p = scene.registry.TryGet<Parent>(e); p && links < kParentLinkLimit;
       p = scene.registry.TryGet<Parent>(p->parent))
    ++links;
  return links;
}

// Picks the translation channel whose target has the fewest parents above it; on a tie the earlier
// channel stays. The result indexes clip.channels, so that list must not be reordered afterwards;
// -1 means no translation channel.
int32_t RootChannel(const Scene& scene, const AnimationClip& clip) {
  int32_t best = -1;
  size_t bestLinks = 0;
  for (size_t c = 0; c < clip.channels.size(); ++c) {
    if (clip.channels[c].path != 0) continue;
    const size_t links = ParentLinks(scene, clip.channels[c].target);
    if (best < 0 || links < bestLinks) {
      best = static_cast<int32_t>(c);
      bestLinks = links;
    }
  }
  return best;
}

// The `qs_anim_events` value as an object: itself, or parsed from a string; null otherwise.
nlohmann::json EventTable(const nlohmann::json& sceneExtras) {
  if (!sceneExtras.is_object()) return nullptr;
  const auto it = sceneExtras.find("qs_anim_events");
  if (it == sceneExtras.end()) return nullptr;
  if (it->is_string()) return ParseOutsideJson(it->get<std::string>(), "qs_anim_events");
  return *it;
}

std::vector<AnimationEvent> ClipEvents(const nlohmann::json& table, const std::string& clipName) {
  std::vector<AnimationEvent> events;
  if (!table.is_object()) return events;
  const auto member = table.find(clipName);
  if (member == table.end() || !member->is_array()) return events;
  for (const nlohmann::json& e : *member) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_number() || !e[1].is_string()) continue;
    events.push_back(AnimationEvent{e[0].get<float>(), e[1].get<std::string>()});
  }
  // Names break ties between equal times, so the order does not depend on how the extras list
  // them.
  std::sort(events.begin(), events.end(), [](const AnimationEvent& a, const AnimationEvent& b) {
    return a.time != b.time ? a.time < b.time : a.name < b.name;
  });
  return events;
}

}  // namespace

void ImportAnimations(Scene& scene, const tinygltf::Model& document, const std::map<int32_t, Entity>& nodeEntities,
                      const nlohmann::json& sceneExtras) {
  const nlohmann::json events = EventTable(sceneExtras);
  for (size_t a = 0; a < document.animations.size(); ++a) {
    const tinygltf::Animation& animation = document.animations[a];
    AnimationClip clip;
    // The fallback uses the document's index, so dropped animations do not shift it. It is also
    // the key for events: an unnamed third animation looks under "Animation2".
    clip.name = animation.name.empty() ? "Animation" + std::to_string(a) : animation.name;
    for (const tinygltf::AnimationChannel& source : animation.channels) {
      const tinygltf::AnimationSampler* sampler = GltfAt(animation.samplers, source.sampler);
      if (!sampler) continue;
      if (source.target_node < 0) continue;
      AnimationChannel channel;
      channel.path = PathOf(source.target_path);
      if (channel.path < 0) continue;
      const auto target = nodeEntities.find(source.target_node);
      if (target == nodeEntities.end() || !scene.registry.Valid(target->second)) continue;
      channel.target = target->second;
      if (!ReadChannel(document, *sampler, channel)) continue;
      // Times never decrease, so the last key is the channel's latest.
      if (!channel.times.empty()) clip.duration = std::max(clip.duration, channel.times.back());
      clip.channels.push_back(std::move(channel));
    }
    if (clip.channels.empty()) continue;
    clip.root_channel = RootChannel(scene, clip);
    for (const AnimationChannel& channel : clip.channels) {
      const Transform* local = scene.registry.TryGet<Transform>(channel.target);
      if (!local) continue;
      scene.registry.EmplaceOrReplace<RestPose>(channel.target,
                                                RestPose{local->position, local->rotation, local->scale});
    }
    clip.events = ClipEvents(events, clip.name);
    scene.clips.push_back(std::move(clip));
  }
}

}  // namespace qs

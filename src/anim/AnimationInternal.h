// Small helpers that the clip, montage and autoplay files share: live parent links and the
// first live target of a clip. Internal to src/anim.
#pragma once

#include "scene/Scene.h"

namespace qs::anim {

// Parent walks stop after this many entities, so a damaged hierarchy (a cycle) cannot hang a frame.
inline constexpr int kMaxChainEntities = 64;

// The entity's parent when it has a Parent link to a live entity; else the null entity.
inline Entity LiveParent(const Registry& registry, Entity e) {
  const Parent* parent = registry.TryGet<Parent>(e);
  return parent && registry.Valid(parent->parent) ? parent->parent : NullEntity;
}

// The target of the clip's first channel whose entity lives; the null entity when none does.
inline Entity FirstLiveTarget(const Registry& registry, const AnimationClip& clip) {
  for (const AnimationChannel& channel : clip.channels)
    if (registry.Valid(channel.target)) return channel.target;
  return NullEntity;
}

}  // namespace qs::anim

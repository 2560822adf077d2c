// Hair on the physics stand-in level: grooms made by code (straight strands from a head), and
// the soft bodies' hair records.
#pragma once

#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "physics/Hair.h"
#include "physics/HairSettings.h"
#include "physics/SoftBodiesImpl.h"
#include "physics/SoftBodyComponents.h"
#include "physics_fixture.h"

namespace qs::test {

// `strands` straight strands of `points` points `spacing` apart, rooted along z at the groom's
// origin and running along `direction`.
inline HairGroom StraightGroom(int strands, int points, float spacing, glm::vec3 direction = {1, 0, 0}) {
  HairGroom groom;
  for (int s = 0; s < strands; ++s) {
    const glm::vec3 root(0.0f, 0.0f, 0.02f * float(s));
    for (int j = 0; j < points; ++j) groom.root_points.push_back(root + direction * (spacing * float(j)));
    groom.strand_points.push_back(static_cast<uint32_t>(points));
  }
  groom.simulated_share = 1.0f;
  groom.stiffness = 0.0f;
  return groom;
}

struct HairLevel : PhysicsLevel {
  Entity AddGroom(const std::string& name, glm::vec3 position, const HairGroom& groom) {
    Transform t;
    t.position = position;
    const Entity e = scene.CreateEntity(name, t);
    scene.registry.Emplace<HairGroom>(e, groom);
    return e;
  }
  SoftBodies::Impl& Soft() { return world.Internals().softBodies->Internals(); }
  HairInstance* Instance(Entity groom) {
    for (HairInstance& h : Soft().hairs) {
      if (h.groom == groom) return &h;
    }
    return nullptr;
  }
  HairGroom& Groom(Entity e) { return scene.registry.Get<HairGroom>(e); }
  // Builds the world and lets one frame without a step build the hair.
  void Start() {
    scene.UpdateWorldTransforms();
    world.Build(scene);
    Frames(1, 0.0f);
  }
  void LookFrom(glm::vec3 eye) { world.viewPosition = eye; }
  // Mean of the roots and of the tips of the drawn points (world space).
  static glm::vec3 MeanAt(const HairInstance& h, bool tips) {
    glm::vec3 sum(0.0f);
    for (const HairSettings::SStrand& s : h.settings->mRenderStrands) sum += h.worldPoints[tips ? s.mEndVtx - 1 : s.mStartVtx];
    return sum / float(h.settings->mRenderStrands.size());
  }
};

}  // namespace qs::test

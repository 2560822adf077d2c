// A scene whose VR hands were made as a level start with QS_FAKE_VR makes them, for the hands'
// tests; meshes are built without an OpenGL context.
#pragma once

#include <string>

#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "xr/HeldItems.h"
#include "xr/VrHands.h"

namespace qs::test {

struct VrHandsWorld {
  explicit VrHandsWorld(const char* fakeVr = "1") {
    glObjectsEnabled = false;
    StartLevel(fakeVr);
  }
  // Another level start in the same scene; null fakeVr: QS_FAKE_VR unset.
  void StartLevel(const char* fakeVr, const std::string& assetRoot = "") {
    VrHandsStart start;
    start.fake_vr_env = fakeVr;
    start.asset_root = assetRoot;
    SetUpVrHands(hands, held, scene, start);
  }

  Scene scene;
  VrHands hands;
  HeldItems held;
};

}  // namespace qs::test

// Cinematics before playback exists: a level's cinematics are noted as not played.
#include "anim/Cinematics.h"

#include "app/Log.h"

namespace qs {

void Cinematics::Load(const std::string& json) {
  cinematics.clear();
  playing = -1;
  clock = 0.0f;
  if (!json.empty()) Log("warn ", "Cinematics: not built yet; this level's cinematics won't play");
}

std::vector<CinematicSignal> Cinematics::Update(float dt, Scene& scene, GameContext& context) { return {}; }

void Cinematics::Skip() {}

void Cinematics::ApplyCamera(Scene& scene, Camera& camera) {}

}  // namespace qs

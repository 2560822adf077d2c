// The grapple's level binding; firing comes with the character physics it hangs from.
#include "anim/Grapple.h"

namespace qs {

void Grapple::Reset(Scene& scene, PhysicsWorld& physics, AudioSystem& audio, const std::string& assetFolder) {
  m_scene = &scene;
  m_physics = &physics;
  m_audio = &audio;
  m_assetFolder = assetFolder;
  state = kIdle;
  hand = -1;
  hit_entity = NullEntity;
  rope_points.clear();
}

}  // namespace qs

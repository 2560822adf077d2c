// The level import's hooks as the player wires them: the work a level file asks for that belongs
// to the systems, not to the scene (scene/Scene.h, qs::ImportHooks).
#pragma once

#include "scene/Scene.h"

namespace qs {

// Virtual geometry from the renderers' builder (render/VirtualGeometry.h) and ropes from the
// physics' rope builder (physics/Rope.h).
ImportHooks EngineImportHooks();

}  // namespace qs

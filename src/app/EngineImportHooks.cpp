/*
 * Each hook is a small lambda that forwards its arguments to the builder when the import calls it.
 */
#include "app/EngineImportHooks.h"

#include "physics/Rope.h"
#include "render/VirtualGeometry.h"

namespace qs {

ImportHooks EngineImportHooks() {
  ImportHooks hooks;
  hooks.virtual_geometry = [](Mesh& mesh) { MakeVirtualGeometry(mesh); };
  hooks.rope = [](Scene& scene, Entity rope, const RopeDesc& desc) { BuildRope(scene, rope, desc); };
  return hooks;
}

}  // namespace qs

// The renderer switch read by textures and meshes.
#include "render/GlObjects.h"

namespace qs {

bool glObjectsEnabled = true;

}  // namespace qs

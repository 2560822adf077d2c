// Which materials need the renderers' extras shaders.
#include "render/Material.h"

namespace qs {

bool Material::HasExtras() const {
  return clearcoat > 0.0f || sheen_color != glm::vec3(0.0f) || anisotropy_strength > 0.0f ||
         subsurface_weight > 0.0f || thin_transmission > 0.0f || (height_image && height_scale > 0.0f) ||
         !graph.empty();
}

}  // namespace qs

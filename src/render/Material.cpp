// Which materials need the renderers' extras shaders, and the extras packed for them.
#include "render/Material.h"

namespace qs {

bool Material::HasExtras() const {
  return clearcoat > 0.0f || sheen_color != glm::vec3(0.0f) || anisotropy_strength > 0.0f ||
         subsurface_weight > 0.0f || thin_transmission > 0.0f || (height_image && height_scale > 0.0f) ||
         !graph.empty();
}

void Material::PackExtras(glm::vec4 out[4]) const {
  out[0] = glm::vec4(clearcoat, clearcoat_roughness, sheen_roughness, anisotropy_strength);
  out[1] = glm::vec4(sheen_color, anisotropy_rotation);
  out[2] = glm::vec4(subsurface_weight, subsurface_radius, thin_transmission, HasExtras() ? 1.0f : 0.0f);
  out[3] = glm::vec4(thin_transmission_color, 0.0f);
}

}  // namespace qs

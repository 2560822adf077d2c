// The built-in test level: a small walled yard made in code from boxes and spheres, with stairs up to a
// platform, a ramp, pillars, a crate stack, balls, a sun, three coloured lamps and a player start. The
// application builds it whenever no level file loads, so the player always has somewhere to stand.
// Every object is an ordinary entity with the components a loaded level would give it.
//
// Main thread only (meshes and textures may make OpenGL objects).
#pragma once

#include <memory>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "scene/Registry.h"

namespace qs {

class Scene;
struct Material;

// A default material of base colour (r, g, b, 1) with that roughness and metallic; with grid, a white
// base colour and a grid texture of the colour with lines of 0.55 times it instead.
std::shared_ptr<Material> MakeTestMaterial(const glm::vec3& color, float roughness, float metallic, bool grid);

// A box entity: its mesh (texture scale 0.5) with the material, and a body of the kind (0 static with a
// mesh shape, 1 dynamic with a box shape) weighing 50 per cubic metre.
Entity AddTestBox(Scene& scene, const std::string& name, const glm::vec3& position, const glm::vec3& halfExtents,
                  const std::shared_ptr<Material>& material, uint32_t bodyKind,
                  const glm::quat& rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f));

// Clears the scene and fills it with the test level, named "Built-in test level". World transforms
// are refreshed by the caller's next UpdateWorldTransforms.
void BuildTestLevel(Scene& scene);

}  // namespace qs

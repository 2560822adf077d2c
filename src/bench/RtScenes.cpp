// The three ray-tracing scenes: the GI hall lit through three roof slits, the open shadow field
// of thin objects under a wide sun, and the reflection hall with its polished floor. All static;
// each sun gets the angular size its soft shadows need.
#include "bench/BenchmarkScenes.h"

#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"

#include <cmath>

namespace qs::bench {

// Four walls and a slit roof close the hall, so direct sun lands only in strips. Elsewhere the
// light comes from bounces, the glowing sphere and the low ambient.
void BuildGiHall(Scene& scene) {
  scene.settings.ambient = 0.2f;
  scene.settings.fog = 0.0f;
  const auto white = MakeMaterial({0.8f, 0.8f, 0.78f}, 0.0f, 0.8f);
  const auto red = MakeMaterial({0.75f, 0.1f, 0.08f}, 0.0f, 0.7f);
  const auto green = MakeMaterial({0.12f, 0.6f, 0.18f}, 0.0f, 0.7f);
  const auto blue = MakeMaterial({0.12f, 0.25f, 0.8f}, 0.0f, 0.6f);
  AddFloor(scene, 40.0f, white);

  // Boxes are given by centre and half sizes: centre 4.5 with half height 4.5 runs from 0 to 9,
  // exactly where the roof's underside lies (9.2 - 0.2). Changing one height without the other
  // opens a gap that leaks light.
  AddBox(scene, "WallW", {-12, 4.5f, 0}, {0.2f, 4.5f, 12}, red, 0);
  AddBox(scene, "WallE", {12, 4.5f, 0}, {0.2f, 4.5f, 12}, green, 0);
  AddBox(scene, "WallN", {0, 4.5f, -12}, {12, 4.5f, 0.2f}, white, 0);
  AddBox(scene, "WallS", {0, 4.5f, 12}, {12, 4.5f, 0.2f}, blue, 0);

  // Start and end z of each roof slab. The slits are the gaps between them, 1.2 wide each: -7 to
  // -5.8, -1 to 0.2 and 5 to 6.2. The first slab becomes centre -9.5, half depth 2.5.
  const float roof[4][2] = {{-12.0f, -7.0f}, {-5.8f, -1.0f}, {0.2f, 5.0f}, {6.2f, 12.0f}};
  for (const auto& [a, b] : roof) AddBox(scene, "Roof", {0, 9.2f, (a + b) / 2}, {12.2f, 0.2f, (b - a) / 2}, white, 0);

  for (int j = 0; j < 8; ++j) {
    // An eighth of a turn per pillar: j = 2 gives a quarter turn, so x is about 0 and z 7.5.
    const float a = j * 0.125f * 6.2832f;
    AddBox(scene, "Pillar", {std::cos(a) * 7.5f, 3.5f, std::sin(a) * 7.5f}, {0.45f, 3.5f, 0.45f}, white, 0);
  }

  // Both kinds of object take six draws, three shared and three of their own. An added, dropped or
  // reordered u() call shifts the values of everything placed after it.
  Draws u(11);
  for (int j = 0; j < 24; ++j) {
    const float z = (u() - 0.5f) * 18.0f;
    const float x = (u() - 0.5f) * 18.0f;
    // Serves as the sphere's radius or the box's half depth. The radius or half height is also the
    // centre's y, which rests the object on the floor.
    const float g = u() * 0.6f + 0.3f;
    if (j % 2 == 1) {
      const float hy = u() * 0.9f + 0.3f;
      const float hx = u() * 0.6f + 0.3f;
      const glm::quat rotation = YRotation(u() * 6.283f);
      AddMeshEntity(scene, "Box", {x, hy, z}, MakeBoxMesh({hx, hy, g}, 0.5f), white, rotation);
    } else {
      const float metallic = u() < 0.35f ? 1.0f : 0.0f;
      const float roughness = u() * 0.6f + 0.15f;
      const auto material = MakeMaterial(HueColor(u()), metallic, roughness);
      AddMeshEntity(scene, "Sphere", {x, g, z}, MakeSphereMesh(g, 32, 16), material);
    }
  }

  const auto glow = MakeMaterial({1.0f, 0.6f, 0.2f}, 0.0f, 0.5f);
  glow->emissive = {6.0f, 3.0f, 0.8f};
  AddMeshEntity(scene, "Glow", {0, 0.8f, 0}, MakeSphereMesh(0.6f, 32, 16), glow);

  // The angle is 1.5 degrees in radians.
  AddSun(scene, {-0.3f, -0.9f, -0.2f}, 5.0f).sun_angle = 0.0261799f;
  AddPlayerStart(scene, {0, 0, 30});
}

// Places 900 objects, 300 of each kind, in turn by j % 3. A pillar takes three draws and the other
// kinds four, so changing the order of kinds also moves what follows.
void BuildShadowField(Scene& scene) {
  scene.settings.fog = 0.004f;
  AddFloor(scene, 90.0f, MakeMaterial({0.55f, 0.53f, 0.5f}, 0.0f, 0.85f));
  // The sun is low: the direction falls 0.32 for about 0.78 sideways, so a shadow is roughly 2.4
  // times as long as its object is tall. Its angle is 3 degrees in radians.
  AddSun(scene, {-0.6f, -0.32f, -0.5f}, 4.5f).sun_angle = 0.0523599f;
  Draws u(12);
  const auto pillar = MakeMaterial({0.7f, 0.68f, 0.62f}, 0.0f, 0.7f);
  const auto trunk = MakeMaterial({0.35f, 0.24f, 0.15f}, 0.0f, 0.9f);
  const auto crown = MakeMaterial({0.2f, 0.45f, 0.15f}, 0.0f, 0.8f);
  for (int j = 0; j < 900; ++j) {
    const float z = (u() - 0.5f) * 110.0f;
    const float x = (u() - 0.5f) * 110.0f;
    if (j % 3 == 0) {
      const float h = u() * 3.5f + 1.0f;
      AddMeshEntity(scene, "Pillar", {x, h, z}, MakeBoxMesh({0.15f, h, 0.15f}, 0.5f), pillar);
    } else if (j % 3 == 1) {
      const float r = u() + 0.3f;
      const auto material = MakeMaterial(HueColor(u()), 0.0f, 0.5f);
      AddMeshEntity(scene, "Sphere", {x, r, z}, MakeSphereMesh(r, 24, 12), material);
    } else {
      // Here t is the trunk's full height, hence the halving for the box. The crown's centre sits
      // 0.6 above the top and its radius is at least 1, so it overlaps the trunk and leaves no
      // gap.
      const float t = u() * 2.0f + 1.5f;
      AddMeshEntity(scene, "Trunk", {x, t / 2, z}, MakeBoxMesh({0.12f, t / 2, 0.12f}, 0.5f), trunk);
      const float radius = u() * 0.5f + 1.0f;
      AddMeshEntity(scene, "Crown", {x, t + 0.6f, z}, MakeSphereMesh(radius, 16, 8), crown);
    }
  }
  AddPlayerStart(scene, {0, 0, 80});
}

void BuildReflectionHall(Scene& scene) {
  scene.settings.ambient = 0.35f;
  scene.settings.fog = 0.0f;
  const auto polished = MakeMaterial({0.04f, 0.04f, 0.05f}, 0.0f, 0.04f);
  const auto wall = MakeMaterial({0.75f, 0.72f, 0.68f}, 0.0f, 0.6f);
  const auto gold = MakeMaterial({1.0f, 0.77f, 0.34f}, 1.0f, 0.12f);
  AddFloor(scene, 40.0f, polished);
  AddBox(scene, "WallW", {-8, 4, 0}, {0.3f, 4, 30}, wall, 0);
  AddBox(scene, "WallE", {8, 4, 0}, {0.3f, 4, 30}, wall, 0);

  for (int b = 0; b < 10; ++b) {
    // Ten rows 6 apart, from -27 to 27; the strips stand 3 further on, midway between columns.
    const float z0 = b * 6.0f - 27.0f;
    for (float side : {-5.0f, 5.0f})
      AddMeshEntity(scene, "Column", {side, 3.5f, z0}, MakeBoxMesh({0.4f, 3.5f, 0.4f}, 0.5f), gold);
    const glm::vec3 glowColour = b % 2 == 0 ? glm::vec3(3.0f, 0.3f, 2.0f) : glm::vec3(0.2f, 2.5f, 3.0f);
    // The strip's half thickness of 0.05 puts its outer face at 7.7, flush with the wall's inner
    // face (8 - 0.3). Moving the walls means moving this too.
    for (float side : {-7.65f, 7.65f}) {
      // The base colour is a fifth of the glow, so the brightest channel, 3.0, becomes 0.6 and
      // stays below 1.
      const auto strip = MakeMaterial(glowColour * 0.2f, 0.0f, 0.5f);
      strip->emissive = glowColour;
      AddMeshEntity(scene, "Strip", {side, 2.2f, z0 + 3.0f}, MakeBoxMesh({0.05f, 1.2f, 0.25f}, 0.5f), strip);
    }
  }

  for (int d = 0; d < 14; ++d) {
    const float r = (d % 3) * 0.25f + 0.5f;
    // Roughness climbs from 0 to 0.45 over seven spheres, then starts again at d = 7. Metal shares
    // d % 3 with the radius, so the metal spheres are the ones of radius 0.5.
    const auto material = MakeMaterial(HueColor(d / 14.0f), d % 3 == 0 ? 1.0f : 0.0f, (d % 7) / 6.0f * 0.45f);
    AddMeshEntity(scene, "Sphere", {d % 2 == 1 ? 1.6f : -1.6f, r, d * 4.0f - 26.0f}, MakeSphereMesh(r, 40, 20),
                  material);
  }

  AddSun(scene, {-0.35f, -0.75f, 0.45f}, 4.5f).sun_angle = 0.0174533f;
  AddPlayerStart(scene, {0, 0, 40});
}

}  // namespace qs::bench

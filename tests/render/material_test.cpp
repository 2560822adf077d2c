// The material extras as both renderers' lit shaders read them.
#include <gtest/gtest.h>

#include <glm/glm.hpp>

#include "render/Material.h"

namespace {

TEST(MaterialExtras, PlainMaterialPacksItsDefaultsWithTheFlagOff) {
  qs::Material m;
  glm::vec4 x[4];
  m.PackExtras(x);
  // Slots 0 and 3 hold non-zero defaults here while the flag in x[2].w stays 0, so non-zero slots
  // alone don't mean that a material uses the extras.
  EXPECT_EQ(x[0], glm::vec4(0.0f, 0.03f, 0.3f, 0.0f));
  EXPECT_EQ(x[2].w, 0.0f);
  EXPECT_EQ(x[3], glm::vec4(1.0f, 1.0f, 1.0f, 0.0f));
}

TEST(MaterialExtras, EachExtraLandsInItsSlotAndTurnsTheFlagOn) {
  qs::Material m;
  m.clearcoat = 0.5f;
  m.sheen_color = {0.1f, 0.2f, 0.3f};
  m.anisotropy_rotation = 1.25f;
  m.subsurface_weight = 0.7f;
  m.subsurface_radius = 0.02f;
  m.thin_transmission = 0.4f;
  m.thin_transmission_color = {0.9f, 0.8f, 0.1f};
  glm::vec4 x[4];
  m.PackExtras(x);
  EXPECT_EQ(x[0].x, 0.5f);
  EXPECT_EQ(x[1], glm::vec4(0.1f, 0.2f, 0.3f, 1.25f));
  // The values within each slot differ, so two swapped components would fail; w is the flag, not a
  // material value.
  EXPECT_EQ(x[2], glm::vec4(0.7f, 0.02f, 0.4f, 1.0f));
  EXPECT_EQ(x[3], glm::vec4(0.9f, 0.8f, 0.1f, 0.0f));
}

}  // namespace

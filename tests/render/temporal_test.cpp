// The numbers behind TAA's jitter and the depth of field's lens.
#include "render/Halton.h"
#include "render/Temporal.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

// Checks the Halton sequence and the lens and blur sizes against values worked out by hand.
TEST(Halton, RadicalInversesOfTheIndexInTheBase) {
  struct Case {
    uint32_t index, base;
    float value;
  };
  // The index's digits are mirrored behind the point: 4 is 11 in base 3, giving 1/3 + 1/9 = 4/9.
  // Base 1 gives 0.
  const Case cases[] = {{1, 2, 0.5f},         {2, 2, 0.25f},       {3, 2, 0.75f},  {7, 2, 0.875f},
                        {1, 3, 1.0f / 3.0f},  {2, 3, 2.0f / 3.0f}, {4, 3, 4.0f / 9.0f},
                        {8, 3, 8.0f / 9.0f},  {0, 2, 0.0f},        {5, 1, 0.0f}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(Halton(c.index, c.base), c.value) << c.index << " in base " << c.base;
}

TEST(DofLens, AThirtyFiveMillimetreFrameAndTheSmallestFStop) {
  // The focal length is 0.012 / tan(45 degrees), and the aperture is that divided by the f-stop.
  const DofLens wide = MakeDofLens(90.0f, 2.0f, 1080);
  EXPECT_NEAR(wide.focal, 0.012f, 1e-6f) << "24 mm high behind a 90-degree view";
  EXPECT_NEAR(wide.aperture, 0.006f, 1e-6f);
  EXPECT_NEAR(wide.lens, 0.012f * 0.006f / 0.024f * 1080.0f, 1e-5f);
  EXPECT_NEAR(wide.max_coc, 21.6f, 1e-4f);
  EXPECT_NEAR(MakeDofLens(90.0f, 0.0f, 1080).aperture, 0.12f, 1e-6f) << "f-stop 0 uses 0.1";
  EXPECT_NEAR(MotionBlurMaxPixels(1080), 43.2f, 1e-4f);
}

}  // namespace
}  // namespace qs

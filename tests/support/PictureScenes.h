// Scenes whose pictures both renderers' tests look at, each with the camera and the part of the
// picture its measures are for: an open floor with a box for ambient occlusion, and a finely
// textured floor for upscaling. Lit by the sky alone, so nothing but the pass under test changes
// the floor's shading. The measures look at 320 x 240 pictures (the options' own size).
#pragma once

#include "support/Png.h"
#include "support/ScreenshotRun.h"

#include <array>
#include <filesystem>

namespace qs::test {

// The open floor at 45 degrees from 4 m up: a grey floor 60 m wide (so it fills the view) and a
// 1 m box standing at (1.5, 0.5, 1), with ambient occlusion off and on, at a render scale.
struct OcclusionShots {
  Picture off, on;
};
OcclusionShots ShootOpenFloor(const TempDir& dir, const ScreenshotOptions& base, float renderScale);
// Along every column of the open floor no 8 rows vary by more than 3 levels beyond their variation
// without ambient occlusion, while the floor at the box's foot darkens by 5 levels or more.
void ExpectOcclusionWithoutBands(const OcclusionShots& shots);

// A 12.8 m floor of 256 x 256 texels of grey noise (5 cm each, about 2.5 pixels where the camera
// looks from 3 m up, so the half-size frame keeps them) seen at native size, at render scale 0.5
// under TAA after 60 still frames, and as the half-size frame stretched to the native size.
struct DetailShots {
  Picture native, upscaled, stretched;
};
// The views the floor is seen in: at a slant, and almost straight down (where the texture's
// footprint is the same in both directions, so its mip level follows the render size alone).
struct FloorView {
  const char* name;
  std::array<float, 5> camera;
};
inline constexpr FloorView kNoiseFloorViews[] = {{"slant", {0, 3, 1.1f, -90, -70}}, {"steep", {0, 3, 0.1f, -90, -88}}};
DetailShots ShootNoiseFloor(const TempDir& dir, const ScreenshotOptions& base, const FloorView& view);
// The upscaled floor's contrast (between horizontal neighbours) reaches 80 % of the native one's;
// the stretched floor's does not.
void ExpectNativeDetail(const DetailShots& shots);

}  // namespace qs::test

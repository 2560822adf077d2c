// Levels whose pictures both renderers' tests look at: an open floor for ambient occlusion and a
// finely textured floor for upscaling. Lit by the sky alone, so nothing but the pass under test
// changes the floor's shading.
#pragma once

#include <filesystem>

namespace qs::test {

// A grey floor 60 m wide (so it fills any view of it) with a 1 m box standing at (1.5, 0.5, 1).
void WriteOpenFloorLevel(const std::filesystem::path& path);

// A 12.8 m floor of 256 x 256 texels of grey noise (5 cm each) around the origin.
void WriteNoiseFloorLevel(const std::filesystem::path& path);

}  // namespace qs::test

// The process-wide choice of renderer as textures and meshes see it: with OpenGL they become OpenGL
// objects when they are made; with Vulkan they keep their data in memory for the Vulkan renderer.
// Set once by the start-up before any texture or mesh exists; read on the main thread.
#pragma once

namespace qs {

// True while OpenGL draws (the value before start-up), false while Vulkan draws.
extern bool glObjectsEnabled;

}  // namespace qs

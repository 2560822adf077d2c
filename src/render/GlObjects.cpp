// The renderer switch read by textures and meshes, and the OpenGL uploader scene textures go to.
#include "render/GlObjects.h"

#include "render/GlTextures.h"
#include "scene/Texture.h"

namespace qs {

bool glObjectsEnabled = true;

namespace {
// Installed before main so that a texture made at any time finds it; it takes nothing while Vulkan draws.
const bool kGlUploaderInstalled = (Texture::gpu = &GlTextureGpu(), true);
}  // namespace

}  // namespace qs

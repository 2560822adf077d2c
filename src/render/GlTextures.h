// The OpenGL side of scene textures: the renderer makes each texture's OpenGL object from its data as
// the texture is made, owns its name and deletes it with the texture. The scene keeps only the name.
//
// Every texture made here samples with linear mipmaps (plain linear for a single compressed level),
// linear magnification, repeat wrapping and the anisotropy `glTextureAnisotropy` gives (8 unless the
// renderer lowers it). Main thread only, with the OpenGL context current.
#pragma once

#include <cstdint>

namespace qs {

struct Texture;
struct TextureGpu;

// The anisotropy OpenGL textures made from now on sample with; set once at start (main thread).
inline float glTextureAnisotropy = 8.0f;

// The uploader that turns textures into OpenGL objects while qs::glObjectsEnabled is true (it takes
// nothing otherwise, and the textures keep their data for Vulkan).
TextureGpu& GlTextureGpu();

// Makes the texture unit active and binds the texture to its 2D target. Nothing with Vulkan.
void BindTexture(const Texture& texture, int32_t unit);

}  // namespace qs

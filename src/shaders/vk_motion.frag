#version 450
// Motion vectors for a vendor upscaler or frame generation: the scene pass's own per-pixel motion
// (this frame's UV minus last frame's, moving objects included), one texel fetch a pixel.
#include "vk_post.glsl"

layout(location = 0) out vec2 outValue;

void main() { outValue = texelFetch(uIn0, ivec2(gl_FragCoord.xy), 0).zw; }

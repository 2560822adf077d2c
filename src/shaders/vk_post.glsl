// Fullscreen passes: the pass's inputs in set 0 (bindings 0-3) and the renderer's set 0 as set 1.
#define VK_SET 1
#include "vk_common.glsl"

layout(set = 0, binding = 0) uniform sampler2D uInput0;
layout(set = 0, binding = 1) uniform sampler2D uInput1;
layout(set = 0, binding = 2) uniform sampler2D uInput2;
layout(set = 0, binding = 3) uniform sampler2D uInput3;

layout(location = 0) in vec2 vUv;

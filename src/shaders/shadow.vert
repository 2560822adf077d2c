#version 450 core
// Depth-only vertex stage of the shadow casters: model matrices from storage buffer 5.

layout(location = 0) in vec3 aPosition;
layout(location = 6) in uint aInstance;

layout(std430, binding = 5) readonly buffer ModelMatrices { mat4 models[]; };

uniform mat4 uViewProj;

void main() { gl_Position = uViewProj * models[aInstance] * vec4(aPosition, 1.0); }

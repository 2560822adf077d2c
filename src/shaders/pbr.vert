#version 450 core
// The lit and depth programs' vertex stage: the shared 88-byte vertex, the draw's model matrix from
// storage buffer 5 by the per-instance slot.

layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aUv;
layout(location = 3) in vec4 aTangent;
layout(location = 4) in vec4 aJoints;
layout(location = 5) in vec4 aWeights;
layout(location = 6) in uint aInstance;
layout(location = 7) in vec2 aLightmapUv;

layout(std430, binding = 5) readonly buffer ModelMatrices { mat4 models[]; };

uniform mat4 uViewProj;

out vec3 vWorldPos;
out vec3 vNormal;
out vec2 vUv;

void main() {
  mat4 model = models[aInstance];
  vec4 world = model * vec4(aPosition, 1.0);
  vWorldPos = world.xyz;
  vNormal = mat3(model) * aNormal;
  vUv = aUv;
  gl_Position = uViewProj * world;
}

#version 450 core
// The depth-only program of every shadow view and the depth pre-pass: morphed positions, instanced,
// plain or skinned transforms, the ocean's waves, and an optional clip plane for area-lamp faces.

layout(location = 0) in vec3 aPosition;
layout(location = 2) in vec2 aUV;
layout(location = 4) in vec4 aJoints;
layout(location = 5) in vec4 aWeights;
layout(location = 6) in uint aInstance;

#include "ocean.glsl"

layout(std430, binding = 4) readonly buffer MorphBuffer { vec4 morphs[]; };
layout(std430, binding = 5) readonly buffer ModelBuffer { mat4 uModels[]; };

uniform mat4 uModel;
uniform mat4 uLightViewProj;
uniform int uSkinned;
uniform int uInstanced;
uniform mat4 uJoints[128];
uniform vec4 uClipPlane = vec4(0.0, 0.0, 0.0, 1.0);
uniform vec4 uUVTransform = vec4(1.0, 1.0, 0.0, 0.0);
uniform int uMorphCount;
uniform int uVertexCount;
uniform int uBaseVertex;
uniform int uMorphIndex[8];
uniform float uMorphWeight[8];
// x 1 on the ocean's grid; the frame's eye sets the waves' fades, so they match the lit pass's
uniform vec4 uMotion = vec4(0.0);
uniform vec3 uCameraPos;

out vec2 vUV;

out gl_PerVertex {
  vec4 gl_Position;
  float gl_ClipDistance[1];
};

void main() {
  vec3 position = aPosition;
  for (int i = 0; i < uMorphCount; ++i) {
    int idx = (uMorphIndex[i] * uVertexCount + gl_VertexID - uBaseVertex) * 2;
    position += morphs[idx].xyz * uMorphWeight[i];
  }
  mat4 model = uInstanced == 1 ? uModels[aInstance] : uModel;
  if (uSkinned == 1) {
    ivec4 j = ivec4(aJoints);
    model = aWeights.x * uJoints[j.x] + aWeights.y * uJoints[j.y] + aWeights.z * uJoints[j.z] + aWeights.w * uJoints[j.w];
  }
  vec4 world = model * vec4(position, 1.0);
  // the sea casts where the lit pass draws it: a flat grid would shadow every trough
  if (uMotion.x == 1.0 && uOcean[1].y > 0.5) world.xyz += OceanDisplace(world.xz, length(world.xz - uCameraPos.xz));
  gl_ClipDistance[0] = dot(world, uClipPlane);
  gl_Position = uLightViewProj * world;
  vUV = aUV * uUVTransform.xy + uUVTransform.zw;
}

#version 450
// Scene meshes: the object's matrix (per instance for instanced draws and sprite batches), skinning
// by this frame's joints, and the view the push block names (camera, cascade, lamp tile or
// virtual shadow level).
#ifdef QS_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
#include "vk_common.glsl"

layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aUv;
layout(location = 3) in vec4 aTangent;
layout(location = 4) in vec4 aJoints;
layout(location = 5) in vec4 aWeights;
layout(location = 6) in vec2 aLightmapUv;

#define QS_VARYING out
#include "vk_mesh_vertex.glsl"

mat4 ViewMatrix(uint view) {
  if (view == 0u) {
#ifdef QS_MULTIVIEW
    if (gl_ViewIndex == 1) return frame.viewProjR;
#endif
    return frame.viewProj;
  }
  if (view <= 4u) return frame.cascades[view - 1u];
  if (view < 133u) return lampMatrices[view - 5u];
  return lampMatrices[128u + (view - 133u)];
}

void main() {
  const bool batch = (push.view & 0x80000000u) != 0u;
  uint objectIndex = push.object;
  uint materialIndex = push.material;
  if (batch) {
    objectIndex = push.object + uint(gl_InstanceIndex);
    materialIndex = push.material + uint(gl_InstanceIndex);
  } else if (objectIndex == 0xFFFFFFFFu) {
    objectIndex = instanceIds[gl_InstanceIndex];
  }
  mat4 model = objects[objectIndex];
  mat4 prevModel = prevObjects[objectIndex];
  vec4 local = vec4(aPosition, 1.0);
  vec3 normal = aNormal;
  vec4 prevLocal = local;
  if (push.jointBase >= 0) {
    mat4 skin = mat4(0.0);
    mat4 prevSkin = mat4(0.0);
    for (int i = 0; i < 4; ++i) {
      int joint = push.jointBase + int(aJoints[i]);
      skin += joints[joint] * aWeights[i];
      prevSkin += prevJoints[joint] * aWeights[i];
    }
    prevLocal = prevSkin * local;
    local = skin * local;
    normal = mat3(skin) * normal;
  }
  vec4 world = model * local;
  vWorld = world.xyz;
  vNormal = normalize(mat3(model) * normal);
  vUv = aUv;
  vTangent = vec4(normalize(mat3(model) * aTangent.xyz + vec3(1e-6)), aTangent.w);
  vLightmapUv = aLightmapUv;
  vMaterial = materialIndex;
  vClip = frame.curViewProj * world;
  vPrevClip = frame.prevViewProj * (prevModel * prevLocal);
  gl_Position = ViewMatrix(push.view & 0x7FFFFFFFu) * world;
}

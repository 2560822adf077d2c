#version 450 core
// The lit program's vertex stage: morph targets, instanced, skinned or sprite-batch transforms,
// ocean waves, wind sway and impostor cards, and both clip positions for motion vectors.

#define QS_WIND_PARAMS uWind[0]
uniform vec4 uWind[2];  // (direction x, direction z, strength, time), (last frame's time, 0, 0, 0)
#include "wind.glsl"
#include "ocean.glsl"
#ifdef QS_LEAN
#include "probes.glsl"
#endif

layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aUV;
layout(location = 3) in vec4 aTangent;
layout(location = 4) in vec4 aJoints;
layout(location = 5) in vec4 aWeights;
layout(location = 6) in uint aInstance;
layout(location = 7) in vec2 aLightmapUV;

layout(std430, binding = 4) readonly buffer MorphBuffer { vec4 morphs[]; };
layout(std430, binding = 5) readonly buffer ModelBuffer { mat4 uModels[]; };
layout(std430, binding = 9) readonly buffer PrevModelBuffer { mat4 uPrevModels[]; };
layout(std430, binding = 10) readonly buffer PrevJointBuffer { mat4 uPrevJoints[]; };
struct SpriteInstance {
  mat4 model;
  mat4 prev;
  vec4 uv;
  vec4 clamp;
  vec4 color;
  vec4 params;
};
layout(std430, binding = 11) readonly buffer SpriteBuffer { SpriteInstance uSprites[]; };

uniform mat4 uViewProj;
uniform mat4 uCurViewProj;
uniform mat4 uPrevViewProj;
uniform mat4 uModel;
uniform mat4 uPrevModel;
uniform mat4 uNormalMatrix;
uniform int uInstanced;
uniform int uSkinned;
uniform mat4 uJoints[128];
uniform int uSpriteBatch;
uniform int uSpriteBase;
uniform int uMorphCount;
uniform int uVertexCount;
uniform int uBaseVertex;
uniform int uMorphIndex[8];
uniform float uMorphWeight[8];
uniform int uPrevPositions;
uniform vec4 uUVTransform = vec4(1.0, 1.0, 0.0, 0.0);
uniform vec4 uClipPlane = vec4(0.0, 0.0, 0.0, 1.0);
uniform vec4 uMotion;
uniform vec3 uCameraPos;

out vec3 vWorldPos;
out vec3 vNormal;
out vec4 vTangent;
out vec2 vUV;
out vec2 vLightmapUV;
out vec4 vCurClip;
out vec4 vPrevClip;
out vec4 vSpriteClamp;
out vec4 vSpriteColor;
out float vSpriteUnlit;
#ifdef QS_LEAN
out vec3 vProbeLight;
#endif

out gl_PerVertex {
  vec4 gl_Position;
  float gl_ClipDistance[1];
};

mat4 SkinMatrix(bool previous) {
  ivec4 j = ivec4(aJoints);
  if (previous)
    return aWeights.x * uPrevJoints[j.x] + aWeights.y * uPrevJoints[j.y] + aWeights.z * uPrevJoints[j.z] +
           aWeights.w * uPrevJoints[j.w];
  return aWeights.x * uJoints[j.x] + aWeights.y * uJoints[j.y] + aWeights.z * uJoints[j.z] + aWeights.w * uJoints[j.w];
}

void main() {
  vec3 position = aPosition;
  vec3 normal = aNormal;
  for (int i = 0; i < uMorphCount; ++i) {
    int idx = (uMorphIndex[i] * uVertexCount + gl_VertexID - uBaseVertex) * 2;
    position += morphs[idx].xyz * uMorphWeight[i];
    normal += morphs[idx + 1].xyz * uMorphWeight[i];
  }

  mat4 model;
  mat4 previousModel;
  mat3 normalMatrix;
  vec4 uvTransform = uUVTransform;
  vSpriteClamp = vec4(-1e6, -1e6, 1e6, 1e6);
  vSpriteColor = vec4(1.0);
  vSpriteUnlit = 0.0;
  if (uSpriteBatch == 1) {
    SpriteInstance sprite = uSprites[uSpriteBase + gl_InstanceID];
    model = sprite.model;
    previousModel = sprite.prev;
    normalMatrix = transpose(inverse(mat3(model)));
    uvTransform = sprite.uv;
    vSpriteClamp = sprite.clamp;
    vSpriteColor = sprite.color;
    vSpriteUnlit = sprite.params.x;
  } else if (uSkinned == 1) {
    model = SkinMatrix(false);
    previousModel = SkinMatrix(true);
    normalMatrix = transpose(inverse(mat3(model)));
  } else if (uInstanced == 1) {
    model = uModels[aInstance];
    previousModel = uPrevModels[aInstance];
    normalMatrix = transpose(inverse(mat3(model)));
  } else {
    model = uModel;
    previousModel = uPrevModel;
    normalMatrix = mat3(uNormalMatrix);
  }

  vec4 world = model * vec4(position, 1.0);
  vec3 tangent = mat3(model) * aTangent.xyz;
  normal = normalMatrix * normal;
  vUV = aUV * uvTransform.xy + uvTransform.zw;
  vLightmapUV = aLightmapUV;
  vec3 previousShift = vec3(0.0);
  bool impostor = false;
  vec3 origin = model[3].xyz;
  if (uMotion.x == 1.0 && uOcean[1].y > 0.5) {
    vUV = world.xz;
    vec3 wave = OceanDisplace(world.xz, length(world.xz - uCameraPos.xz));
    world.xyz += wave;
    previousShift = wave;
    normal = vec3(0.0, 1.0, 0.0);
  } else if (uMotion.x == 2.0) {
    world.xyz += WindSway(world.xyz, origin, uMotion, uWind[0].w);
    previousShift = WindSway(world.xyz, origin, uMotion, uWind[1].x);
  } else if (uMotion.x == 3.0) {
    impostor = true;
    vec3 up = normalize(model[1].xyz);
    vec3 toEye = uCameraPos - origin;
    toEye -= up * dot(toEye, up);
    toEye = dot(toEye, toEye) <= 1e-6 ? normalize(model[2].xyz) : normalize(toEye);
    vec3 right = normalize(cross(up, toEye));
    float n = max(uMotion.y, 1.0);
    float angle = atan(dot(toEye, normalize(model[0].xyz)), dot(toEye, normalize(model[2].xyz)));
    float view = mod(floor(angle / 6.28318531 * n + 0.5), n);
    vUV.x = (vUV.x + view) / n;
    normal = normalize(toEye + 0.6 * up);
    tangent = normalize(cross(vec3(0.0, 1.0, 0.0), normal)) + vec3(1e-4, 0.0, 0.0);
    world = vec4(origin + right * position.x * length(model[0].xyz) + up * position.y * length(model[1].xyz), 1.0);
  }

  vWorldPos = world.xyz;
  vNormal = normal;
  // a mirroring matrix turns cross(n, t) round, so the handedness turns with it
  float handedness = determinant(mat3(model)) < 0.0 ? -aTangent.w : aTangent.w;
  vTangent = vec4(tangent, impostor ? 1.0 : handedness);
  gl_Position = uViewProj * world;
  gl_ClipDistance[0] = dot(world, uClipPlane);
  vCurClip = uCurViewProj * world;
  vec3 previousPosition = uPrevPositions == 1 ? morphs[gl_VertexID - uBaseVertex].xyz : position;
  vPrevClip = uPrevViewProj * (impostor ? world : previousModel * vec4(previousPosition, 1.0) + vec4(previousShift, 0.0));
#ifdef QS_LEAN
  vProbeLight = (uHasProbes == 1 || uCellProbe.w > 0.5) ? ProbeIrradiance(world.xyz + 0.1 * normal, normal) : vec3(0.0);
#endif
}

#version 450
// Scene meshes for every view: the camera (0), a sun cascade (1-4), a lamp tile (5 + n) or a
// virtual shadow level (133 + l). Shape keys before skinning, the object's or the joints' matrix,
// the ocean's waves, wind sway and impostors, the clip plane of lamp tiles, motion from last
// frame's matrices, and the per-vertex light of the lean and headset tiers. Depth goes from
// OpenGL's -1..1 to 0..1.
#ifdef QS_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
#include "vk_common.glsl"
#include "wind.glsl"
#include "vk_ocean.glsl"

layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aUv;
layout(location = 3) in vec4 aTangent;
layout(location = 4) in vec4 aJoints;
layout(location = 5) in vec4 aWeights;
layout(location = 6) in vec2 aLightmapUv;

#define QS_VARYING out
#include "vk_mesh_vertex.glsl"

invariant gl_Position;
#ifndef QS_NO_CLIP_DISTANCE
out float gl_ClipDistance[1];
#endif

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
  const uint view = push.view & 0x7FFFFFFFu;
  uint objectIndex = push.object;
  uint materialIndex = push.material;
  if (batch) {
    objectIndex = push.object + uint(gl_InstanceIndex);
    materialIndex = push.material + uint(gl_InstanceIndex);
  } else if (objectIndex == 0xFFFFFFFFu) {
    objectIndex = instanceIds[gl_InstanceIndex];
  }
  Material m = materials[materialIndex];

  // shape keys before skinning
  vec3 position = aPosition;
  vec3 normal = aNormal;
  int vertex = gl_VertexIndex - push.baseVertex;
  uint targets = push.morphCount & 0x7FFFFFFFu;
  for (uint i = 0u; i < min(targets, 8u); ++i) {
    uint idx = push.morphBase + (uint(push.morphIndex[i]) * push.vertexCount + uint(vertex)) * 2u;
    position += morphs[idx].xyz * push.morphWeight[i];
    normal += morphs[idx + 1u].xyz * push.morphWeight[i];
  }
  vec4 local = vec4(position, 1.0);
  vec4 prevLocal = (push.morphCount & 0x80000000u) != 0u ? vec4(morphs[push.morphBase + uint(vertex)].xyz, 1.0) : local;

  mat4 model = objects[objectIndex];
  mat4 prevModel = prevObjects[objectIndex];
  if (push.jointBase >= 0) {
    mat4 skin = mat4(0.0);
    mat4 prevSkin = mat4(0.0);
    for (int i = 0; i < 4; ++i) {
      int joint = push.jointBase + int(aJoints[i]);
      skin += joints[joint] * aWeights[i];
      prevSkin += prevJoints[joint] * aWeights[i];
    }
    model = skin;  // the joints are already in world space
    prevModel = prevSkin;
  }
  vec4 world = model * local;
  vec3 n = normalize(transpose(inverse(mat3(model))) * normal);
  vec3 tangent = mat3(model) * aTangent.xyz;
  vec2 uv = aUv * m.uvTransform.xy + m.uvTransform.zw;
  vec3 prevShift = vec3(0.0);
  vec3 eye = frame.cameraPos.xyz;

  if (IsOceanSurface(m.motion)) {
    // the grid's texture coordinates are where its waves are sampled; last frame's position rides
    // the same waves, since their own motion isn't tracked
    uv = world.xz;
    vec3 wave = OceanDisplace(world.xz, OceanDistance(world.xz, eye));
    world.xyz += wave;
    prevShift = wave;
    n = vec3(0.0, 1.0, 0.0);
  } else if (m.motion.x == 2.0) {
    vec3 origin = model[3].xyz;
    vec4 wind = vec4(frame.wind0.xy, frame.wind0.z, frame.wind0.w);
    world.xyz += WindSway(world.xyz, origin, m.motion, frame.wind0.w, wind);
    prevShift = WindSway(world.xyz, origin, m.motion, frame.wind1.x, wind);
  } else if (m.motion.x == 3.0) {
    // a far tree's impostor turns about its up axis towards the eye (or the sun, for shadows)
    vec3 origin = model[3].xyz;
    vec3 up = normalize(model[1].xyz);
    vec3 toward = view == 0u ? eye : origin - frame.sunDir.xyz * 1000.0;
    vec3 across = toward - origin;
    across -= up * dot(across, up);
    vec3 facing = dot(across, across) > 1e-8 ? normalize(across) : normalize(model[2].xyz);
    vec3 right = cross(up, facing);
    world.xyz = origin + right * position.x * length(model[0].xyz) + up * position.y * length(model[1].xyz);
    float views = max(m.motion.y, 1.0);
    float index = ImpostorView(eye - origin, normalize(model[0].xyz), normalize(model[2].xyz), views);
    uv.x = ImpostorU(uv.x, index, views);
    n = normalize(normalize(eye - world.xyz) + up * 0.6);
    tangent = cross(up, n);
    prevModel = model;
    prevLocal = local;
  }

  vWorld = world.xyz;
  vNormal = n;
  vUv = uv;
  // a mirroring matrix turns cross(n, t) round, so the handedness turns with it
  const bool mirrored = determinant(mat3(model)) < 0.0;
  vTangent = vec4(dot(tangent, tangent) > 1e-12 ? normalize(tangent) : vec3(1.0, 0.0, 0.0),
                  mirrored ? -aTangent.w : aTangent.w);
  vMirrored = mirrored ? 1u : 0u;
  vLightmapUv = aLightmapUv;
  vMaterial = materialIndex;
#ifdef QS_GRAPH
  vObject = position;
#endif

  vec4 clip = ViewMatrix(view) * world;
#ifndef QS_NO_CLIP_DISTANCE
  gl_ClipDistance[0] = view >= 5u ? dot(world, lampMatrices[64u + view - 5u][0]) : 1.0;
#endif

  if (view == 0u) {
#ifdef QS_MOBILE
    vClip = vec4(SkyAmbient(n), 0.0);
    vec3 away = normalize(vec3(eye.x - world.x, 0.0, eye.z - world.z) + vec3(1e-6));
    vPrevClip = vec4(SkyAmbient(normalize(vec3(-away.x, 0.05, -away.z))) * frame.params.z, 0.0);
#else
    vClip = frame.curViewProj * world;
    vec4 before = m.motion.x == 3.0 ? world : prevModel * prevLocal;
    vPrevClip = frame.prevViewProj * vec4(before.xyz + prevShift, 1.0);
#endif
  } else {
    vClip = clip;
    vPrevClip = clip;
  }
#ifdef QS_SPACEWARP
  // Both through this frame's view: the head's own move is the runtime's to know.
  mat4 warpView = frame.curViewProj;
#ifdef QS_MULTIVIEW
  if (gl_ViewIndex == 1) warpView = frame.viewProjR;
#endif
  vec4 warpBefore = m.motion.x == 3.0 ? world : prevModel * prevLocal;
  vWarpNow = warpView * world;
  vWarpBefore = warpView * vec4(warpBefore.xyz + prevShift, 1.0);
#endif
#ifdef QS_LEAN
  vProbeLight = view == 0u ? ProbeIrradiance(world.xyz + n * 0.1, n) : vec3(0.0);
#endif
#ifdef QS_VERTEX_LAMPS
  vec3 lamps = vec3(0.0);
  uint count = uint(frame.params2.x + 0.5);
  for (uint i = 0u; i < count && view == 0u; ++i) {
    if (!LampReaches(i)) continue;
    Light light = lights[i];
    vec3 toLight = light.posRange.xyz - world.xyz;
    float d = length(toLight);
    if (d > light.posRange.w) continue;
    vec3 L = toLight / max(d, 1e-6);
    float ratio = d / max(light.posRange.w, 1e-6);
    float att = clamp(1.0 - ratio * ratio * ratio * ratio, 0.0, 1.0) / max(d * d, 1e-4);
    if (light.params.w > 0.5 && light.params.w < 1.5)
      att *= smoothstep(light.params.x, light.params.y, dot(-L, normalize(light.dir.xyz)));
    lamps += light.color.rgb * att * max(dot(n, L), 0.0);
  }
  vLampLight = lamps;
#endif
  clip.z = (clip.z + clip.w) * 0.5;
  gl_Position = clip;
}

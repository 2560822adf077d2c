#version 450
// Camera-facing particle sprites: six vertices an instance, one instance a slot of the emitter's
// ring, taken through the sorted order for alpha-blended emitters. Colour and size over the life
// from the push block or the emitter's curve rows; lit sprites take the sky, the sun and the lamps.
#ifdef QS_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
#define VK_OWN_PUSH 1
#include "vk_common.glsl"

layout(push_constant) uniform SpritePush {
  uint first;
  uint sorted;
  int curveRow;
  int texture;
  vec4 colorStart;
  vec4 colorEnd;
  vec4 size;      // start, end, brightness, stretch (seconds of motion)
  vec4 flipbook;  // columns, rows, frames a second, lit
  vec4 extra;     // soft, near, far
} sprite;

layout(location = 0) out vec4 vColor;
layout(location = 1) out vec2 vUv;
layout(location = 2) out float vViewDepth;

vec3 SpriteLight(vec3 p) {
  vec3 light = frame.sh[0].rgb * 0.282095 * frame.params.x;
  if (frame.sunDir.w > 0.5) light += frame.sunColor.rgb * 0.25 / QS_PI;
  uint count = uint(frame.params2.x + 0.5);
  for (uint i = 0u; i < count; ++i) {
    Light l = lights[i];
    vec3 toLight = l.posRange.xyz - p;
    float d2 = max(dot(toLight, toLight), 1.0);
    float r = sqrt(d2) / max(l.posRange.w, 1e-6);
    if (r >= 1.0) continue;
    float att = (1.0 - r * r * r * r) / d2;
    float facing = dot(-normalize(toLight), normalize(l.dir.xyz));
    if (l.params.w > 1.5) att *= max(facing, 0.0);
    else if (l.params.w > 0.5) att *= smoothstep(l.params.x, l.params.y, facing);
    light += l.color.rgb * att * 0.25 / QS_PI;
  }
  return light;
}

void main() {
  const vec2 corners[6] = vec2[](vec2(-1, -1), vec2(1, -1), vec2(1, 1), vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
  vec2 corner = corners[gl_VertexIndex % 6];
  uint entry = sprite.first + uint(gl_InstanceIndex);
  uint slot = sprite.sorted == 1u ? order[entry].y : entry;
  vec4 posAge = particles[slot * 3u];
  vec4 velLife = particles[slot * 3u + 1u];
  vec4 misc = particles[slot * 3u + 2u];
  vUv = vec2(corner.x * 0.5 + 0.5, 0.5 - corner.y * 0.5);
  vViewDepth = 0.0;
  // dead slots (and the order's fill beyond the sorted runs) fall outside the clip volume
  if (slot >= uint(particles.length()) / 3u || posAge.w >= velLife.w) {
    vColor = vec4(0.0);
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    return;
  }

  float t = clamp(posAge.w / max(velLife.w, 1e-6), 0.0, 1.0);
  vec4 color = mix(sprite.colorStart, sprite.colorEnd, t);
  float size = mix(sprite.size.x, sprite.size.y, t) * misc.z;
  if (sprite.curveRow >= 0) {
    float x = 15.0 * t;
    int i = int(floor(x));
    int j = min(i + 1, 15);
    float f = x - float(i);
    int row = sprite.curveRow * 16;
    color = mix(curves[row + i], curves[row + j], f);
    size = mix(curves[row + 16 + i].x, curves[row + 16 + j].x, f) * misc.z;
  }

  float columns = sprite.flipbook.x, rows = sprite.flipbook.y;
  float frames = max(columns * rows, 1.0);
  if (frames > 1.0) {
    float frameIndex = sprite.flipbook.z > 0.0 ? floor(posAge.w * sprite.flipbook.z) : floor(t * frames);
    frameIndex = mod(frameIndex, frames);
    vUv = (vUv + vec2(mod(frameIndex, columns), floor(frameIndex / columns))) / vec2(columns, rows);
  }

  mat4 viewProj = frame.viewProj;
  vec3 eye = frame.cameraPos.xyz;
#ifdef QS_MULTIVIEW
  if (gl_ViewIndex == 1) {
    viewProj = frame.viewProjR;
    eye = frame.cameraPosR.xyz;
  }
#endif
  vec3 forward = frame.cameraForward.xyz;
  vec3 position = posAge.xyz;
  vec3 world;
  vec3 v = velLife.xyz - forward * dot(velLife.xyz, forward);
  float speed = length(v);
  if (sprite.size.w > 0.0 && speed > 0.001) {
    vec3 dir = v / speed;
    vec3 side = normalize(cross(dir, forward));
    world = position + side * corner.x * size + dir * corner.y * (size + speed * sprite.size.w);
  } else {
    float a = misc.x;
    vec2 r = vec2(corner.x * cos(a) - corner.y * sin(a), corner.x * sin(a) + corner.y * cos(a));
    world = position + (frame.camRight.xyz * r.x + frame.camUp.xyz * r.y) * size;
  }
  vec4 clip = viewProj * vec4(world, 1.0);
  clip.z = (clip.z + clip.w) * 0.5;
  gl_Position = clip;
  vViewDepth = dot(world - eye, forward);
  vec3 light = sprite.flipbook.w > 0.5 ? SpriteLight(world) : vec3(1.0);
  vColor = vec4(color.rgb * sprite.size.z * light, color.a);
}

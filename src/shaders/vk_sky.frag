#version 450
// The sky behind the scene: the environment map towards the pixel times the sky brightness, the
// sun's disc and glow, the clouds in front of them, and the motion of an infinitely far point.
#ifdef QS_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
#include "vk_common.glsl"

layout(location = 0) in vec2 vUv;
#include "vk_scene_out.glsl"
#define CLOUDS_DRAW 1
#include "vk_clouds.glsl"

vec2 ClipToUv(vec4 clip) {
  vec2 ndc = clip.xy / (abs(clip.w) > 1e-6 ? clip.w : 1e-6);
  return vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
}

void main() {
  mat4 inverse = frame.invViewProj;
  vec3 eye = frame.cameraPos.xyz;
#ifdef QS_MULTIVIEW
  if (gl_ViewIndex == 1) {
    inverse = frame.invViewProjR;
    eye = frame.cameraPosR.xyz;
  }
#endif
  // the scene passes draw with a flipped viewport, so the triangle's clip position is vUv * 2 - 1
  vec4 far = inverse * vec4(vUv * 2.0 - 1.0, 1.0, 1.0);
  vec3 dir = normalize(far.xyz / far.w - (frame.cameraPos.w > 0.5 ? (inverse * vec4(vUv * 2.0 - 1.0, -1.0, 1.0)).xyz /
                                                                        (inverse * vec4(vUv * 2.0 - 1.0, -1.0, 1.0)).w
                                                                  : eye));
  vec2 envUv = vec2(0.5 - atan(-dir.z, dir.x) / (2.0 * QS_PI), 0.5 - asin(clamp(dir.y, -1.0, 1.0)) / QS_PI);
  vec3 sky = textureLod(uEnv, envUv, 0.0).rgb * frame.params2.z;
  if (frame.sunDir.w > 0.5) {
    float s = max(dot(dir, -frame.sunDir.xyz), 0.0);
    if (frame.params2.w > 0.5)
      sky += frame.sunColor.rgb * (smoothstep(0.999955, 0.999975, s) * 60.0 + pow(s, 3000.0) * 2.0);
    else
      sky += frame.sunColor.rgb * (pow(s, 1500.0) * 8.0 + pow(s, 12.0) * 0.08);
  }
  if (frame.clouds1.z > 0.5) {
    // the clouds' ambient: the sky straight up (row 0, where atan has no answer), blurred
    float level = max(frame.params.w - 2.0, 0.0);
    vec3 ambient = textureLod(uEnv, vec2(0.5, 0.0), level).rgb * frame.params2.z;
    bool sun = frame.sunDir.w > 0.5;
    vec4 c = CloudsAlong(eye, dir, sun ? -frame.sunDir.xyz : vec3(0.0, 1.0, 0.0), sun ? frame.sunColor.rgb : vec3(0.0),
                         ambient, CloudJitter(gl_FragCoord.xy));
    sky = sky * c.a + c.rgb;
  }
  outColor = vec4(GradeInPass(sky), 1.0);
#ifdef QS_SCENE_TARGETS
  vec2 now = ClipToUv(frame.curViewProj * vec4(dir, 0.0));
  vec2 before = ClipToUv(frame.prevViewProj * vec4(dir, 0.0));
  outNormalMotion = vec4(0.0, 0.0, now - before);
  outSpecular = vec4(0.0, 0.0, 0.0, 1.0);
  outReflection = vec4(0.0);
#endif
}

#version 450
// The sky behind the scene: the environment image in the view direction, times the sky brightness.
#ifdef QS_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
#include "vk_common.glsl"

layout(location = 0) in vec2 vUv;
#include "vk_scene_out.glsl"

void main() {
  mat4 inverse = frame.invViewProj;
#ifdef QS_MULTIVIEW
  if (gl_ViewIndex == 1) inverse = frame.invViewProjR;
#endif
  // the scene passes draw with a flipped viewport: clip y runs up the picture
  vec4 far = inverse * vec4(vUv.x * 2.0 - 1.0, 1.0 - vUv.y * 2.0, 1.0, 1.0);
  vec3 dir = normalize(far.xyz / far.w - frame.cameraPos.xyz);
  vec2 envUv = vec2(0.5 - atan(-dir.z, dir.x) / (2.0 * QS_PI), 0.5 - asin(clamp(dir.y, -1.0, 1.0)) / QS_PI);
  vec3 sky = textureLod(uEnv, envUv, 0.0).rgb * frame.params2.z;
  outColor = vec4(GradeInPass(sky), 1.0);
#ifdef QS_SCENE_TARGETS
  outNormalMotion = vec4(0.5, 0.5, 0.0, 0.0);
  outSpecular = vec4(0.0);
  outReflection = vec4(0.0);
#endif
}

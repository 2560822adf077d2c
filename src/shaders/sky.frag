#version 450 core
// The sky behind the scene, one full-screen triangle: the environment image towards the pixel times
// the sky intensity, the sun's disc and glow, and the clouds in front of them (uClouds, the noise
// tile on unit 22).

layout(binding = 6) uniform sampler2D uEnvironment;
layout(binding = 22) uniform sampler2D uCloudTex;

uniform mat4 uInvViewProj;
uniform vec3 uCameraPos;
uniform float uSkyIntensity;
uniform int uHasSun;
uniform vec3 uSunDir;  // the way the sun's light travels
uniform vec3 uSunColor;
uniform int uPhysical;
uniform vec4 uClouds[3];

#define CLOUD_TEX uCloudTex
#define CLOUDS0 uClouds[0]
#define CLOUDS1 uClouds[1]
#define CLOUDS2 uClouds[2]
#define CLOUDS_DRAW 1
#include "clouds.glsl"

in vec2 vUv;
out vec4 oColor;

const float kSkyPi = 3.1415927;

// The environment image's coordinate of a direction (row 0 the zenith, u = 0.5 along +X).
vec2 SkyDirToUV(vec3 e) {
  vec3 b = vec3(e.x, -e.z, e.y);
  float u = -atan(b.y, b.x) / (2.0 * kSkyPi) + 0.5;
  float v = atan(b.z, length(b.xy)) / kSkyPi + 0.5;
  return vec2(u, 1.0 - v);
}

void main() {
  vec4 far = uInvViewProj * vec4(vUv * 2.0 - 1.0, 1.0, 1.0);
  vec3 dir = normalize(far.xyz / far.w - uCameraPos);
  vec3 sky = textureLod(uEnvironment, SkyDirToUV(dir), 0.0).rgb * uSkyIntensity;
  if (uHasSun == 1) {
    float s = max(dot(dir, -uSunDir), 0.0);
    if (uPhysical == 1)
      sky += uSunColor * (smoothstep(0.999955, 0.999975, s) * 60.0 + pow(s, 3000.0) * 2.0);
    else
      sky += uSunColor * (pow(s, 1500.0) * 8.0 + pow(s, 12.0) * 0.08);
  }
  if (CLOUDS1.z > 0.5) {
    // The clouds' ambient: the sky straight up (row 0; SkyDirToUV would need atan(0, 0)), blurred.
    float level = max(float(textureQueryLevels(uEnvironment) - 1) - 2.0, 0.0);
    vec3 ambient = textureLod(uEnvironment, vec2(0.5, 0.0), level).rgb * uSkyIntensity;
    vec3 toSun = uHasSun == 1 ? -uSunDir : vec3(0.0, 1.0, 0.0);
    vec3 sunLight = uHasSun == 1 ? uSunColor : vec3(0.0);
    vec4 c = CloudsAlong(uCameraPos, dir, toSun, sunLight, ambient, CloudJitter(gl_FragCoord.xy));
    sky = sky * c.a + c.rgb;
  }
  oColor = vec4(sky, 1.0);
}

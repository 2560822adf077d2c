#version 450 core
// The sky behind the scene, one full-screen triangle: the environment image towards the pixel times
// the sky intensity, and the sun's disc and glow. Clouds come with the cloud layer (uClouds).

layout(binding = 6) uniform sampler2D uEnvironment;

uniform mat4 uInvViewProj;
uniform vec3 uCameraPos;
uniform float uSkyIntensity;
uniform int uHasSun;
uniform vec3 uSunDir;  // the way the sun's light travels
uniform vec3 uSunColor;
uniform int uPhysical;
uniform vec4 uClouds[3];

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
  oColor = vec4(sky, 1.0);
}

#version 450
// The physical sky into the environment image: for now the Rayleigh colour brightened towards
// the sun; the scattering integral comes with the environment work. No descriptor sets.

layout(push_constant) uniform Atmosphere {
  vec4 sunDir;    // towards the sun; w its strength
  vec4 rayleigh;  // scattering per metre (rgb), air density
  vec4 mie;       // scattering per metre (rgb), dust density
  float altitude;
} pc;

layout(location = 0) in vec2 vUv;
layout(location = 0) out vec4 outColor;

void main() {
  float phi = (0.5 - vUv.x) * 6.28318530718;
  float theta = (0.5 - vUv.y) * 3.14159265359;
  vec3 dir = vec3(cos(theta) * cos(phi), sin(theta), -cos(theta) * sin(phi));
  float toSun = max(dot(dir, normalize(pc.sunDir.xyz + vec3(0.0, 1e-6, 0.0))), 0.0);
  vec3 sky = pc.rayleigh.rgb * (1.0 + toSun * toSun) * pc.sunDir.w;
  outColor = vec4(max(dir.y, 0.0) * sky, 1.0);
}

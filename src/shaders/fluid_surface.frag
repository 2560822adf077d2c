#version 450 core
// The fluid surface over the scene copy: refraction and absorption through it, the sky's Fresnel
// reflection and a sun glint off it; colour into output 0, the splatted motion into output 1 (its
// blue and alpha), depth written so later passes see the surface.

layout(binding = 0) uniform sampler2D uFluid;   // smoothed depth, thickness
layout(binding = 1) uniform sampler2D uScene;   // the scene behind
layout(binding = 2) uniform sampler2D uEnv;     // the sky, equirectangular
layout(binding = 3) uniform sampler2D uMotion;  // motion x thickness, thickness (summed)

uniform vec4 uProjTerms;  // projection [0][0], [1][1], [2][2], [3][2]
uniform vec4 uRight;      // w: rows top-down
uniform vec4 uUp;         // w: orthographic
uniform vec4 uBack;       // w: glow
uniform vec4 uColor;
uniform vec4 uAmbient;    // rgb ambient light, w sky strength
uniform vec4 uSunDir;     // w: a sun
uniform vec4 uSunColor;

in vec2 vUv;
layout(location = 0) out vec4 oColor;
layout(location = 1) out vec4 oMotion;

const float kPi = 3.14159265;

vec3 ViewPoint(vec2 uv, float d) {
  vec2 ndc = vec2(uv.x * 2.0 - 1.0, uRight.w > 0.5 ? 1.0 - uv.y * 2.0 : uv.y * 2.0 - 1.0);
  vec2 xy = ndc / uProjTerms.xy;
  return vec3(uUp.w > 0.5 ? xy : xy * d, -d);
}

void main() {
  vec2 fluid = texture(uFluid, vUv).rg;
  float d = fluid.r;
  float thickness = fluid.g;
  if (d >= 1e5) discard;
  vec2 texel = 1.0 / vec2(textureSize(uFluid, 0));
  vec3 p = ViewPoint(vUv, d);
  // Of each pair of neighbours take the one nearer in depth, so the difference doesn't cross an edge.
  float dl = texture(uFluid, vUv - vec2(texel.x, 0.0)).r;
  float dr = texture(uFluid, vUv + vec2(texel.x, 0.0)).r;
  float dd = texture(uFluid, vUv - vec2(0.0, texel.y)).r;
  float du = texture(uFluid, vUv + vec2(0.0, texel.y)).r;
  vec3 dx = abs(dr - d) < abs(dl - d) ? ViewPoint(vUv + vec2(texel.x, 0.0), dr) - p
                                      : p - ViewPoint(vUv - vec2(texel.x, 0.0), dl);
  vec3 dy = abs(du - d) < abs(dd - d) ? ViewPoint(vUv + vec2(0.0, texel.y), du) - p
                                      : p - ViewPoint(vUv - vec2(0.0, texel.y), dd);
  vec3 n = normalize(cross(dx, dy));
  vec3 eye = uUp.w > 0.5 ? vec3(0.0, 0.0, 1.0) : normalize(-p);
  if (dot(n, eye) < 0.0) n = -n;
  mat3 toWorld = mat3(uRight.xyz, uUp.xyz, uBack.xyz);
  vec3 N = normalize(toWorld * n);
  vec3 V = normalize(toWorld * eye);
  float F = 0.02 + 0.98 * pow(1.0 - max(dot(N, V), 0.0), 5.0);

  vec2 bend = vec2(n.x, uRight.w > 0.5 ? -n.y : n.y) * min(thickness, 1.0) * 0.06;
  vec3 behind = texture(uScene, clamp(vUv + bend, 0.0, 1.0)).rgb;
  vec3 absorbed = behind * exp(-(1.0 - uColor.rgb) * thickness * 4.0);
  vec3 light = uAmbient.rgb;
  if (uSunDir.w > 0.5) light += uSunColor.rgb * max(dot(N, -uSunDir.xyz), 0.0) / kPi;
  vec3 own = uColor.rgb * (uBack.w > 0.0 ? light * 0.05 + uBack.w * 0.5 : light);
  float cloud = 1.0 - exp(-thickness * 30.0 * uColor.a * uColor.a * uColor.a);
  vec3 through = mix(absorbed, own, cloud);

  vec3 e = reflect(-V, N);
  vec3 b = vec3(e.x, -e.z, e.y);
  vec2 envUv = vec2(-atan(b.y, b.x) / (2.0 * kPi) + 0.5, 1.0 - (atan(b.z, length(b.xy)) / kPi + 0.5));
  vec3 reflected = texture(uEnv, envUv).rgb * uAmbient.w;
  vec3 glint = vec3(0.0);
  if (uSunDir.w > 0.5) {
    vec3 H = normalize(V - uSunDir.xyz);
    glint = uSunColor.rgb * pow(max(dot(N, H), 0.0), 600.0) * 4.0 * F;
  }
  oColor = vec4(mix(through, reflected, F) + glint, smoothstep(0.0, 0.02, thickness));

  vec4 motion = texture(uMotion, vUv);
  oMotion = vec4(0.0, 0.0, motion.b > 1e-5 ? motion.rg / motion.b : vec2(0.0));
  float ndcZ = uUp.w > 0.5 ? uProjTerms.z * p.z + uProjTerms.w : (uProjTerms.z * p.z + uProjTerms.w) / -p.z;
  gl_FragDepth = clamp(ndcZ * 0.5 + 0.5, 0.0, 1.0);
}

#version 450 core
// The ray-traced reflections' denoiser, one pixel a thread: mode 0 the temporal pass, 1 to 3 the
// spatial ones. For now every pass copies its input and writes the guide and moments of the pixel.

layout(local_size_x = 8, local_size_y = 8) in;

layout(binding = 0) uniform sampler2D uInput;
layout(binding = 1) uniform sampler2D uHistory;
layout(binding = 2) uniform sampler2D uMoments;
layout(binding = 3) uniform sampler2D uDepth;
layout(binding = 4) uniform sampler2D uNormalMotion;
layout(binding = 5) uniform sampler2D uSpecular;
layout(binding = 6, rgba16f) uniform writeonly image2D uOutput;
layout(binding = 7, rg16f) uniform writeonly image2D uMomentsOut;
layout(binding = 8, rgba16f) uniform writeonly image2D uGuideOut;
layout(binding = 9) uniform sampler2D uGuide;

#ifdef VULKAN
layout(push_constant) uniform Push {
  vec4 proj;
  ivec2 size;
  int mode;
  int reset;
} pc;
#define P_PROJ pc.proj
#define P_SIZE pc.size
#define P_MODE pc.mode
#else
uniform vec4 proj;
uniform ivec2 size;
uniform int mode;
uniform int reset;
#define P_PROJ proj
#define P_SIZE size
#define P_MODE mode
#endif

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, P_SIZE))) return;
  vec4 centre = texelFetch(uInput, p, 0);
  imageStore(uOutput, p, centre);
  if (P_MODE == 0) {
    float d = texelFetch(uDepth, p, 0).r;
    float viewDepth = d >= 1.0 ? 60000.0 : P_PROJ.w / (2.0 * d - 1.0 + P_PROJ.z);
    vec4 nm = texelFetch(uNormalMotion, p, 0);
    imageStore(uGuideOut, p, vec4(nm.xy, viewDepth, texelFetch(uSpecular, p, 0).a));
    imageStore(uMomentsOut, p, vec4(1.0, viewDepth, 0.0, 0.0));
  }
}

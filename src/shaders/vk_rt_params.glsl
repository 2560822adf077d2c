// The ray-tracing passes' parameters in the Vulkan build (304 bytes, std140): one block for every
// pass, each writing its own slot. The OpenGL build sets the same names as loose uniforms.

layout(std140, set = 0, binding = 12) uniform RtParams {
  mat4 uInvViewProj;
  mat4 uRayRotation;
  vec3 uCamPos;
  uint uFrame;
  vec3 uToSun;
  float uSunCosAngle;
  vec3 uSunColor;
  float uIBL;
  vec3 uDdgiOrigin;
  float uSkyIntensity;
  vec3 uDdgiSpacing;
  float uHistoryCap;
  ivec3 uDdgiCounts;
  int uDdgiColumns;
  vec2 uDdgiIrrSize;
  vec2 uDdgiDistSize;
  vec2 uSize;
  int uRtInstanceCount;
  int uLightCount;
  int uReset;
  int uMaxBounces;
  int uRaysPerProbe;
  int uFirstProbe;
  int uProbeCount;
  float uHysteresis;
  float uMaxDistance;
  int uDdgi;
  int uProbesPerFrame;
  int uRelocate;
  float uReflMaxRough;
  int uReflLamps;
};

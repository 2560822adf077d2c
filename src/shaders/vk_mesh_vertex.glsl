// The values vk_mesh.vert (and vk_vg.mesh) hand to the scene fragment shaders; every fragment
// shader drawn after them declares all of them so the two stages always match.
// QS_VARYING is "out" in the vertex stage and "in" in the fragment stage.
layout(location = 0) QS_VARYING vec3 vWorld;
layout(location = 1) QS_VARYING vec3 vNormal;
layout(location = 2) QS_VARYING vec2 vUv;
layout(location = 3) QS_VARYING vec4 vTangent;
layout(location = 4) QS_VARYING vec4 vClip;      // this frame's unjittered clip position (headset: sky light)
layout(location = 5) QS_VARYING vec4 vPrevClip;  // last frame's (headset: the fog's colour)
layout(location = 6) QS_VARYING vec2 vLightmapUv;
layout(location = 7) flat QS_VARYING uint vMaterial;
layout(location = 13) flat QS_VARYING uint vMirrored;  // 1: the object's matrix turns the winding round
#ifdef QS_LEAN
layout(location = 8) QS_VARYING vec3 vProbeLight;  // the probes' light, per vertex on lean shading
#endif
#ifdef QS_VERTEX_LAMPS
layout(location = 9) QS_VARYING vec3 vLampLight;   // the pushed lamps' diffuse light
#endif
#ifdef QS_SPACEWARP
layout(location = 10) QS_VARYING vec4 vWarpNow;     // this frame's position through this frame's view
layout(location = 11) QS_VARYING vec4 vWarpBefore;  // last frame's position through the same view
#endif
#ifdef QS_GRAPH
layout(location = 12) QS_VARYING vec3 vObject;     // the object-space position for the material graph
#endif

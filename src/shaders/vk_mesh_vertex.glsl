// The values vk_mesh.vert (and vk_vg.mesh) hand to the scene fragment shaders; every fragment
// shader drawn after them declares all of them so the two stages always match.
// QS_VARYING is "out" in the vertex stage and "in" in the fragment stage.
layout(location = 0) QS_VARYING vec3 vWorld;
layout(location = 1) QS_VARYING vec3 vNormal;
layout(location = 2) QS_VARYING vec2 vUv;
layout(location = 3) QS_VARYING vec4 vTangent;
layout(location = 4) QS_VARYING vec2 vLightmapUv;
layout(location = 5) flat QS_VARYING uint vMaterial;
layout(location = 6) QS_VARYING vec4 vClip;      // this frame's unjittered clip position
layout(location = 7) QS_VARYING vec4 vPrevClip;  // last frame's

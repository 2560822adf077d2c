// Clustered decals for the lit shaders: the decals that touch a pixel's cluster, drawn from the
// decal atlas (unit 20). For now no decal changes the surface.

vec4 ApplyDecals(vec3 worldPos, vec3 normal, vec4 base) { return base; }

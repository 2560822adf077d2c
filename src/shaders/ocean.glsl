// Ocean waves for the lit shaders: OceanDisplace (a point's wave displacement at a camera distance)
// and OceanSurface (the waves' normal and foam at a UV and distance). For now the sea is flat.

uniform vec4 uOcean[2];

vec3 OceanDisplace(vec3 p, float distance) { return vec3(0.0); }

vec4 OceanSurface(vec2 uv, float distance) { return vec4(0.0, 1.0, 0.0, 0.0); }

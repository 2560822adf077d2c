// Blended terrain for the lit shaders of both renderers: four layers weighted by a splat map's RGBA.
// Every input is a parameter (the material's splat records, the world position and normal); the
// includer defines QS_SPLAT_TEXTURE(index, uv) to sample image `index` of its own texture table
// (Vulkan's bindless array, OpenGL's bound units).
#ifndef QS_SPLAT_GLSL
#define QS_SPLAT_GLSL

struct SplatResult {
  vec3 color;   // multiplies the base colour
  vec3 normal;  // the blended normal (the surface's own without normal maps)
};

// A layer's coordinates: world x, z over the scale; a negative scale maps from the side the
// surface faces (u along the wall as seen from outside, v down from the top of the side height).
vec2 SplatLayerUv(vec3 world, vec3 n, float scale, float sideHeight) {
  if (scale >= 0.0) return world.xz / max(scale, 1e-3);
  bool side = abs(n.x) > abs(n.z);
  float facing = side ? (n.x >= 0.0 ? 1.0 : -1.0) : (n.z >= 0.0 ? 1.0 : -1.0);
  float across = side ? -world.z * facing : world.x * facing;
  return vec2(across / -scale, 1.0 - world.y / max(sideHeight, 1e-4));
}

// colorIds, normalIds: the layers' images (-1 none); scales: each layer's repeat; rect: the splat
// map's corner (xy) and 1 / size (zw); params: x the splat map's image, y a side layer's repeat
// height, z the height blend's sharpness. N, T, B: the surface's frame.
SplatResult ApplySplat(ivec4 colorIds, ivec4 normalIds, vec4 scales, vec4 rect, vec4 params, vec3 world, vec3 N,
                       vec3 T, vec3 B, bool lean) {
  SplatResult r;
  r.color = vec3(1.0);
  r.normal = N;
  int map = int(params.x);
  if (map < 0) return r;
  vec4 w = max(QS_SPLAT_TEXTURE(map, (world.xz - rect.xy) * rect.zw), vec4(0.0));
  float sharp = params.z;
  vec3 colors[4];
  vec4 heights = vec4(0.0);
  for (int i = 0; i < 4; ++i) {
    colors[i] = vec3(1.0);
    if (w[i] < 0.002 || colorIds[i] < 0) continue;
    colors[i] = QS_SPLAT_TEXTURE(colorIds[i], SplatLayerUv(world, N, scales[i], params.y)).rgb;
    heights[i] = w[i] + dot(colors[i], vec3(0.3, 0.59, 0.11)) * sharp * 2.0;
  }
  vec4 blend = w;
  bool byHeight = !lean && sharp > 0.0;
  if (byHeight) {
    float top = max(max(heights.x, heights.y), max(heights.z, heights.w));
    blend = max(heights - (top - sharp / 2.0), vec4(0.0));
    for (int i = 0; i < 4; ++i)
      if (w[i] < 0.002) blend[i] = 0.0;
  }
  float total = blend.x + blend.y + blend.z + blend.w;
  if (total <= 1e-5) return r;
  blend /= total;
  vec3 color = vec3(0.0);
  vec3 tn = vec3(0.0);
  for (int i = 0; i < 4; ++i) {
    if (blend[i] <= 0.0) continue;
    color += colors[i] * blend[i];
    if (byHeight && normalIds[i] >= 0) {
      vec3 m = QS_SPLAT_TEXTURE(normalIds[i], SplatLayerUv(world, N, scales[i], params.y)).xyz * 2.0 - 1.0;
      tn += m * blend[i];
    } else {
      tn += vec3(0.0, 0.0, 1.0) * blend[i];
    }
  }
  r.color = color;
  if (byHeight) {
    vec3 n = T * tn.x + B * tn.y + N * tn.z;
    if (dot(n, n) > 1e-8) r.normal = normalize(n);
  }
  return r;
}

#endif

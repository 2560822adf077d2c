// Wind sway of foliage vertices, shared by both renderers' vertex stages. The wind comes in as a
// parameter, (direction x, direction z, strength, time), so each renderer passes its own record;
// an includer that defines QS_WIND_PARAMS (e.g. "uWind[0]") also gets the four-argument form.
// motion: y how far the top of a 10 m tree leans at strength 1, z stiffness (1 a broadleaf),
// w the leaves' flutter.
#ifndef QS_WIND_GLSL
#define QS_WIND_GLSL

vec3 WindSway(vec3 world, vec3 origin, vec4 motion, float t, vec4 wind) {
  float s = wind.z;
  if (s <= 0.0) return vec3(0.0);
  float h = max(world.y - origin.y, 0.0);
  float phase = dot(origin.xz, vec2(0.37, 0.61));
  float k = max(motion.z, 0.2);
  float sway = 0.65 + 0.35 * sin(0.9 * t / k + phase) + 0.2 * sin(2.1 * t / k + 1.7 * phase) * sin(0.37 * t + phase);
  float lean = s * motion.y * sway * h * h / (100.0 * k);
  vec3 offset = vec3(wind.x * lean, -0.5 * lean * lean / max(h, 0.5), wind.y * lean);
  if (motion.w > 0.0) {
    float a = s * motion.w * 0.035 * min(0.3 * h, 1.0);
    offset += a * vec3(sin(6.3 * t + dot(world, vec3(3.1, 1.7, 2.3))), sin(7.7 * t + dot(world, vec3(1.3, 2.9, 0.7))),
                       sin(5.9 * t + dot(world, vec3(2.2, 0.9, 3.3))));
  }
  return offset;
}

// A far tree's impostor: which of the atlas's views faces the eye (toEye from the tree, its x and z
// axes in world space, the material's view count), and the texture u of that view.
float ImpostorView(vec3 toEye, vec3 xAxis, vec3 zAxis, float views) {
  float n = max(views, 1.0);
  float angle = atan(dot(toEye, xAxis), dot(toEye, zAxis));
  return mod(floor(angle / (2.0 * 3.14159265358979) * n + 0.5), n);
}

float ImpostorU(float u, float view, float views) { return (u + view) / max(views, 1.0); }

#ifdef QS_WIND_PARAMS
vec3 WindSway(vec3 world, vec3 origin, vec4 motion, float t) { return WindSway(world, origin, motion, t, QS_WIND_PARAMS); }
#endif

#endif

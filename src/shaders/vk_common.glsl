// Shared helpers of the Vulkan renderer's shaders: colour-space conversions and luminance.
// Included once per shader; it declares no resources, so any stage may include it.

const float QS_PI = 3.14159265358979;

float qsLuminance(vec3 linearRgb) {
  return dot(linearRgb, vec3(0.2126, 0.7152, 0.0722));
}

vec3 qsSrgbToLinear(vec3 srgb) {
  vec3 low = srgb / 12.92;
  vec3 high = pow((srgb + 0.055) / 1.055, vec3(2.4));
  return mix(high, low, lessThanEqual(srgb, vec3(0.04045)));
}

vec3 qsLinearToSrgb(vec3 linearRgb) {
  vec3 low = linearRgb * 12.92;
  vec3 high = 1.055 * pow(linearRgb, vec3(1.0 / 2.4)) - 0.055;
  return mix(high, low, lessThanEqual(linearRgb, vec3(0.0031308)));
}

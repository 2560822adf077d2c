// The material extras of the lit shader's QS_EXTRAS variants (subsurface, clear coat, sheen...).
// For now the extras leave the surface as it is.

vec4 ApplyMaterialExtras(vec4 base) { return base; }

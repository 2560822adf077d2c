#version 450 core
// The probes' irradiance tiles blended from this frame's rays.

#define DDGI_DISTANCE 0
#include "ddgi_update.glsl"

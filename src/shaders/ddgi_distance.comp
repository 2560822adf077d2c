#version 450 core
// The probes' distance tiles blended from this frame's rays.

#define DDGI_DISTANCE 1
#include "ddgi_update.glsl"

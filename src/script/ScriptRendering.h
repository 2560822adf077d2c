// The script API over what is drawn: graphics settings, captures and statistics, the level's
// environment, entity materials and lights, sprites and particles. Bind registers it through
// BindRenderingScripts; each part lives in its own file. Nothing outside src/script includes this.
#pragma once

#include "script/ScriptSystemImpl.h"

namespace qs {

class Renderer;

// All four parts below, in this order.
void BindRenderingScripts(ScriptSystem::Impl& host);

// graphics, graphics_quality, graphics_hdr_modes, graphics_upscalers, screenshot, the captures,
// render_stats, physics_stats, world_streaming and debug_navmesh (ScriptGraphics.cpp).
void BindGraphicsScripts(ScriptSystem::Impl& host);
// set_sky, set_clouds, set_wind, set_ocean, set_fog, set_exposure, set_dof, set_grading and the
// light, cloud and water queries (ScriptEnvironment.cpp).
void BindEnvironmentScripts(ScriptSystem::Impl& host);
// set_material, material, reset_material and the four light members of Entity (ScriptMaterials.cpp).
void BindMaterialMembers(ScriptSystem::Impl& host);
// The sprite members, emitting, emit and particle_count of Entity (ScriptSprites.cpp).
void BindSpriteMembers(ScriptSystem::Impl& host);

// The renderer object whose head is the context's graphics settings; null without one.
Renderer* ContextRenderer(const GameContext& context);

}  // namespace qs

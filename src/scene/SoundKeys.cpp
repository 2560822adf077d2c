// Sound sources and reverb zones from a node's keys. A reverb zone's mesh only marks its volume,
// so the zone hides it and takes away a static body that would make it solid.
#include <algorithm>

#include <glm/common.hpp>
#include <nlohmann/json.hpp>

#include "audio/AudioComponents.h"
#include "physics/PhysicsComponents.h"
#include "scene/EffectKeyImport.h"
#include "scene/Extras.h"
#include "scene/GltfImporter.h"
#include "scene/Scene.h"

namespace qs {

namespace {

void ImportSoundSource(Scene& scene, Entity entity, const nlohmann::json& x, const GltfImporter& importer) {
  SoundSource source;
  source.file = importer.ResolvePath(ExtraString(x, "qs_sound", ""));
  source.cue = ExtraString(x, "qs_sound_cue", "");
  source.volume = ExtraFloat(x, "qs_sound_volume", source.volume);
  source.radius = ExtraFloat(x, "qs_sound_radius", source.radius);
  source.loop = ExtraBool(x, "qs_sound_loop", false);
  source.autoplay = ExtraBool(x, "qs_sound_autoplay", false);
  source.spatial = ExtraBool(x, "qs_sound_spatial", true);
  // A looping sound that isn't placed in the world is a bed of ambience.
  source.bus = ExtraString(x, "qs_sound_bus", source.loop && !source.spatial ? "ambience" : "effects");
  source.occlude = ExtraBool(x, "qs_sound_occlude", true);
  source.doppler = std::max(0.0f, ExtraFloat(x, "qs_sound_doppler", 1.0f));
  scene.registry.EmplaceOrReplace<SoundSource>(entity, std::move(source));
}

void ImportReverbZone(Scene& scene, Entity entity, const nlohmann::json& reverb) {
  ReverbZone zone;
  zone.preset = ExtraString(reverb, "preset", zone.preset);
  zone.blend = std::max(0.0f, ExtraFloat(reverb, "blend", 2.0f));
  // The turn flips one axis, so the corners are sorted again afterwards.
  const glm::vec3 a = BlenderPoint(ExtraVec3(reverb, "min", glm::vec3(-1.0f)));
  const glm::vec3 b = BlenderPoint(ExtraVec3(reverb, "max", glm::vec3(1.0f)));
  zone.min = glm::min(a, b);
  zone.max = glm::max(a, b);
  scene.registry.EmplaceOrReplace<ReverbZone>(entity, std::move(zone));

  if (MeshRenderer* renderer = scene.registry.TryGet<MeshRenderer>(entity)) {
    renderer->cast_shadows = false;
    renderer->visible = false;
  }
  const PhysicsBody* body = scene.registry.TryGet<PhysicsBody>(entity);
  if (body && body->kind == static_cast<uint32_t>(BodyKind::Static)) scene.registry.Remove<PhysicsBody>(entity);
}

}  // namespace

void ImportSoundKeys(Scene& scene, const NodeContext& ctx, const GltfImporter& importer) {
  const nlohmann::json& x = *ctx.extras;
  if (!ExtraString(x, "qs_sound", "").empty() || HasExtra(x, "qs_sound_cue"))
    ImportSoundSource(scene, ctx.entity, x, importer);
  if (x.is_object()) {
    const auto reverb = x.find("qs_reverb");
    if (reverb != x.end() && reverb->is_object()) ImportReverbZone(scene, ctx.entity, *reverb);
  }
}

}  // namespace qs

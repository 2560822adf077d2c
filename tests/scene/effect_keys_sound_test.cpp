// Sound sources and reverb zones from node keys.
#include <glm/vec3.hpp>

#include "audio/AudioComponents.h"
#include "physics/PhysicsComponents.h"
#include "scene/effect_keys_fixture.h"

namespace qs::test {
namespace {

using SoundKeysTest = EffectKeysTest;

// Runs ImportSoundKeys on single nodes and checks the SoundSource and ReverbZone it adds, along
// with what it does to a mesh renderer and physics body already there. The two components come
// from separate keys in the same call, so a node can end up with either, both or neither. Most
// tests walk a table of key texts, where rows that must make nothing carry filler values that are
// not compared.
struct SoundCase {
  const char* what;
  const char* extras;
  bool made;
  const char* file;  // relative to the test folder; "" for none
  const char* cue;
  const char* bus;
  float doppler;
};

TEST_F(SoundKeysTest, SoundSourcesFromTheirKeys) {
  // An empty file name makes no source, but the mere presence of qs_sound_cue does, even when its
  // value is a number or null and the cue stays empty. The bus is "ambience" only for a looping
  // sound that is not spatial. A given bus wins over that and keeps its spelling. A Doppler factor
  // below 0 is raised to 0.
  const SoundCase cases[] = {
      {"no sound keys", R"({"qs_sound_volume": 0.5})", false, "", "", "", 0.0f},
      {"an empty file name", R"({"qs_sound": ""})", false, "", "", "", 0.0f},
      {"a file", R"({"qs_sound": "sfx/drip.wav"})", true, "sfx/drip.wav", "", "effects", 1.0f},
      {"a cue alone", R"({"qs_sound_cue": "rain"})", true, "", "rain", "effects", 1.0f},
      {"a cue of a number", R"({"qs_sound_cue": 7})", true, "", "", "effects", 1.0f},
      {"a null cue", R"({"qs_sound_cue": null})", true, "", "", "effects", 1.0f},
      {"looping, not spatial", R"({"qs_sound": "a.ogg", "qs_sound_loop": true, "qs_sound_spatial": false})", true,
       "a.ogg", "", "ambience", 1.0f},
      {"looping, spatial", R"({"qs_sound": "a.ogg", "qs_sound_loop": true})", true, "a.ogg", "", "effects", 1.0f},
      {"a bus given", R"({"qs_sound": "a.ogg", "qs_sound_loop": 1, "qs_sound_spatial": 0, "qs_sound_bus": "Voice"})",
       true, "a.ogg", "", "Voice", 1.0f},
      {"negative Doppler", R"({"qs_sound": "a.ogg", "qs_sound_doppler": -2})", true, "a.ogg", "", "effects", 0.0f},
      {"Doppler", R"({"qs_sound": "a.ogg", "qs_sound_doppler": 2.5})", true, "a.ogg", "", "effects", 2.5f},
  };
  for (const SoundCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto node = MakeNode(c.extras);
    ImportSoundKeys(scene, node->ctx, Importer());
    const SoundSource* source = Get<SoundSource>(node->ctx.entity);
    ASSERT_EQ(source != nullptr, c.made);
    if (!source) continue;
    // The empty name is handled apart because joining it to the folder would give the folder's
    // path, not an empty string.
    EXPECT_EQ(source->file, *c.file ? (dir / c.file).string() : "");
    EXPECT_EQ(source->cue, c.cue);
    EXPECT_EQ(source->bus, c.bus);
    EXPECT_FLOAT_EQ(source->doppler, c.doppler);
    EXPECT_FLOAT_EQ(source->pitch, 1.0f);
  }
  // The log is not cleared between the cases, so this one check covers them all.
  EXPECT_TRUE(log.Lines().empty()) << "no sound key is ever reported";
}

TEST_F(SoundKeysTest, EverySourceKeyIsReadAndAnAbsolutePathStaysAsItIs) {
  auto node = MakeNode(R"({"qs_sound": "/sounds/hum.wav", "qs_sound_cue": "hum", "qs_sound_volume": 0.25,
      "qs_sound_radius": 4, "qs_sound_loop": true, "qs_sound_autoplay": true, "qs_sound_spatial": true,
      "qs_sound_occlude": false})");
  ImportSoundKeys(scene, node->ctx, Importer());
  const SoundSource& s = *Get<SoundSource>(node->ctx.entity);
  EXPECT_EQ(s.file, "/sounds/hum.wav");
  EXPECT_EQ(s.cue, "hum");
  EXPECT_FLOAT_EQ(s.volume, 0.25f);
  EXPECT_FLOAT_EQ(s.radius, 4.0f);
  EXPECT_TRUE(s.loop);
  EXPECT_TRUE(s.autoplay);
  EXPECT_TRUE(s.spatial);
  EXPECT_FALSE(s.occlude);
  // The sound loops but is also spatial, so it stays on the default bus.
  EXPECT_EQ(s.bus, "effects");
  EXPECT_EQ(s.voice, -1);
}

struct ReverbCase {
  const char* what;
  const char* extras;
  bool made;
  const char* preset;
  float blend;
  // The corners as they are after turning from Blender's axes and sorting, so each min is at most
  // its max.
  glm::vec3 min, max;
};

TEST_F(SoundKeysTest, ReverbZonesFromTheirObject) {
  // Corners are turned from (x, y, z) to (x, z, -y) and then sorted on each axis. The box [-1, -2,
  // 0] to [1, 2, 3] turns into (-1, 0, 2) and (1, 3, -2), so even corners given in the right order
  // need the sorting, as the sign change swaps z. A preset that is no text falls back to "room",
  // and a negative blend becomes 0.
  const ReverbCase cases[] = {
      {"a string", R"({"qs_reverb": "hall"})", false, "", 0, {}, {}},
      {"an array", R"({"qs_reverb": [1, 2]})", false, "", 0, {}, {}},
      {"an empty object", R"({"qs_reverb": {}})", true, "room", 2.0f, {-1, -1, -1}, {1, 1, 1}},
      {"corners given the wrong way round", R"({"qs_reverb": {"min": [2, 3, 4], "max": [0, 0, 0]}})", true, "room",
       2.0f, {0, 0, -3}, {2, 4, 0}},
      {"a Blender box", R"({"qs_reverb": {"preset": "cave", "blend": 5, "min": [-1, -2, 0], "max": [1, 2, 3]}})",
       true, "cave", 5.0f, {-1, 0, -2}, {1, 3, 2}},
      {"a negative blend", R"({"qs_reverb": {"blend": -1, "preset": 3}})", true, "room", 0.0f, {-1, -1, -1},
       {1, 1, 1}},
  };
  for (const ReverbCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto node = MakeNode(c.extras);
    ImportSoundKeys(scene, node->ctx, Importer());
    const ReverbZone* zone = Get<ReverbZone>(node->ctx.entity);
    ASSERT_EQ(zone != nullptr, c.made);
    EXPECT_EQ(Get<SoundSource>(node->ctx.entity), nullptr);
    if (!zone) continue;
    EXPECT_EQ(zone->preset, c.preset);
    EXPECT_FLOAT_EQ(zone->blend, c.blend);
    EXPECT_EQ(zone->min, c.min);
    EXPECT_EQ(zone->max, c.max);
  }
}

TEST_F(SoundKeysTest, AReverbZoneHidesItsMeshAndLosesOnlyAStaticBody) {
  // Only the body of kind 0 is removed. The other three kinds must stay on the node.
  for (const uint32_t kind : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(kind);
    auto node = MakeNode(R"({"qs_reverb": {"preset": "hall"}})");
    // The renderer and the body have to be on the entity before the import, because it changes
    // what it finds there.
    scene.registry.Emplace<MeshRenderer>(node->ctx.entity);
    PhysicsBody body;
    body.kind = kind;
    scene.registry.Emplace<PhysicsBody>(node->ctx.entity, body);
    ImportSoundKeys(scene, node->ctx, Importer());
    const MeshRenderer& renderer = *Get<MeshRenderer>(node->ctx.entity);
    EXPECT_FALSE(renderer.visible);
    EXPECT_FALSE(renderer.cast_shadows);
    EXPECT_EQ(Get<PhysicsBody>(node->ctx.entity) != nullptr, kind != 0u);
  }
}

TEST_F(SoundKeysTest, ANodeMayBeBothASourceAndAZone) {
  // The empty qs_reverb object is enough for a zone, which then has its default preset and box.
  auto node = MakeNode(R"({"qs_sound": "wind.ogg", "qs_reverb": {}})");
  ImportSoundKeys(scene, node->ctx, Importer());
  EXPECT_NE(Get<SoundSource>(node->ctx.entity), nullptr);
  EXPECT_NE(Get<ReverbZone>(node->ctx.entity), nullptr);
}

}  // namespace
}  // namespace qs::test

// The node key families of the level importer that make sounds, reverb zones, particle emitters and
// liquids, cloth, hair, joints, ropes and sprites. Each reads one node's `qs_` keys (with the typed
// reads of scene/Extras.h) into its component; the node walk (NodeImport.cpp) calls them at their
// places in its order of work:
//
//   sprite                   with the drawing of the node     ImportSpriteKeys
//   cloth, hair              after the breakables             ImportClothAndHairKeys
//   joint, rope              after cloth and hair             ImportJointAndRopeKeys
//   sound, reverb zone       after the gameplay keys          ImportSoundKeys
//   particles, liquid        after the sound keys             ImportParticleKeys
//
// Main thread only: they write the scene.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <nlohmann/json_fwd.hpp>

#include "scene/Registry.h"

namespace qs {

class Scene;
class GltfImporter;
struct NodeContext;
struct RopeDesc;
struct Texture;

// Each full group of n numbers of the key's array (elements nk to nk+n-1), flattened in order;
// leftover elements are ignored and a group holding anything but numbers is skipped. Empty when the
// key is not an array.
std::vector<float> ExtraNumberGroups(const nlohmann::json& extras, const char* key, size_t n);

// ---- sound (SoundKeys.cpp) ----
// A qs::SoundSource when `qs_sound` names a file or `qs_sound_cue` is present; a qs::ReverbZone
// when `qs_reverb` is an object, which also hides the node's mesh and drops a static body.
void ImportSoundKeys(Scene& scene, const NodeContext& ctx, const GltfImporter& importer);

// ---- particles (ParticleKeys.cpp) ----
// A qs::ParticleEmitter when `qs_particles` is true, with its liquid and the liquid's start block
// when `qs_p_fluid` is. A particle image that can't be read leaves the emitter without one.
void ImportParticleKeys(Scene& scene, const NodeContext& ctx, const GltfImporter& importer);
// Points of a liquid's start block along each axis of its (Y-up) box at that spacing, at least 1 each.
glm::ivec3 FluidLattice(const glm::vec3& box, float spacing);
// The most particles a liquid's start block may hold; the burst never exceeds the emitter's maximum.
inline constexpr int32_t kMaxFluidParticles = 100000;

// ---- cloth and hair (ClothHairImport.cpp) ----
// Cloth when `qs_cloth` is true, hair when `qs_hair` is true, each only on a node with a mesh.
void ImportClothAndHairKeys(Scene& scene, const NodeContext& ctx);
// Adds the entity's qs::Cloth from the cloth keys; never fails.
void ImportCloth(Scene& scene, Entity entity, const nlohmann::json& extras);
// Adds the entity's qs::HairGroom; warns "%s: its hair's points can't be read" and adds nothing when
// the Base64 points don't decode, and adds nothing silently when no strand count fits the points.
void ImportHair(Scene& scene, Entity entity, const nlohmann::json& extras);

// ---- joints and ropes (JointRopeImport.cpp) ----
// A joint when `qs_joint` is present, a rope when `qs_rope` is true.
void ImportJointAndRopeKeys(Scene& scene, const NodeContext& ctx);
// Adds the entity's qs::Joint; warns "%s: no joint type %s" and adds nothing for an unknown type.
void ImportJoint(Scene& scene, Entity entity, const nlohmann::json& extras);
// Reads the rope keys and hands them to the scene's rope hook, which builds the links at once.
void ImportRope(Scene& scene, Entity entity, const nlohmann::json& extras);
// The rope's description from its keys, with their bounds applied.
RopeDesc ReadRopeKeys(const nlohmann::json& extras);

// ---- sprites (SpriteImport.cpp) ----
// The sprite images of one import by resolved path, failures included, so each file is read,
// decoded and warned about once however many sprites use it. Loaded textures are held weakly: the
// sprites own them.
class SpriteImages {
 public:
  // The texture of the image file; null, warning "Sprite image missing or unreadable: %s" the
  // first time, when the file is missing, empty or doesn't decode.
  std::shared_ptr<Texture> Load(const std::string& path);

 private:
  struct Entry {
    std::weak_ptr<Texture> texture;
    bool failed = false;
  };
  std::map<std::string, Entry> m_loaded;
};
// A qs::Sprite for a node whose `qs_sprite` is true, its images shared through the import's cache.
void ImportSpriteKeys(Scene& scene, const NodeContext& ctx, const GltfImporter& importer, SpriteImages& images);
// Adds the entity's qs::Sprite from the sprite keys, its image resolved by the importer; never
// fails (an image that doesn't load leaves the sprite without one).
void ImportSprite(Scene& scene, Entity entity, const nlohmann::json& extras, const GltfImporter& importer,
                  SpriteImages& images);

}  // namespace qs

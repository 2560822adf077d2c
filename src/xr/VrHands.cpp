// The VR hands' level start: state reset, the fake-VR choices and the hand entities (see VrHands.h).
#include "xr/VrHands.h"

#include <cstring>
#include <filesystem>

#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "xr/HeldItems.h"

namespace qs {

namespace {
constexpr const char* kHandNames[2] = {"VR Hand Left", "VR Hand Right"};
constexpr const char* kAimDotNames[2] = {"VR Aim Dot Left", "VR Aim Dot"};
}  // namespace

// GLM's default constructors may leave values unset, so each slot gets a null joint, no rest turn
// and a unit X axis until a bone fills it.
VrHandModel::VrHandModel() {
  for (auto& finger : joints)
    for (Entity& joint : finger) joint = NullEntity;
  for (glm::quat& q : rest) q = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  for (glm::vec3& axis : axes) axis = glm::vec3(1.0f, 0.0f, 0.0f);
}

VrHands::VrHands() {
  for (auto& hand : joints)
    for (auto& finger : hand)
      for (Entity& joint : finger) joint = NullEntity;
  // The same value as the least curl in UpdateVrFingers, so a new hand starts relaxed.
  for (auto& hand : curls)
    for (float& curl : hand) curl = 0.15f;
}

bool FakeVrWanted(const char* fakeVrEnv, bool session) { return fakeVrEnv != nullptr && !session; }

void UpdateFakeStereo(bool& flag, const char* fakeStereoEnv, bool vulkan, bool session) {
  if (!fakeStereoEnv) return;
  // While the variable is set the flag is worked out afresh, so a running session or a value such
  // as \"01\" turns it off.
  flag = vulkan && !session && std::strcmp(fakeStereoEnv, "1") == 0;
}

Entity MakeVrHandPart(Scene& scene, const std::string& name, std::shared_ptr<Mesh> mesh,
                      std::shared_ptr<Material> material, Entity parent) {
  const Entity e = scene.CreateEntity(name, Transform{});
  MeshRenderer renderer;
  // Meshes and materials are shared pointers, so many parts can draw the same ones.
  renderer.primitives.emplace_back(std::move(mesh), std::move(material));
  scene.registry.Emplace<MeshRenderer>(e, std::move(renderer));
  if (parent != NullEntity) scene.registry.Emplace<Parent>(e, Parent{parent});
  return e;
}

void SetUpVrHands(VrHands& hands, HeldItems& held, Scene& scene, const VrHandsStart& start) {
  // The reset comes before the early return below, so a level without VR keeps no handles from the
  // level before. Handles are only forgotten here; no entity is destroyed.
  for (int h = 0; h < 2; ++h) {
    hands.aim_dots[h] = hands.hands[h] = NullEntity;
    for (auto& finger : hands.joints[h])
      for (Entity& joint : finger) joint = NullEntity;
    hands.models[h] = VrHandModel();
  }
  held.items.clear();
  held.item_materials.clear();
  held.taken = false;
  hands.last_source.clear();
  // Both fields must be cleared, or BuildVrHandsFromBody would see the same source as in the last
  // level and leave the new hands without their model.
  hands.built = false;

  hands.fake_vr = FakeVrWanted(start.fake_vr_env, start.session);
  UpdateFakeStereo(hands.fake_stereo, start.fake_stereo_env, start.vulkan, start.session);
  // From here on the hand entities stay null, which UpdateVrFingers and BuildVrHandsFromBody check
  // for before touching anything.
  if (!start.session && !hands.fake_vr) return;

  std::error_code error;
  const std::filesystem::path file = std::filesystem::path(start.asset_root) / "vr_hands.glb";
  // The error_code overload does not throw; a path that can't be examined counts as no file.
  hands.model_file = !start.asset_root.empty() && std::filesystem::exists(file, error) ? file.string() : std::string();

  VrHandAssets& assets = hands.assets;
  assets.EnsureHands();
  for (int h = 0; h < 2; ++h) {
    const Entity hand = MakeVrHandPart(scene, kHandNames[h], assets.palms[h], assets.hand_material, NullEntity);
    hands.hands[h] = hand;
    for (int f = 0; f < kFingerCount; ++f) {
      // Counts from 1 because the number goes into the name, as in \"VR Hand Left Index 1\"; the
      // arrays use n - 1. Each joint hangs from the one before, so bending one carries the rest of
      // the finger along.
      for (int n = 1; n <= 3; ++n) {
        const Entity parent = n == 1 ? hand : hands.joints[h][f][n - 2];
        const std::string name = std::string(kHandNames[h]) + " " + kFingerTable[f].name + " " + std::to_string(n);
        const Entity joint = MakeVrHandPart(scene, name, assets.segments[f][n - 1], assets.hand_material, parent);
        hands.joints[h][f][n - 1] = joint;
        // A later joint sits at the end of the segment before it: the index's second is 0.04 up
        // its parent and its third 0.024. The first keeps the identity transform until
        // UpdateVrFingers places it on the palm.
        if (n > 1)
          scene.registry.Patch<Transform>(
              joint, [&](Transform& t) { t.position = {0.0f, kFingerTable[f].lengths[n - 2], 0.0f}; });
      }
      hands.curls[h][f] = 0.15f;
    }
  }
  // The dots get no parent, unlike the finger joints, so a hand's movement doesn't carry them
  // along.
  assets.EnsureAimDot();
  for (int i = 0; i < 2; ++i)
    hands.aim_dots[i] = MakeVrHandPart(scene, kAimDotNames[i], assets.aim_dot_mesh, assets.aim_dot_material, NullEntity);
}

}  // namespace qs

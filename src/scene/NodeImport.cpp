// The node walk: each glTF node becomes an entity with the components its mesh, its light and its
// `qs_` keys ask for, all of one node's work done before its children, depth first, parents first,
// in document order. This file reads the render-side keys (levels of detail, decals, mirrors, mesh
// flags, morph weights, lights, instancing, player and model keys, templates, far proxies, custom
// properties); each other family of keys is one call at its place in ImportNode.
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <nlohmann/json.hpp>

#include "anim/AnimComponents.h"
#include "app/core/FiniteGate.h"
#include "app/core/Log.h"
#include "physics/PhysicsComponents.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Accessors.h"
#include "scene/EffectKeyImport.h"
#include "scene/Extras.h"
#include "scene/GameplayKeyImport.h"
#include "scene/GltfImporter.h"
#include "scene/GltfIndex.h"
#include "scene/LampLimits.h"
#include "scene/Scene.h"

namespace qs {

namespace {

// Builds scene entities from glTF nodes. ImportNode keeps a stack of nodes still to visit and, for
// each, fills a NodeContext that the Import methods then read in a fixed order. Some steps rely on
// what earlier ones left in the registry: instancing takes over the node's renderer and body, and
// a level of detail needs its parent's renderer. m_visited and m_nodeEntities carry state from
// node to node, and m_modelOnly cuts the work down to placement, renderer and morph weights. Model
// references are only collected here.
constexpr float kMirrorNormalEpsilon = 1e-6f;

glm::mat4 LocalMatrix(const tinygltf::Node& n) {
  // A full matrix takes precedence, and translation, rotation and scale are then not looked at.
  // Both glTF and glm store matrices column by column, so the 16 numbers are copied in order.
  if (n.matrix.size() == 16) {
    glm::mat4 m;
    float* out = glm::value_ptr(m);
    for (int i = 0; i < 16; ++i) out[i] = static_cast<float>(n.matrix[static_cast<size_t>(i)]);
    return m;
  }
  // The product is translation * rotation * scale, so a point is scaled first and moved last. With
  // translation (1,0,0) and scale 2 the point (1,0,0) lands on (3,0,0).
  glm::mat4 m(1.0f);
  if (n.translation.size() == 3)
    m = glm::translate(m, glm::vec3(float(n.translation[0]), float(n.translation[1]), float(n.translation[2])));
  // glTF stores a rotation as x, y, z, w while this glm constructor takes w first, hence index 3
  // in front. The file's [0,0,0,1] becomes quat(1,0,0,0), no rotation.
  if (n.rotation.size() == 4)
    m *= glm::mat4_cast(glm::quat(float(n.rotation[3]), float(n.rotation[0]), float(n.rotation[1]), float(n.rotation[2])));
  if (n.scale.size() == 3) m = glm::scale(m, glm::vec3(float(n.scale[0]), float(n.scale[1]), float(n.scale[2])));
  return m;
}

std::string NodeName(const tinygltf::Node& n) { return n.name.empty() ? "Node" : n.name; }

// The node's placement. A matrix that doesn't split into position, rotation and scale (a zero
// scale, numbers too big for a float) would put the node at the origin: it keeps the position
// its translation column gives instead, with scale 1.
Transform NodeTransform(const tinygltf::Node& n) {
  const glm::mat4 m = LocalMatrix(n);
  const std::optional<Transform> t = Transform::Split(m);
  // A split that succeeds but yields a NaN or infinite rotation counts as failed.
  if (t && std::isfinite(t->rotation.x) && std::isfinite(t->rotation.y) && std::isfinite(t->rotation.z) &&
      std::isfinite(t->rotation.w))
    return *t;
  Transform kept;
  const glm::vec3 translation(m[3]);
  // If the translation column is no use either, the node takes the position of a new Transform.
  if (FiniteAsFloat(translation)) kept.position = translation;
  Log("warn ", "Level: node '%s' has a transform that can't be split into position, rotation and scale; it keeps "
      "its position with scale 1", NodeName(n).c_str());
  return kept;
}

// The eight corners of each primitive's bounds, placed by the node's world matrix, all within
// the world's reach. A mesh without vertices has no bounds to place.
bool BoundsWithinReach(const std::vector<MeshPrimitive>& primitives, const glm::mat4& world) {
  for (const MeshPrimitive& entry : primitives) {
    if (!entry.first || entry.first->vertices.empty()) continue;
    const glm::vec3 lo = entry.first->bounds_min, hi = entry.first->bounds_max;
    // The three low bits of the number choose between lo and hi for x, y and z: corner 5 is binary
    // 101 and gives (hi.x, lo.y, hi.z). Testing corners is enough for the whole box, because a
    // node's matrix maps the box to the hull of its mapped corners.
    for (int corner = 0; corner < 8; ++corner) {
      const glm::vec3 c((corner & 1) ? hi.x : lo.x, (corner & 2) ? hi.y : lo.y, (corner & 4) ? hi.z : lo.z);
      // The corner is tested in the mesh's own space as well, so a huge mesh shrunk by a tiny
      // scale is still refused.
      if (!WithinReach(c) || !WithinReach(glm::vec3(world * glm::vec4(c, 1.0f)))) return false;
    }
  }
  return true;
}

void LogMeshBeyondReach(const tinygltf::Node& n) {
  Log("warn ", "Level: node '%s' has a mesh reaching beyond the world's reach of %g m; its mesh is left out",
      NodeName(n).c_str(), kWorldReach);
}

const nlohmann::json& Member(const nlohmann::json& object, const char* key) {
  // One shared null value lets the function return a reference when the key is missing or the
  // parent is no object, so lookups can be chained without checks between them. Otherwise the
  // reference points into the given object, which must outlive it; callers keep the parsed JSON in
  // a local variable for that.
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

int32_t AccessorIndex(const nlohmann::json& attributes, const char* key) {
  const nlohmann::json& v = Member(attributes, key);
  // A missing key, a string or a fraction such as 2.5 gives -1, which callers treat as absent.
  // ImportLight uses this for its light index too.
  return v.is_number_integer() ? v.get<int32_t>() : -1;
}

}  // namespace

void GltfImporter::ImportNode(int32_t root, Entity rootParent) {
  struct Pending {
    int32_t node;
    Entity parent;
  };
  // An explicit stack rather than recursion: a hostile file may chain nodes deeper than the stack.
  std::vector<Pending> pending{{root, rootParent}};
  while (!pending.empty()) {
    const Pending at = pending.back();
    pending.pop_back();
    const tinygltf::Node* found = GltfAt(m_document.nodes, at.node);
    // A node reached a second time, through a cycle or as the child of two parents, is skipped:
    // the first path to it decides its parent. GltfAt has to come first, because it is what makes
    // the index fit for m_visited.
    if (!found || m_visited[static_cast<size_t>(at.node)]) continue;
    m_visited[static_cast<size_t>(at.node)] = true;
    const tinygltf::Node& node = *found;
    const FiniteGate::NodeScope reading(NodeName(node));
    const nlohmann::json extras = ParseExtras(node.extras_json_string);
    // Asked before an entity is made, because a level of detail becomes an entry in its parent's
    // renderer and gets no entity.
    if (ImportAsLod(node, at.parent, extras)) continue;  // its children go with it

    NodeContext ctx;
    ctx.index = at.node;
    ctx.node = &node;
    // The context points at this iteration's local JSON, so no import step may keep the pointer
    // after it returns.
    ctx.extras = &extras;
    ctx.parent = at.parent;
    // The entity and its Parent link must exist before the next step, since WorldMatrix works from
    // the entity.
    ctx.entity = MakeNodeEntity(at.node, node, at.parent);
    // Far past the reach a float no longer keeps a body's box, and Bullet's tree breaks on it.
    const glm::mat4 world = m_scene.WorldMatrix(ctx.entity);
    if (!WithinReach(glm::vec3(world[3]))) {
      Log("warn ", "Level: node '%s' lies beyond the world's reach of %g m; it is left out with its children",
          NodeName(node).c_str(), kWorldReach);
      m_scene.registry.Destroy(ctx.entity);
      // The entry goes along with the entity, or a skin naming this node as a joint would get the
      // handle of a destroyed entity. The children are never pushed, so they are left out too.
      m_nodeEntities.erase(at.node);
      continue;
    }
    ctx.has_mesh = node.mesh >= 0;
    // The list fetched here is kept by MeshPrimitives, so ImportRenderer gets the same one without
    // building it again. A refused mesh only clears has_mesh: the node keeps its entity, its other
    // keys and its children. The decal flag below depends on the result, so it is set afterwards.
    if (ctx.has_mesh && !BoundsWithinReach(MeshPrimitives(node.mesh, LightmapSet(extras)), world)) {
      LogMeshBeyondReach(node);
      ctx.has_mesh = false;
    }
    ctx.sprite = ExtraBool(extras, "qs_sprite", false);
    ctx.decal = ctx.has_mesh && ExtraBool(extras, "qs_decal", false);

    ImportDecal(ctx);
    ImportRenderer(ctx);  // sprites (qs_sprite) are drawn by the sprite import at this step instead
    // For a model-only import the walk stops here for each node: no bodies, lights, instances or
    // gameplay keys, but the children still follow.
    if (m_modelOnly) {
      ImportMorphWeights(ctx);
      for (auto child = node.children.rbegin(); child != node.children.rend(); ++child)
        pending.push_back({*child, ctx.entity});
      continue;
    }
    ImportSpriteKeys(m_scene, ctx, *this, *m_spriteImages);
    // The physics body keys are read here, for a node with a mesh that is no decal, or a sprite.
    if ((ctx.has_mesh && !ctx.decal) || ctx.sprite) ImportBodyKeys(*this, m_scene, ctx);
    ImportMorphWeights(ctx);
    // Must follow ImportRenderer and ImportBodyKeys, because it moves the node's MeshRenderer and
    // PhysicsBody onto the instances. Run earlier, it would find nothing to hand over.
    ImportInstancing(ctx);
    ImportLight(ctx);
    ImportPlayerAndModelKeys(ctx);  // then the vehicle keys
    ImportVehicleKeys(m_scene, ctx);
    ImportTemplateAndCellKeys(ctx);
    // Then, in this order: breakables, cloth and hair, joints and ropes; teleporters, character
    // animation, replication, animation graphs, ragdolls, navigation agents and scripts; sound
    // sources and reverb zones; particle emitters.
    ImportBreakableKeys(m_scene, ctx);
    ImportClothAndHairKeys(m_scene, ctx);
    ImportJointAndRopeKeys(m_scene, ctx);
    ImportGameplayKeys(m_scene, ctx, m_levelFolder);
    ImportSoundKeys(m_scene, ctx, *this);
    ImportParticleKeys(m_scene, ctx, *this);
    ImportCustomProperties(ctx);

    // Children are pushed last to first because the stack returns the newest entry first. Children
    // 4 and 7 are pushed as 7, 4, so 4 and everything below it is done before 7.
    for (auto child = node.children.rbegin(); child != node.children.rend(); ++child)
      pending.push_back({*child, ctx.entity});
  }
}

int32_t GltfImporter::LightmapSet(const nlohmann::json& extras) const {
  // When lightmaps are off the key is not read and every node gets -1. All nodes with one mesh
  // then share a single list, and data from PrepareMeshData can be used.
  return UsesLightmaps() ? ExtraInt(extras, "qs_lightmap_uv", -1) : -1;
}

bool GltfImporter::ImportAsLod(const tinygltf::Node& node, Entity parent, const nlohmann::json& extras) {
  if (node.mesh < 0 || !m_scene.registry.Valid(parent)) return false;
  // The parent's renderer is already there, since parents are imported first. Where it is missing,
  // as on a decal or on a node whose renderer went to its instances, false sends this child
  // through the normal import.
  if (ExtraInt(extras, "qs_lod", 0) < 1 || !m_scene.registry.AllOf<MeshRenderer>(parent)) return false;
  MeshLod lod;
  lod.primitives = MeshPrimitives(node.mesh, LightmapSet(extras));
  if (!BoundsWithinReach(lod.primitives, m_scene.WorldMatrix(parent) * NodeTransform(node).Matrix())) {
    LogMeshBeyondReach(node);
    // True means the node is dealt with, even though nothing was added: false would import the
    // oversized mesh as a node of its own.
    return true;
  }
  lod.screen_size = ExtraFloat(extras, "qs_lod_screen", 0.25f);
  std::vector<MeshLod>& lods = m_scene.registry.Get<MeshRenderer>(parent).lods;
  lods.push_back(std::move(lod));
  // The largest screen size comes first, whatever the document order or the number in qs_lod. A
  // list holding 0.1 that receives the default 0.25 becomes 0.25, 0.1, and the stable sort leaves
  // equal sizes in document order.
  std::stable_sort(lods.begin(), lods.end(),
                   [](const MeshLod& a, const MeshLod& b) { return a.screen_size > b.screen_size; });
  return true;
}

Entity GltfImporter::MakeNodeEntity(int32_t index, const tinygltf::Node& node, Entity parent) {
  const Entity e = m_scene.CreateEntity(NodeName(node), NodeTransform(node));
  // Without a valid parent the entity gets no Parent component and is a root.
  if (m_scene.registry.Valid(parent)) m_scene.registry.Emplace<Parent>(e, parent);
  // Recorded by glTF node index, which is how a skin names its joints.
  m_nodeEntities[index] = e;
  return e;
}

void GltfImporter::ImportDecal(const NodeContext& ctx) {
  // In a model-only import a decal node gets no Decal, and ImportRenderer passes it over as well,
  // so it is left with its name and placement.
  if (!ctx.decal || m_modelOnly) return;
  Decal decal;
  if (const tinygltf::Mesh* mesh = GltfAt(m_document.meshes, ctx.node->mesh)) {
    for (const tinygltf::Primitive& p : mesh->primitives) {
      decal.material = ImportMaterial(p.material);
      // A decal has one material: the first that a primitive of the mesh yields. A new default
      // Material stands in when there is none, so the component never holds a null one.
      if (decal.material) break;
    }
  }
  if (!decal.material) decal.material = std::make_shared<Material>();
  decal.angle = ExtraFloat(*ctx.extras, "qs_decal_angle", decal.angle);
  decal.surface = ExtraBool(*ctx.extras, "qs_decal_surface", true);
  decal.visible = ExtraBool(*ctx.extras, "qs_visible", true);
  m_scene.registry.Emplace<Decal>(ctx.entity, std::move(decal));
}

void GltfImporter::ImportRenderer(const NodeContext& ctx) {
  if (!ctx.has_mesh || ctx.sprite || ctx.decal) return;
  const nlohmann::json& x = *ctx.extras;
  MeshRenderer renderer;
  // This copies the kept list, so changes to the entries, such as the mirror materials, stay with
  // this renderer. The Mesh objects themselves remain shared.
  renderer.primitives = MeshPrimitives(ctx.node->mesh, LightmapSet(x));
  renderer.cast_shadows = ExtraBool(x, "qs_cast_shadows", true);
  renderer.visible = ExtraBool(x, "qs_visible", true);
  // `qs_virtual` hands each mesh to the virtual-geometry builder here.
  if (ExtraBool(x, "qs_virtual", false) && m_scene.import_hooks.virtual_geometry && !m_modelOnly)
    for (const MeshPrimitive& entry : renderer.primitives)
      if (entry.first) m_scene.import_hooks.virtual_geometry(*entry.first);
  // Has to run before the renderer is moved into the registry, because it replaces materials in
  // it.
  if (ExtraBool(x, "qs_mirror", false) && !m_modelOnly) ImportMirror(ctx, renderer);
  m_scene.registry.Emplace<MeshRenderer>(ctx.entity, std::move(renderer));
}

void GltfImporter::ImportMirror(const NodeContext& ctx, MeshRenderer& renderer) {
  if (renderer.primitives.empty()) return;
  Mirror mirror;
  glm::vec3 normalSum(0.0f), positionSum(0.0f);
  size_t vertices = 0;
  for (MeshPrimitive& entry : renderer.primitives) {
    // The material is copied before it is flagged. It may be shared with other nodes, and setting
    // mirror on the shared one would turn their surfaces into mirrors too.
    auto material = entry.second ? std::make_shared<Material>(*entry.second) : std::make_shared<Material>();
    material->mirror = true;
    entry.second = std::move(material);
    for (const Vertex& v : entry.first->vertices) {
      normalSum += v.normal;
      positionSum += v.position;
      ++vertices;
    }
  }
  // Plane and centre are plain averages over the vertices, in the mesh's own space. A quad with
  // corners at x and z of -1 and 1 and normals +Y sums to (0,4,0), giving normal (0,1,0) and
  // centre (0,0,0). On a closed box the normals cancel and have no direction to normalise, so
  // Mirror keeps its default values.
  if (vertices > 0 && glm::length(normalSum) > kMirrorNormalEpsilon) {
    mirror.normal = glm::normalize(normalSum);
    mirror.center = positionSum / static_cast<float>(vertices);
  }
  m_scene.registry.Emplace<Mirror>(ctx.entity, mirror);
}

void GltfImporter::ImportMorphWeights(const NodeContext& ctx) {
  // The same condition as in ImportRenderer, so weights only go to nodes whose mesh got a
  // renderer.
  if (!ctx.has_mesh || ctx.sprite || ctx.decal) return;
  const tinygltf::Mesh* found = GltfAt(m_document.meshes, ctx.node->mesh);
  if (!found) return;
  const tinygltf::Mesh& mesh = *found;
  if (mesh.primitives.empty() || mesh.primitives[0].targets.empty()) return;
  // The first primitive speaks for the mesh, as glTF requires all its primitives to have the same
  // number of targets.
  const size_t targets = mesh.primitives[0].targets.size();
  MorphWeights weights;
  weights.weights.assign(targets, 0.0f);
  // NaN fills the overrides because 0 is itself a valid weight.
  weights.overrides.assign(targets, std::nanf(""));
  // Weights on the node replace the mesh's list as a whole and are not merged with it. Three
  // targets with [0.5, 1] given become 0.5, 1, 0, and values beyond the last target are ignored.
  const std::vector<double>& given = ctx.node->weights.empty() ? mesh.weights : ctx.node->weights;
  for (size_t i = 0; i < std::min(targets, given.size()); ++i) weights.weights[i] = static_cast<float>(given[i]);
  // Blender writes the shape keys' names as the mesh's "targetNames"; scripts reach keys by them.
  const nlohmann::json extras = ParseExtras(mesh.extras_json_string);
  const nlohmann::json* names = extras.is_object() && extras.contains("targetNames") ? &extras["targetNames"] : nullptr;
  if (names && names->is_array()) {
    // An entry that is no string still adds an empty name, so that a name's position keeps
    // matching its target's number.
    for (const nlohmann::json& name : *names) weights.names.push_back(name.is_string() ? name.get<std::string>() : "");
  }
  m_scene.registry.Emplace<MorphWeights>(ctx.entity, std::move(weights));
}

void GltfImporter::ImportInstancing(const NodeContext& ctx) {
  if (!ctx.has_mesh || !m_scene.registry.AllOf<MeshRenderer>(ctx.entity)) return;
  const nlohmann::json extensions = ParseExtras(ctx.node->extensions_json_string);
  const nlohmann::json& instancing = Member(extensions, "EXT_mesh_gpu_instancing");
  if (!instancing.is_object()) return;
  const nlohmann::json& attributes = Member(instancing, "attributes");
  const int32_t translation = AccessorIndex(attributes, "TRANSLATION");
  const int32_t rotation = AccessorIndex(attributes, "ROTATION");
  const int32_t scale = AccessorIndex(attributes, "SCALE");
  const AccessorReader translations(m_document, translation);
  const AccessorReader rotations(m_document, rotation);
  const AccessorReader scales(m_document, scale);
  // The first attribute present, in the order translation, rotation, scale, sets the number of
  // instances.
  const AccessorReader& counted = translation >= 0 ? translations : rotation >= 0 ? rotations : scales;
  // Each instance is an entity: the count must be backed by the file's bytes.
  const size_t count = counted.Covered() ? counted.Count() : 0;

  // Renderer and body are copied by value because the originals are removed just below. A
  // reference or pointer into the registry would dangle by the time the loop uses it.
  const MeshRenderer renderer = m_scene.registry.Get<MeshRenderer>(ctx.entity);
  const PhysicsBody* bodyOnNode = m_scene.registry.TryGet<PhysicsBody>(ctx.entity);
  const bool hasBody = bodyOnNode != nullptr;
  const PhysicsBody body = hasBody ? *bodyOnNode : PhysicsBody{};
  // The node stays as the parent of its instances, which so follow its transform, but no longer
  // has a mesh or body of its own. This also happens when the count is 0.
  m_scene.registry.Remove<MeshRenderer>(ctx.entity);
  m_scene.registry.Remove<PhysicsBody>(ctx.entity);

  const std::string base = NodeName(*ctx.node) + "_";
  for (size_t i = 0; i < count; ++i) {
    Transform t;
    if (translation >= 0) translations.ReadFloats(i, &t.position.x, 3);
    if (rotation >= 0) {
      float q[4] = {0.0f, 0.0f, 0.0f, 1.0f};
      rotations.ReadFloats(i, q, 4);
      const glm::quat r(q[3], q[0], q[1], q[2]);
      const float length = glm::length(r);
      // The file's quaternion is brought to length 1, so (0,0,0,2) becomes no rotation. One of
      // length zero can't be divided, and a NaN length fails the comparison too; both take the
      // identity.
      t.rotation = length > 0.0f ? r / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    if (scale >= 0) scales.ReadFloats(i, &t.scale.x, 3);
    const Entity instance = m_scene.CreateEntity(base + std::to_string(i), t);
    m_scene.registry.Emplace<Parent>(instance, ctx.entity);
    m_scene.registry.Emplace<MeshRenderer>(instance, renderer);
    if (hasBody) m_scene.registry.Emplace<PhysicsBody>(instance, body);
  }
}

void GltfImporter::ImportLight(const NodeContext& ctx) {
  const nlohmann::json& x = *ctx.extras;
  const nlohmann::json extensions = ParseExtras(ctx.node->extensions_json_string);
  const nlohmann::json& punctual = Member(extensions, "KHR_lights_punctual");
  const int32_t index = AccessorIndex(punctual, "light");
  Light light;
  if (const tinygltf::Light* found = GltfAt(m_document.lights, index)) {
    const tinygltf::Light& g = *found;
    // The kinds are 0 for directional, 1 for point and 2 for spot, with any unknown type taken as
    // a point light. The area light below is 3.
    light.kind = g.type == "directional" ? 0 : g.type == "spot" ? 2 : 1;
    if (g.color.size() >= 3) light.color = glm::vec3(float(g.color[0]), float(g.color[1]), float(g.color[2]));
    light.intensity = static_cast<float>(g.intensity);
    light.range = static_cast<float>(g.range);
    light.inner_cone = static_cast<float>(g.spot.innerConeAngle);
    light.outer_cone = static_cast<float>(g.spot.outerConeAngle);
    light.cast_shadows = ExtraBool(x, "qs_cast_shadows", true);
    light.sun_angle = ExtraFloat(x, "qs_sun_angle", 0.0f);
  } else if (HasExtra(x, "qs_area_power")) {
    light.kind = 3;
    light.color = ExtraVec3(x, "qs_area_color", glm::vec3(1.0f));
    light.intensity = ExtraFloat(x, "qs_area_power", 10.0f);
    float size[2];
    if (ExtraExactNumbers(x, "qs_area_size", 2, size)) {
      light.area_width = size[0];
      light.area_height = size[1];
    }
    light.disk = ExtraString(x, "qs_area_shape", "rectangle") == "disk";
    // A negative range becomes 0.
    light.range = std::max(0.0f, ExtraFloat(x, "qs_area_range", 0.0f));
    light.cast_shadows = ExtraBool(x, "qs_cast_shadows", true);
  } else {
    return;
  }
  const char* name = ctx.node->name.c_str();
  // This must come before the intensity test: a NaN makes both comparisons there false and would
  // be stored unchanged.
  if (!LampUsable(light)) {
    Log("warn ", "Level: lamp '%s' has a colour, intensity or range that is not a finite number; it is left out", name);
    return;
  }
  const float brightest = MaxLampIntensity(light);
  if (light.intensity < 0.0f || light.intensity > brightest) {
    // If the limit is 100, an intensity of 250 becomes 100 and one of -5 becomes 0. The lamp is
    // kept either way.
    const float used = std::clamp(light.intensity, 0.0f, brightest);
    Log("warn ", "Level: lamp '%s' intensity %g is outside 0 to %g; using %g", name, light.intensity, brightest, used);
    light.intensity = used;
  }
  m_scene.registry.Emplace<Light>(ctx.entity, light);
}

void GltfImporter::ImportPlayerAndModelKeys(const NodeContext& ctx) {
  const nlohmann::json& x = *ctx.extras;
  if (ExtraBool(x, "qs_player_start", false)) m_scene.registry.Emplace<PlayerStart>(ctx.entity);
  const std::string model = ExtraString(x, "qs_model", "");
  if (!model.empty()) {
    static constexpr char kEngine[] = "engine:";
    // rfind with position 0 matches only at the start of the string. "engine:props/box.glb" loses
    // its first 7 characters and becomes props/box.glb under assetRoot; other names go through
    // ResolvePath.
    const std::string path = model.rfind(kEngine, 0) == 0
                                 ? (std::filesystem::path(assetRoot) / model.substr(sizeof(kEngine) - 1)).string()
                                 : ResolvePath(model);
    // Only noted here. ResolveModelReferences later loads the file under this entity and checks
    // that the entity is still valid.
    m_modelReferences.push_back(ModelReference{ctx.entity, path});
  }
  if (ExtraBool(x, "qs_player_model", false)) m_scene.registry.Emplace<PlayerModel>(ctx.entity);
  if (ExtraBool(x, "qs_wheel", false)) m_scene.registry.Emplace<Wheel>(ctx.entity);
}

void GltfImporter::ImportTemplateAndCellKeys(const NodeContext& ctx) {
  const nlohmann::json& x = *ctx.extras;
  // Template passes from parent to child, and since parents are imported first it reaches the
  // whole subtree: a key on the top node also marks its grandchildren.
  const bool parentIsTemplate = m_scene.registry.Valid(ctx.parent) && m_scene.registry.AllOf<Template>(ctx.parent);
  if (ExtraBool(x, "qs_template", false) || parentIsTemplate) m_scene.registry.Emplace<Template>(ctx.entity);
  const std::string far = ExtraString(x, "qs_cell_far", "");
  if (!far.empty()) m_scene.registry.Emplace<StreamFar>(ctx.entity, far);
}

void GltfImporter::ImportCustomProperties(const NodeContext& ctx) {
  const nlohmann::json& x = *ctx.extras;
  if (!x.is_object()) return;
  nlohmann::json props = nlohmann::json::object();
  for (const auto& [key, value] : x.items())
    if (key.compare(0, 3, "qs_") != 0) props[key] = value;
  if (props.empty()) return;
  // The properties are stored as one line of JSON text. With the replace handler, bytes that are
  // not valid UTF-8 become the replacement character; the default handler would throw and end the
  // import.
  m_scene.registry.Emplace<CustomProps>(ctx.entity,
                                        props.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace qs

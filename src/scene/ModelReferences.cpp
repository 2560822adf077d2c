// Model references: a node with `qs_model` names another glTF file that is loaded under its entity
// after the import, so a level can reuse models kept in files of their own. Nested references load
// through the same call; a process-wide depth counter ends chains (and cycles) four files deep.
#include <unordered_map>
#include <unordered_set>

#include "app/core/Log.h"
#include "net/NetComponents.h"
#include "scene/GameplayKeyImport.h"
#include "scene/GltfImporter.h"
#include "scene/Scene.h"

namespace qs {

namespace {

constexpr int32_t kMaxModelDepth = 4;
int32_t g_modelDepth = 0;  // ResolveModelReferences calls in progress; main thread only

struct DepthGuard {
  DepthGuard() { ++g_modelDepth; }
  ~DepthGuard() { --g_modelDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// Network ids written into a model file would repeat in every copy: the network assigns new ones.
void ResetReplicated(Scene& scene, const std::vector<Entity>& roots) {
  std::unordered_map<uint32_t, std::vector<Entity>> children;
  if (const Storage<Parent>* parents = scene.registry.FindStorage<Parent>()) {
    for (size_t i = 0; i < parents->Size(); ++i)
      children[static_cast<uint32_t>(parents->Raw()[i].parent)].push_back(parents->Data()[i]);
  }
  std::unordered_set<uint32_t> visited;
  std::vector<Entity> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    const Entity e = stack.back();
    stack.pop_back();
    if (!visited.insert(static_cast<uint32_t>(e)).second) continue;
    if (Replicated* r = scene.registry.TryGet<Replicated>(e)) {
      r->net_id = 0;
      const NameComponent* name = scene.registry.TryGet<NameComponent>(e);
      r->source = name ? name->name : std::string();
    }
    const auto found = children.find(static_cast<uint32_t>(e));
    if (found == children.end()) continue;
    for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) stack.push_back(*it);
  }
}

}  // namespace

void ResolveModelReferences(Scene& scene, const std::vector<ModelReference>& references) {
  if (g_modelDepth >= kMaxModelDepth) return;
  const DepthGuard depth;
  for (const ModelReference& reference : references) {
    if (!scene.registry.Valid(reference.entity)) continue;
    const std::vector<Entity> roots = scene.LoadGltf(reference.path, reference.entity);
    if (roots.empty()) {
      Log("warn ", "Model %s didn't load", reference.path.c_str());
      continue;
    }
    if (roots.size() == 1) {
      NameComponent* holder = scene.registry.TryGet<NameComponent>(reference.entity);
      NameComponent* root = scene.registry.TryGet<NameComponent>(roots[0]);
      if (holder && root) {
        root->name = holder->name;
        holder->name += ".model";
      }
    }
    ResetReplicated(scene, roots);
  }
}

}  // namespace qs

// The effect key tests' fixture: the level fixture plus a way to run one key family on a node made
// from extras text alone, with an importer whose level folder is the test's folder.
#pragma once

#include <tiny_gltf.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "scene/EffectKeyImport.h"
#include "scene/Extras.h"
#include "scene/GltfImporter.h"
#include "scene/level_fixture.h"

namespace qs::test {

class EffectKeysTest : public LevelTest {
 protected:
  // A node of that name with the extras (JSON text); has_mesh and sprite as a mesh node would give.
  struct Node {
    nlohmann::json extras;
    NodeContext ctx;
  };

  std::unique_ptr<Node> MakeNode(const std::string& extras, bool hasMesh = true, const std::string& name = "Node") {
    auto node = std::make_unique<Node>();
    node->extras = ParseExtras(extras);
    node->ctx.extras = &node->extras;
    node->ctx.entity = scene.CreateEntity(name);
    node->ctx.has_mesh = hasMesh;
    node->ctx.sprite = ExtraBool(node->extras, "qs_sprite", false);
    return node;
  }

  GltfImporter& Importer() {
    if (!m_importer)
      m_importer = std::make_unique<GltfImporter>(scene, m_document, dir.path().string(), TextureCache::Table{}, nullptr);
    return *m_importer;
  }

 private:
  tinygltf::Model m_document;
  std::unique_ptr<GltfImporter> m_importer;
};

}  // namespace qs::test

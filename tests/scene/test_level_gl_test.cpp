// The built-in test level while OpenGL draws: its grid textures are OpenGL textures and its meshes sit
// side by side in the shared pools.
#include "scene/TestLevel.h"

#include "render/Material.h"
#include "render/Mesh.h"
#include "render/MeshPool.h"
#include "render/mesh_gl_context.h"
#include "scene/Scene.h"
#include "scene/Texture.h"

#include <gtest/gtest.h>

#include <map>

namespace qs {
namespace {

class TestLevelGlTest : public test::GlContextTest {};

TEST_F(TestLevelGlTest, MeshesShareThePoolsWithoutOverlapAndGridsAreOpenGLTextures) {
  Scene scene;
  BuildTestLevel(scene);
  std::map<uint64_t, uint64_t> vertexRanges, indexRanges;
  int grids = 0;
  scene.registry.View<MeshRenderer>().Each([&](Entity, MeshRenderer& renderer) {
    const auto& [mesh, material] = renderer.primitives.at(0);
    vertexRanges[mesh->vertex_offset] = mesh->vertices.size();
    indexRanges[mesh->index_offset] = mesh->indices.size();
    if (material->base_color_texture) {
      ++grids;
      EXPECT_NE(material->base_color_texture->gl_name, 0u);
      EXPECT_TRUE(material->base_color_texture->pixels.empty());
    }
  });
  ASSERT_EQ(vertexRanges.size(), 38u) << "every mesh has a range of its own";
  for (const auto* ranges : {&vertexRanges, &indexRanges}) {
    uint64_t end = 0;
    for (const auto& [first, count] : *ranges) {
      EXPECT_GE(first, end) << "ranges overlap";
      end = first + count;
    }
  }
  EXPECT_EQ(grids, 33) << "every box carries a grid material";
  const MeshPools& pools = MeshPools::Get();
  EXPECT_NE(pools.vertex_array, 0u);

  // The second build releases every range of the first before taking its own.
  BuildTestLevel(scene);
  uint64_t lowest = ~0ull;
  scene.registry.View<MeshRenderer>().Each([&](Entity, MeshRenderer& renderer) {
    lowest = std::min(lowest, renderer.primitives.at(0).first->vertex_offset);
  });
  EXPECT_EQ(lowest, 0u);
  EXPECT_EQ(pools.vertices.Capacity(), MeshPools::kInitialVertices) << "the level fits the first pool";
  EXPECT_EQ(glGetError_(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
}  // namespace qs

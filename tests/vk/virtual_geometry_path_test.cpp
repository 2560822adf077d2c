// Which way virtual geometry is drawn under each bound pipeline, and which mesh-shader pipelines a
// device gets: pure rules, since no device here has mesh shaders.
#include <gtest/gtest.h>

#include <cstdint>

#include "vk/VirtualGeometryPath.h"

namespace qs::vk {
namespace {

VkPipeline Handle(uintptr_t n) { return reinterpret_cast<VkPipeline>(n); }

VgTwins AllTwins() {
  VgTwins t;
  t.lit = Handle(1);
  t.depthPrepass = Handle(2);
  t.inPassPrepass = Handle(3);
  t.shadowCaster = Handle(4);
  t.shadowCasterSolid = Handle(5);
  t.vgLit = Handle(11);
  t.vgDepthPrepass = Handle(12);
  t.vgInPassPrepass = Handle(13);
  t.vgShadowCaster = Handle(14);
  return t;
}

TEST(VirtualGeometryPath, EachVertexPipelineDrawsByItsOwnMeshTwinAndAnyOtherByIndirectDraws) {
  const VgTwins twins = AllTwins();
  struct Case {
    const char* label;
    VkPipeline bound;
    VkPipeline twin;
  } cases[] = {
      {"scene", twins.lit, twins.vgLit},
      {"camera depth pre-pass", twins.depthPrepass, twins.vgDepthPrepass},
      {"in-pass pre-pass", twins.inPassPrepass, twins.vgInPassPrepass},
      {"shadow caster", twins.shadowCaster, twins.vgShadowCaster},
      {"solid shadow caster", twins.shadowCasterSolid, twins.vgShadowCaster},
      {"a pipeline with no twin (the cut-out pre-pass)", Handle(99), VK_NULL_HANDLE},
      {"nothing bound", VK_NULL_HANDLE, VK_NULL_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(VgMeshTwin(twins, c.bound, true), c.twin);
    EXPECT_EQ(VgMeshTwin(twins, c.bound, false), VK_NULL_HANDLE) << "without mesh shaders this frame";
  }
}

TEST(VirtualGeometryPath, APipelineWhoseTwinWasNotBuiltDrawsIndirectly) {
  VgTwins twins = AllTwins();
  twins.vgInPassPrepass = VK_NULL_HANDLE;  // no multisampled pass, or its build failed
  EXPECT_EQ(VgMeshTwin(twins, twins.inPassPrepass, true), VK_NULL_HANDLE);
  EXPECT_EQ(VgMeshTwin(twins, twins.lit, true), twins.vgLit);
  // no in-pass pre-pass either: an unbuilt pipeline must not match an unbuilt twin's null
  twins.inPassPrepass = VK_NULL_HANDLE;
  EXPECT_EQ(VgMeshTwin(twins, VK_NULL_HANDLE, true), VK_NULL_HANDLE);
  // an entry whose mesh has a cluster past the mesh outputs goes indirect beside its twin's entries
  EXPECT_TRUE(VgEntryByMesh(twins.vgLit, false));
  EXPECT_FALSE(VgEntryByMesh(twins.vgLit, true));
  EXPECT_FALSE(VgEntryByMesh(VK_NULL_HANDLE, false));
}

TEST(VirtualGeometryPath, MeshPipelinesAreBuiltOnlyOnFullTiersAndTheInPassTwinOnlyWithMultisampling) {
  struct Case {
    const char* label;
    bool device, lean, singleTarget;
    uint32_t samples;
    bool three, inPass;
  } cases[] = {
      {"full tier", true, false, false, 1, true, false},
      {"full tier, multisampled", true, false, false, 4, true, true},
      {"no mesh shaders on the device", false, false, false, 4, false, false},
      {"lean", true, true, false, 1, false, false},
      {"single target with MSAA", true, false, true, 4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const VgMeshBuild build = VgMeshPipelinesFor(c.device, c.lean, c.singleTarget, c.samples);
    EXPECT_EQ(build.three, c.three);
    EXPECT_EQ(build.inPass, c.inPass);
  }
}

}  // namespace
}  // namespace qs::vk

// The mirror's frame block: the reflected camera and oblique clipping at the mirror's plane; and
// the instance-id list's size.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "vk/FrameBlock.h"

namespace qs::vk::test {
namespace {

glm::vec3 Ndc(const glm::mat4& m, glm::vec3 p) {
  glm::vec4 c = m * glm::vec4(p, 1.0f);
  return glm::vec3(c) / c.w;
}

TEST(FrameBlock, AMirrorDrawsOnlyWhatLiesInFrontOfItsPlane) {
  // a mirror in the plane z = 0 facing +Z; the camera at (0, 1, 5) looking along -Z
  const glm::vec3 eye(0.0f, 1.0f, 5.0f);
  const glm::mat4 view = glm::lookAt(eye, eye + glm::vec3(0, 0, -1), glm::vec3(0, 1, 0));
  const glm::mat4 proj = glm::perspective(glm::radians(70.0f), 4.0f / 3.0f, 0.05f, 100.0f);
  for (glm::vec4 plane : {glm::vec4(0, 0, 1, 0), glm::vec4(0, 0, -1, 0)}) {  // either facing is turned to the camera
    SCOPED_TRACE(plane.z);
    const glm::mat4 m = MirrorViewProjection(view, proj, plane, eye);
    struct Case {
      glm::vec3 point;
      bool drawn;
    };
    const Case cases[] = {{{0, 1, 2}, true}, {{0.5f, 1.2f, 4}, true}, {{0, 1, -2}, false}, {{0, 1, -0.01f}, false}};
    for (const Case& c : cases) {
      glm::vec3 ndc = Ndc(m, c.point);
      EXPECT_EQ(ndc.z >= -1.0f && ndc.z <= 1.0f, c.drawn) << c.point.z << " gives " << ndc.z;
    }
    EXPECT_NEAR(Ndc(m, {0, 1, 0}).z, -1.0f, 1e-3f) << "the mirror plane is the near plane";
    // a point in front of the mirror lands where its reflection would with the plain projection
    const glm::vec3 plain = Ndc(proj * view, glm::vec3(0.3f, 1.4f, -2.0f));
    const glm::vec3 mirrored = Ndc(m, glm::vec3(0.3f, 1.4f, 2.0f));
    EXPECT_NEAR(mirrored.x, plain.x, 1e-4f);
    EXPECT_NEAR(mirrored.y, plain.y, 1e-4f);
  }
}

TEST(FrameBlock, TheMirrorsBlockHasTheReflectedCameraAndNoMotion) {
  GpuFrameBlock camera{};
  camera.cameraPos = {0, 1, 5, 0};
  camera.cameraForward = {0, 0, -1, 1};  // w 1: contact shadows on
  camera.sunDir = {0, -1, 0, 1};
  const glm::mat4 view = glm::lookAt(glm::vec3(0, 1, 5), glm::vec3(0, 1, 4), glm::vec3(0, 1, 0));
  const glm::mat4 proj = glm::perspective(glm::radians(70.0f), 1.0f, 0.05f, 100.0f);
  GpuFrameBlock m = MirrorFrameBlock(camera, view, proj, {0, 0, 1, 0}, 641, 359);
  EXPECT_EQ(m.cameraPos, glm::vec4(0, 1, -5, 0));
  EXPECT_EQ(m.cameraForward, glm::vec4(0, 0, 1, 0));
  EXPECT_EQ(m.viewProj, m.prevViewProj);
  EXPECT_EQ(m.viewProj, m.curViewProj);
  EXPECT_EQ(m.params3, glm::vec4(0, 320, 179, 8));
  EXPECT_EQ(m.sunDir, camera.sunDir) << "the rest is the camera's";
}

TEST(FrameBlock, TheInstanceIdListHoldsEightOpaqueListsAndTheCounter) {
  EXPECT_EQ(InstanceIdBytes(0, 0, 0, 0), 4u);
  // a per-eye VR frame: pre-pass, scene, four cascades, mirror and SpaceWarp for each opaque draw
  EXPECT_EQ(InstanceIdBytes(3, 10, 0, 0), 4u * (3 + 8 * 10) + 4);
  EXPECT_EQ(InstanceIdBytes(0, 2, 6, 1), 4u * (2 * 15) + 4);
}

}  // namespace
}  // namespace qs::vk::test

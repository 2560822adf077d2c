// A hidden OpenGL window with the driver's debug output on (QS_GL_DEBUG=1) for the renderer's GPU
// tests; a test fails when the driver reported an error or undefined behaviour while it ran.
#pragma once

#include "render/MeshPool.h"
#include "render/mesh_gl_context.h"
#include "support/LogCapture.h"

#include <cstdlib>
#include <memory>
#include <new>

namespace qs::test {

class RendererGlTest : public GlContextTest {
 protected:
  void SetUp() override {
    setenv("QS_GL_DEBUG", "1", 1);
    log = std::make_unique<LogCapture>();
    GlContextTest::SetUp();
    // The mesh pools are process-wide; the previous test's context took their buffers with it.
    new (&MeshPools::Get()) MeshPools();
    ASSERT_TRUE(log->Has("info ", "OpenGL debug output on"));
  }
  void TearDown() override {
    EXPECT_FALSE(log->Contains("OpenGL error")) << "the driver reported a fault";
    GlContextTest::TearDown();
    log.reset();
  }

  // Waits for the GPU (the engine itself never does): results become ready for the checks.
  void Finish() {
    auto finish = reinterpret_cast<PFNGLFINISHPROC>(glfwGetProcAddress("glFinish"));
    finish();
  }

  std::unique_ptr<LogCapture> log;
};

}  // namespace qs::test

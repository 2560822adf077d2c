// A hidden OpenGL 4.5 core window for the tests of objects that live on the GPU while OpenGL draws,
// and read-back helpers. It turns qs::glObjectsEnabled on; the objects under test must die before it.
#pragma once

#include <cstdlib>
#include <vector>

#include "app/core/GlLoader.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "app/core/Window.h"
#include "render/GlObjects.h"

namespace qs::test {

class GlContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 0);
    ASSERT_TRUE(m_window.Create(64, 64, "Emberwell GPU object test", false, false, false, true))
        << "these tests need a display (run them under xvfb-run)";
    glObjectsEnabled = true;
    glGetTexParameteriv_ = reinterpret_cast<PFNGLGETTEXPARAMETERIVPROC>(glfwGetProcAddress("glGetTexParameteriv"));
    glIsTexture_ = reinterpret_cast<PFNGLISTEXTUREPROC>(glfwGetProcAddress("glIsTexture"));
    glIsBuffer_ = reinterpret_cast<PFNGLISBUFFERPROC>(glfwGetProcAddress("glIsBuffer"));
    glGetVertexAttribiv_ = reinterpret_cast<PFNGLGETVERTEXATTRIBIVPROC>(glfwGetProcAddress("glGetVertexAttribiv"));
    glGetError_ = reinterpret_cast<PFNGLGETERRORPROC>(glfwGetProcAddress("glGetError"));
  }
  void TearDown() override { m_window.Destroy(); }

  // count elements of T from the buffer, starting at element first.
  template <typename T>
  std::vector<T> ReadBuffer(uint32_t buffer, uint64_t first, size_t count) {
    std::vector<T> out(count);
    glBindBuffer(GL_COPY_READ_BUFFER, buffer);
    glGetBufferSubData(GL_COPY_READ_BUFFER, static_cast<GLintptr>(first * sizeof(T)),
                       static_cast<GLsizeiptr>(count * sizeof(T)), out.data());
    glBindBuffer(GL_COPY_READ_BUFFER, 0);
    return out;
  }

  GLint TexParameter(uint32_t texture, GLenum name) {
    GLint value = 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexParameteriv_(GL_TEXTURE_2D, name, &value);
    return value;
  }

  // Functions the engine itself never calls, looked up here for the checks.
  PFNGLGETTEXPARAMETERIVPROC glGetTexParameteriv_ = nullptr;
  PFNGLISTEXTUREPROC glIsTexture_ = nullptr;
  PFNGLISBUFFERPROC glIsBuffer_ = nullptr;
  PFNGLGETVERTEXATTRIBIVPROC glGetVertexAttribiv_ = nullptr;
  PFNGLGETERRORPROC glGetError_ = nullptr;

 private:
  Window m_window;
};

}  // namespace qs::test

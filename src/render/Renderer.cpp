#include "render/Renderer.h"

#include "app/GlLoader.h"
#include "app/Log.h"

namespace qs {
namespace {

constexpr const char* kVertex = R"(#version 450
void main() {
  vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
})";

constexpr const char* kFragment = R"(#version 450
layout(location = 0) out vec4 colour;
uniform vec4 u_colour;
void main() { colour = u_colour; })";

unsigned CompileShader(GLenum type, const char* source, const char* name) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char text[2048] = {};
    glGetShaderInfoLog(shader, sizeof text, nullptr, text);
    Log("error", "OpenGL: shader %s didn't compile: %s", name, text);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

}  // namespace

bool Renderer::CompilePrograms() {
  GLuint vs = CompileShader(GL_VERTEX_SHADER, kVertex, "clear.vert");
  GLuint fs = CompileShader(GL_FRAGMENT_SHADER, kFragment, "clear.frag");
  if (!vs || !fs) {
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return false;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    char text[2048] = {};
    glGetProgramInfoLog(program, sizeof text, nullptr, text);
    Log("error", "OpenGL: program clear didn't link: %s", text);
    glDeleteProgram(program);
    return false;
  }
  m_clearProgram = program;
  return true;
}

void Renderer::Shutdown() {
  if (m_clearProgram) glDeleteProgram(m_clearProgram);
  m_clearProgram = 0;
  m_keptPixels.clear();
}

void Renderer::Render(Scene&, const Camera&, glm::ivec2 size, float) {
  m_stats = RenderStats{};
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, size.x, size.y);
  glClearColor(0.35f, 0.5f, 0.7f, 1.0f);  // the sky's colour until the scene is drawn
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  if (screenshot_requested && size.x > 0 && size.y > 0) {
    m_keptSize = size;
    m_keptPixels.resize(static_cast<size_t>(size.x) * size.y * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, size.x, size.y, GL_RGBA, GL_UNSIGNED_BYTE, m_keptPixels.data());
  }
  screenshot_requested = false;
}

void Renderer::NewLevel() {}

void Renderer::InvalidateRayScene() {}

bool Renderer::ReadBack(glm::vec2 point, glm::vec4& colour) const {
  if (m_keptPixels.empty() || m_keptSize.x <= 0 || m_keptSize.y <= 0) return false;
  int x = std::min(m_keptSize.x - 1, std::max(0, static_cast<int>(point.x * m_keptSize.x)));
  int y = std::min(m_keptSize.y - 1, std::max(0, static_cast<int>((1.0f - point.y) * m_keptSize.y)));
  const unsigned char* p = &m_keptPixels[(static_cast<size_t>(y) * m_keptSize.x + x) * 4];
  colour = glm::vec4(p[0], p[1], p[2], p[3]) / 255.0f;
  return true;
}

}  // namespace qs

// Presenting: the Vulkan frame's end (with the picture written as a PNG when asked) and the OpenGL
// screenshot from the back buffer.
#include "app/Application.h"

#include "app/GlLoader.h"
#include "app/Log.h"

#include <stb_image_write.h>

namespace qs {
namespace {

bool WritePng(const std::string& path, int width, int height, const uint8_t* rgb, bool flip) {
  stbi_flip_vertically_on_write(flip ? 1 : 0);
  bool ok = width > 0 && height > 0 && stbi_write_png(path.c_str(), width, height, 3, rgb, width * 3) != 0;
  stbi_flip_vertically_on_write(0);
  if (ok) Log("info ", "Saved screenshot %s", path.c_str());
  else Log("error", "Could not write %s", path.c_str());
  return ok;
}

}  // namespace

void Application::PresentVulkan(const std::string& screenshotPath) {
  if (!screenshotPath.empty()) {
    vk_context.pictureRequest = [screenshotPath](const uint8_t* rgb, uint32_t width, uint32_t height) {
      WritePng(screenshotPath, static_cast<int>(width), static_cast<int>(height), rgb, false);
    };
  }
  vk_context.EndFrame();
}

void Application::SaveScreenshotGl(const std::string& path) {
  glm::ivec2 size = window.FramebufferSize();
  std::vector<uint8_t> pixels(static_cast<size_t>(std::max(size.x, 0)) * std::max(size.y, 0) * 3);
  if (!pixels.empty()) {
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, size.x, size.y, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
  }
  WritePng(path, size.x, size.y, pixels.data(), true);  // OpenGL's rows run bottom-up
}

}  // namespace qs

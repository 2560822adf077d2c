// Presenting: the graphics settings copied into the Vulkan path before each Vulkan frame, the
// frame's end (with the picture written as a PNG when asked), the OpenGL screenshot from the back
// buffer, and the swap between VR and desktop graphics values.
#include "app/Application.h"

#include "app/core/Files.h"
#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "vk/FramePacing.h"

#include <stb_image_write.h>

#include <algorithm>

namespace qs {
namespace {

// Passes settings to the Vulkan renderer and takes finished pictures out of either one. For
// Vulkan, a callback is left with the context before the frame ends and receives the rows
// top-down; for OpenGL, the back buffer is read at once with its rows bottom-up. Each path flips
// where needed, so PNG files come out upright and script captures bottom-up. This function is the
// sink stb calls with pieces of the encoded PNG, which add up in one string.
void AppendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Encoded in memory, then written whole or not at all: a full disk leaves no torn picture.
bool WritePng(const std::string& path, int width, int height, const uint8_t* rgb, bool flip) {
  std::string png;
  // The flip is a global switch inside stb, so it's set for this picture and put back afterwards;
  // otherwise later writes would inherit it.
  stbi_flip_vertically_on_write(flip ? 1 : 0);
  // An empty picture fails here before stb is called. The last argument is the row's length in
  // bytes, which means rows without padding.
  bool ok = width > 0 && height > 0 && stbi_write_png_to_func(AppendBytes, &png, width, height, 3, rgb, width * 3) != 0;
  stbi_flip_vertically_on_write(0);
  ok = ok && WriteBytesAtomic(path, png);
  if (ok) Log("info ", "Saved screenshot %s", path.c_str());
  else Log("error", "Could not write %s", path.c_str());
  return ok;
}

// The presented picture (rows top-down) kept for scripts with its rows swapped, so both renderers
// leave the same bottom-up layout.
void StoreTopDownCapture(GameContext& context, const uint8_t* rgb, uint32_t width, uint32_t height) {
  // For a picture of 4 by 3 a row is 12 bytes: output row 0 is copied from offset 24, the bottom
  // row, and output row 2 from offset 0.
  const size_t row = static_cast<size_t>(width) * 3;
  context.capture.screen_size[0] = static_cast<int>(width);
  context.capture.screen_size[1] = static_cast<int>(height);
  context.capture.screen_pixels.resize(row * height);
  for (uint32_t y = 0; y < height; ++y)
    std::copy_n(rgb + static_cast<size_t>(height - 1 - y) * row, row, context.capture.screen_pixels.data() + y * row);
}

}  // namespace

// The OpenGL renderer's settings are the master copy even when Vulkan draws, so a change made
// there reaches Vulkan only through this call.
void Application::SyncVkRendererSettings() {
  const bool vr = xr.HasSession();
  const RendererTiers tiers{vk_context.leanShading, vk_context.singleTarget, vk_context.msaaSamples};
  CopyGraphicsSettings(gl_renderer.Settings(), vr, prepass_switch, tiers, vk_renderer.Settings());

  // Values outside 0 to 2 count as 0, so both -1 and 3 turn into 0.
  const int lowLatency = gl_renderer.Settings().low_latency >= 0 && gl_renderer.Settings().low_latency <= 2 ? gl_renderer.Settings().low_latency : 0;
  vk_context.SetLatencyMode(lowLatency, gl_renderer.Settings().fps_limit);

  // The HDR state is copied out of the context, changed by SetHdr and copied back, except for the
  // mode in use, which is only read here.
  vk::HdrState hdr;
  hdr.requestedMode = vk_context.hdrRequested;
  hdr.modeInUse = vk_context.hdrInUse;
  hdr.paperWhite = vk_context.paperWhiteNits;
  hdr.peak = vk_context.peakNits;
  const int mode = vr ? 0 : (gl_renderer.Settings().hdr == kHdrHdr10 || gl_renderer.Settings().hdr == kHdrScRgb ? gl_renderer.Settings().hdr : 0);
  const vk::HdrChange change =
      vk::SetHdr(hdr, mode, gl_renderer.Settings().hdr_paper_white, gl_renderer.Settings().hdr_peak, vk_context.swapchain != VK_NULL_HANDLE);
  vk_context.hdrRequested = hdr.requestedMode;
  vk_context.paperWhiteNits = hdr.paperWhite;
  vk_context.peakNits = hdr.peak;
  // The flag is only raised, so a rebuild already asked for elsewhere isn't lost when HDR stays
  // the same.
  if (change.swapchainOutOfDate) vk_context.outOfDate = true;
}

void Application::ApplyVrGraphics() { qs::ApplyVrGraphics(gl_renderer.Settings(), vr_rig.graphics.light, vr_rig.desktop_graphics); }

void Application::RestoreDesktopGraphics() { qs::RestoreDesktopGraphics(gl_renderer.Settings(), vr_rig.desktop_graphics); }

void Application::PresentVulkan(const std::string& screenshotPath) {
  // Taken and cleared before the frame ends, so one request gives one picture.
  const bool capture = context.capture.capture_screen_requested;
  context.capture.capture_screen_requested = false;
  if (!screenshotPath.empty() || capture) {
    // The path and the flag are captured by value because the callback is stored in the context
    // and mustn't depend on this call's arguments.
    vk_context.pictureRequest = [this, screenshotPath, capture](const uint8_t* rgb, uint32_t width, uint32_t height) {
      if (!screenshotPath.empty()) WritePng(screenshotPath, static_cast<int>(width), static_cast<int>(height), rgb, false);
      if (capture) StoreTopDownCapture(context, rgb, width, height);
    };
  }
  vk_context.EndFrame();
}

void Application::SaveScreenshotGl(const std::string& path) {
  glm::ivec2 size = window.FramebufferSize();
  std::vector<uint8_t> pixels(static_cast<size_t>(std::max(size.x, 0)) * std::max(size.y, 0) * 3);
  if (!pixels.empty()) {
    // With OpenGL's default alignment of 4, a width of 1366 would have its 4098-byte rows padded
    // to 4100, and the read would run past the end of the tightly sized buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, size.x, size.y, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
  }
  WritePng(path, size.x, size.y, pixels.data(), true);  // OpenGL's rows run bottom-up
}

void Application::CaptureScreenGl() {
  // The request counts as answered even when the window has no area; scripts then find an empty
  // picture with its size recorded.
  context.capture.capture_screen_requested = false;
  const glm::ivec2 size = window.FramebufferSize();
  context.capture.screen_size[0] = std::max(size.x, 0);
  context.capture.screen_size[1] = std::max(size.y, 0);
  context.capture.screen_pixels.resize(static_cast<size_t>(context.capture.screen_size[0]) * context.capture.screen_size[1] * 3);
  if (context.capture.screen_pixels.empty()) return;
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, size.x, size.y, GL_RGB, GL_UNSIGNED_BYTE, context.capture.screen_pixels.data());
}

}  // namespace qs

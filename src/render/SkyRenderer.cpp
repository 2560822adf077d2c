// The OpenGL sky: the environment's key, its three sources (image, atmosphere, gradient), the SH
// read back from the atmosphere's mip 3, and the sky pass behind the scene.
#include "render/SkyRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <stb_image.h>

#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "scene/LampLimits.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Texture.h"
#include "scene/Transform.h"
#include "scene/WorldSettings.h"

namespace qs {

namespace {
// RenderAtmosphere reads mip 3 with its size written out as 64 x 32, which is 512 / 8 by 256 / 8,
// so a change of these two sizes must change that read as well.
constexpr int kAtmosphereWidth = 512, kAtmosphereHeight = 256;
constexpr int kGradientWidth = 256, kGradientHeight = 128;
constexpr float kPi = 3.1415927f;

// A zero, infinite or NaN length gives straight up instead of a division that would put NaN into
// the key and the uniforms.
glm::vec3 Unit(const glm::vec3& v) {
  const float length = glm::length(v);
  return length > 0.0f && std::isfinite(length) ? v / length : glm::vec3(0.0f, 1.0f, 0.0f);
}

// The image file's last write as a decimal integer; 0 when it can't be read.
long long LastWrite(const std::string& path) {
  // The error_code overload reports a missing file without throwing. Its 0 goes into the key, so a
  // file that turns up later changes the key and is tried again.
  std::error_code error;
  const auto time = std::filesystem::last_write_time(path, error);
  return error ? 0 : static_cast<long long>(time.time_since_epoch().count());
}

// The order of the tests is the order of precedence: an image path wins over the physical sky, and
// the gradient is used when neither is set. The prefixes keep the three kinds of key apart. The
// gradient's key leaves the sun out because its pixels are made without the sun arguments.
std::string EnvironmentKey(const WorldSettings& s, const glm::vec3& towardsSun, const glm::vec3& light) {
  if (!s.sky_texture.empty()) return "file:" + s.sky_texture + ":" + std::to_string(LastWrite(s.sky_texture));
  char text[256];
  if (!s.sky_physical) {
    std::snprintf(text, sizeof text, "proc:%.3f,%.3f,%.3f|%.3f,%.3f,%.3f|%.3f,%.3f,%.3f", s.sky_zenith.x, s.sky_zenith.y,
                  s.sky_zenith.z, s.sky_horizon.x, s.sky_horizon.y, s.sky_horizon.z, s.ground.x, s.ground.y, s.ground.z);
    return text;
  }
  // Normalised just as RenderAtmosphere does it, so the length of the vector can't cause a remake.
  // Rounding absorbs tiny moves too: x at 0.70712 and at 0.70714 both print 0.707.
  const glm::vec3 d = Unit(towardsSun);
  std::snprintf(text, sizeof text, "phys:%.3f,%.3f,%.3f|%.3f,%.3f,%.3f|%.2f,%.2f,%.2f,%.0f|%.2f,%.2f,%.2f", d.x, d.y, d.z,
                light.x, light.y, light.z, s.sky_air, s.sky_dust, s.sky_ozone, s.sky_altitude, s.ground.x, s.ground.y,
                s.ground.z);
  return text;
}

// Acts on whichever texture is bound, so bind first. Longitude repeats to hide the seam where the
// left and right edges meet; latitude is clamped so that filtering doesn't mix one pole with the
// other.
void SetEnvironmentSampling() {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}
}  // namespace

bool SkyRenderer::CompileAtmosphere() { return atmosphere.Link("fullscreen.vert", "atmosphere.frag", ""); }

bool SkyRenderer::Update(const WorldSettings& s, const glm::vec3& towardsSun, const glm::vec3& sunLight) {
  const std::string wanted = EnvironmentKey(s, towardsSun, sunLight);
  // The texture test forces a remake when there is nothing to draw with, whatever the key says.
  if (wanted == key && texture != 0) return false;
  // Stored before the work is done, so an image that fails to load costs one attempt and not one a
  // frame.
  key = wanted;
  if (s.sky_texture.empty() && s.sky_physical) {
    // Must run before the two flags are set: it reads their old values to tell whether the texture
    // still has the atmosphere's storage.
    RenderAtmosphere(s, towardsSun, sunLight);
    hdri = false;
    physical = true;
    return true;
  }
  physical = false;
  if (!s.sky_texture.empty()) {
    int w = 0, h = 0, channels = 0;
    float* pixels = LoadOutsideImageFloat(s.sky_texture, &w, &h, &channels, 3);
    if (pixels) {
      UploadEnvironment(pixels, w, h);
      ProjectEnvironmentSh(pixels, w, h, sh);
      stbi_image_free(pixels);
      hdri = true;
      Log("info ", "Sky HDRI %s (%dx%d)", s.sky_texture.c_str(), w, h);
      return true;
    }
    // From here the image case falls through to the gradient, whose colours aren't in the "file:"
    // key.
    Log("warn ", "Could not load sky texture %s - using procedural sky", s.sky_texture.c_str());
  }
  std::vector<float> gradient(static_cast<size_t>(kGradientWidth) * kGradientHeight * 3);
  for (int r = 0; r < kGradientHeight; ++r) {
    // The sine of the latitude at the row's centre, top row first: row 0 gives sin(0.496 pi) =
    // 0.9999, row 127 gives -0.9999. Only the height varies, so one colour fills the whole row.
    const float y = std::sin((1.0f - (r + 0.5f) / kGradientHeight - 0.5f) * kPi);
    const glm::vec3 colour = SkyTint(s, glm::vec3(0.0f, y, 0.0f));
    for (int c = 0; c < kGradientWidth; ++c) {
      float* p = &gradient[(static_cast<size_t>(r) * kGradientWidth + c) * 3];
      p[0] = colour.r;
      p[1] = colour.g;
      p[2] = colour.b;
    }
  }
  UploadEnvironment(gradient.data(), kGradientWidth, kGradientHeight);
  ProjectEnvironmentSh(gradient.data(), kGradientWidth, kGradientHeight, sh);
  hdri = false;
  return true;
}

void SkyRenderer::RenderAtmosphere(const WorldSettings& s, const glm::vec3& towardsSun, const glm::vec3& sunLight) {
  // The storage is made anew when there is none or when UploadEnvironment wrote the texture last,
  // as that leaves another size and an RGB format. While the atmosphere stays on, a moving sun
  // reuses texture and framebuffer.
  if (texture == 0 || hdri || !physical) {
    if (texture == 0) glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // No pixels are passed, so this only allocates. Four channels, because OpenGL doesn't
    // guarantee that RGB16F can be rendered to.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, kAtmosphereWidth, kAtmosphereHeight, 0, GL_RGBA, GL_FLOAT, nullptr);
    SetEnvironmentSampling();
    if (framebuffer == 0) glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    if (vertex_array == 0) glGenVertexArrays(1, &vertex_array);
  }
  // The program is linked with the renderer's others; a sky that needs it first links it here.
  if (atmosphere.program == 0) CompileAtmosphere();

  // Bound again because the block above is skipped when the storage is reused.
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glViewport(0, 0, kAtmosphereWidth, kAtmosphereHeight);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  atmosphere.Use();
  // Points towards the sun, while the uniform of the same name in DrawSky gets the way the light
  // travels.
  atmosphere.SetVec3("uSunDir", Unit(towardsSun));
  atmosphere.SetVec3("uSunIllum", sunLight);
  atmosphere.SetVec3("uGround", s.ground);
  atmosphere.SetFloat("uAir", s.sky_air);
  atmosphere.SetFloat("uDust", s.sky_dust);
  atmosphere.SetFloat("uOzone", s.sky_ozone);
  atmosphere.SetFloat("uAltitude", s.sky_altitude);
  glBindVertexArray(vertex_array);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  // The texture stops being the render target before its mips are built from it.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);

  glBindTexture(GL_TEXTURE_2D, texture);
  glGenerateMipmap(GL_TEXTURE_2D);
  // log2(512) = 9, the 1 x 1 level.
  max_mip = std::floor(std::log2(static_cast<float>(kAtmosphereWidth)));
  std::vector<float> mip(64 * 32 * 3);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // Reads back to memory, so the CPU waits for the GPU to finish the draw and the mips. The alpha
  // channel is dropped to give the packed RGB that ProjectEnvironmentSh also gets from the other
  // sources.
  glGetTexImage(GL_TEXTURE_2D, 3, GL_RGB, GL_FLOAT, mip.data());
  ProjectEnvironmentSh(mip.data(), 64, 32, sh);
}

void SkyRenderer::UploadEnvironment(const float* rgb, int width, int height) {
  if (texture == 0) glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Redefines level 0 under the same texture name, so size and format may differ from the last
  // call. OpenGL has copied the pixels when this returns, and the caller still owns them.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB16F, width, height, 0, GL_RGB, GL_FLOAT, rgb);
  glGenerateMipmap(GL_TEXTURE_2D);
  SetEnvironmentSampling();
  // Rounded down for sides that aren't powers of two: 1000 gives 9, 256 gives 8.
  max_mip = std::floor(std::log2(static_cast<float>(std::max(1, std::max(width, height)))));
  if (vertex_array == 0) glGenVertexArrays(1, &vertex_array);  // the sky pass draws with it too
}

// Zeroing the names makes a second call harmless and has the next Update build everything again.
// The atmosphere program isn't touched; its own destructor deletes it.
void SkyRenderer::Release() {
  if (texture != 0) glDeleteTextures(1, &texture);
  if (framebuffer != 0) glDeleteFramebuffers(1, &framebuffer);
  if (vertex_array != 0) glDeleteVertexArrays(1, &vertex_array);
  texture = framebuffer = vertex_array = 0;
  key.clear();
}

SkyLight UpdateSky(SkyRenderer& sky, const WorldSettings& s, bool hasSun, const glm::vec3& sunDirection,
                   const glm::vec3& sunColor) {
  SkyLight light;
  if (hasSun)
    light.towards_sun = Unit(-sunDirection);
  else if (glm::length(s.sun_direction) > 0.0f)
    light.towards_sun = Unit(s.sun_direction);
  else
    light.towards_sun = glm::normalize(glm::vec3(0.4f, 0.7f, 0.6f));
  // Without a sun the atmosphere is still lit, by a light of 3 in each channel, but the sun colour
  // handed on is black. Update must come before the tests below, since it sets `physical` and
  // `hdri`.
  sky.Update(s, light.towards_sun, hasSun ? sunColor : glm::vec3(3.0f));
  light.sun_color = hasSun ? sunColor : glm::vec3(0.0f);
  if (sky.physical && hasSun) light.sun_color *= SunTransmittance(s, light.towards_sun);
  if (sky.hdri || sky.physical) {
    light.intensity = s.sky_strength;
    // An ambient setting of 0.6 is neutral: with strength 2, 0.6 gives 2 and 0.3 gives 1.
    light.ambient = s.sky_strength * s.ambient / 0.6f;
  } else {
    // The gradient ignores sky_strength and keeps a floor: ambient 0.6 gives 0.72, anything under
    // 0.2 gives 0.24.
    light.intensity = std::max(0.2f, s.ambient) * 1.2f;
    light.ambient = s.ambient;
  }
  return light;
}

SkyDraw SkyStep(SkyRenderer& sky, Scene& scene, const Camera& camera, float aspect, SkyLight* lightOut) {
  bool hasSun = false;
  glm::vec3 sunDirection(0.0f, -1.0f, 0.0f), sunColor(0.0f);
  scene.registry.View<Light, WorldTransform>().Each([&](Entity, Light& light, WorldTransform& wt) {
    // The first usable light of kind 0 wins; later ones are passed over.
    if (hasSun || light.kind != 0 || !LampUsable(light)) return;
    const glm::vec3 axis = -glm::vec3(wt.world[2]);
    // Written as a negated comparison so that NaN is rejected along with zero. The light is then
    // skipped and a later one can still be the sun.
    if (!(glm::dot(axis, axis) > 0.0f) || !std::isfinite(glm::dot(axis, axis))) return;
    hasSun = true;
    sunDirection = glm::normalize(axis);
    sunColor = LampPower(light);
  });
  const SkyLight light = UpdateSky(sky, scene.settings, hasSun, sunDirection, sunColor);
  if (lightOut) *lightOut = light;
  SkyDraw draw;
  glm::mat4 viewProjection = camera.Projection(aspect) * camera.View();
  // Orthographic rays are all parallel and would show a single point of the sky across the screen.
  if (camera.ortho)
    viewProjection = glm::perspective(glm::radians(camera.fov + camera.fov_offset), aspect, 0.1f, 100.0f) *
                     glm::lookAt(camera.position, camera.position + camera.Forward(), camera.Up());
  draw.inverse_view_projection = glm::inverse(viewProjection);
  draw.camera_position = camera.position;
  draw.intensity = light.intensity;
  draw.has_sun = hasSun;
  draw.sun_direction = sunDirection;
  draw.sun_color = light.sun_color;
  return draw;
}

void DrawSky(Shader& program, const SkyRenderer& sky, const SkyDraw& d) {
  if (program.program == 0 || sky.texture == 0) return;
  glDepthMask(GL_FALSE);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  program.Use();
  program.SetMat4("uInvViewProj", d.inverse_view_projection);
  program.SetVec3("uCameraPos", d.camera_position);
  program.SetFloat("uSkyIntensity", d.intensity);
  program.SetInt("uHasSun", d.has_sun ? 1 : 0);
  program.SetVec3("uSunDir", d.sun_direction);
  program.SetVec3("uSunColor", d.sun_color);
  program.SetInt("uPhysical", sky.physical ? 1 : 0);
  // The three vectors lie one after another and go up as one array of twelve floats. SkyStep
  // leaves them at zero.
  glUniform4fv(program.Location("uClouds"), 3, glm::value_ptr(d.clouds[0]));
  // No sampler uniform is set here, so the program must already read the environment from unit 6.
  // Unit 0 is made active again for the code that follows.
  glActiveTexture(GL_TEXTURE0 + 6);
  glBindTexture(GL_TEXTURE_2D, sky.texture);
  glActiveTexture(GL_TEXTURE0);
  glBindVertexArray(sky.vertex_array);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  // Depth clears obey this mask too, so leaving it off would stop the next one from working.
  glDepthMask(GL_TRUE);
}

}  // namespace qs

// The OpenGL renderer's sky environment: an equirectangular texture made from the level's HDR image,
// its physical atmosphere (rendered by atmosphere.frag into 512 x 256 RGBA16F) or the three-colour
// gradient, and the sky's SH (its ambient light). Remade only when its key changes: the image file
// and its last write time, the gradient colours, or the atmosphere's inputs at the key's precision.
//
// Use: CompileAtmosphere once with the renderer's programs; Update every frame before drawing,
// then read `texture`, `max_mip`, `sh`, `hdri` and `physical`; DrawSky draws the sky behind the
// scene with sky.frag; Release at shut-down. Main thread only, with the OpenGL context current.
#pragma once

#include <cstdint>
#include <string>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/Environment.h"
#include "render/Shader.h"

namespace qs {

struct WorldSettings;
class Scene;
struct Camera;

class SkyRenderer {
 public:
  uint32_t texture = 0;       // the environment texture; 0 before the first Update
  uint32_t framebuffer = 0;   // the atmosphere's render target
  Shader atmosphere;          // fullscreen.vert + atmosphere.frag
  uint32_t vertex_array = 0;  // the empty vertex array of the full-screen triangle
  float max_mip = 0.0f;       // floor(log2 of the environment's larger side)
  Sh9 sh;                     // the sky's irradiance / pi
  bool hdri = false;          // the environment is an image file
  bool physical = false;      // the environment is the physical atmosphere (its 512 x 256 storage)
  std::string key;            // what the environment was made from; empty at first

  SkyRenderer() = default;
  SkyRenderer(const SkyRenderer&) = delete;
  SkyRenderer& operator=(const SkyRenderer&) = delete;

  // Links the atmosphere program; false (the link failure logged by the program) when it fails.
  bool CompileAtmosphere();
  // Makes the environment and the SH current for the settings, the direction towards the sun and
  // the sun's light before the atmosphere; true when it remade them in this call. An image that
  // can't be read logs "Could not load sky texture %s - using procedural sky" and gives the
  // gradient, not tried again until the key changes.
  bool Update(const WorldSettings& settings, const glm::vec3& towardsSun, const glm::vec3& sunLight);
  // Renders the physical atmosphere into the texture, makes its mips and projects the SH from mip 3.
  // Leaves the viewport, the framebuffer (0) and the render states as it set them.
  void RenderAtmosphere(const WorldSettings& settings, const glm::vec3& towardsSun, const glm::vec3& sunLight);
  // Uploads an equirectangular RGB float image (rows top to bottom) as the texture with its mips.
  void UploadEnvironment(const float* rgb, int width, int height);
  // Deletes the texture, framebuffer and vertex array that exist and forgets the key; no OpenGL call
  // when none was made.
  void Release();
};

// What the sky pass draws with (sky.frag's uniforms).
struct SkyDraw {
  glm::mat4 inverse_view_projection{1.0f};
  glm::vec3 camera_position{0.0f};
  float intensity = 1.0f;
  bool has_sun = false;
  glm::vec3 sun_direction{0.0f, -1.0f, 0.0f};  // the way the sun's light travels
  glm::vec3 sun_color{0.0f};
  glm::vec4 clouds[3] = {glm::vec4(0.0f), glm::vec4(0.0f), glm::vec4(0.0f)};
};

// The frame's sky light after the sky step.
struct SkyLight {
  glm::vec3 towards_sun{0.0f, 1.0f, 0.0f};  // unit
  glm::vec3 sun_color{0.0f};  // the sun's light, through the physical atmosphere while it is on
  float intensity = 1.0f;     // the sky image's brightness
  float ambient = 1.0f;       // the ambient light's strength
};

// The frame's sky step: the direction towards the sun (the sun's when there is one, else the world's
// sky sun direction, else (0.4, 0.7, 0.6) normalised) and the sky's light go to Update; the sun's
// colour is dimmed by the atmosphere when the physical sky was drawn; the intensities follow the
// sky's source. `sunDirection` is the way the sun's light travels.
SkyLight UpdateSky(SkyRenderer& sky, const WorldSettings& settings, bool hasSun, const glm::vec3& sunDirection,
                   const glm::vec3& sunColor);

// The OpenGL frame's sky step: finds the scene's sun, runs UpdateSky and gives what the sky pass
// draws with for the camera (an orthographic camera sees the sky through a perspective of its field
// of view). `aspect` is the display's width over height.
SkyDraw SkyStep(SkyRenderer& sky, Scene& scene, const Camera& camera, float aspect, SkyLight* light = nullptr);

// Draws the sky behind everything into the bound framebuffer's colour attachment 0 with the sky
// program (a full-screen triangle, depth writes and face culling off, depth writes on afterwards).
void DrawSky(Shader& program, const SkyRenderer& sky, const SkyDraw& draw);

}  // namespace qs

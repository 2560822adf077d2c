// Baked lighting in the OpenGL renderer: the level's lightmap and probe grid, loaded when the
// world's paths change, the streamed cells' lightmaps and probe grids as layers of two arrays with
// the table of which cell uses which layer, and the sky light a direction receives.
#include "render/Renderer.h"

#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "render/CellLighting.h"
#include "scene/Texture.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <stb_image.h>

namespace qs {
namespace {

void DeleteTexture(uint32_t& name) {
  if (name != 0) glDeleteTextures(1, &name);
  name = 0;
}

void LinearClamped(GLenum target) {
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, 0);
}

}  // namespace

void Renderer::LoadLightmap(const std::string& path) {
  if (path == lightmap_path) return;
  lightmap_path = path;
  DeleteTexture(lightmap_texture);
  if (path.empty()) return;
  int width = 0, height = 0, channels = 0;
  float* rgb = stbi_loadf(path.c_str(), &width, &height, &channels, 3);
  if (rgb == nullptr || width <= 0 || height <= 0) {
    if (rgb != nullptr) stbi_image_free(rgb);
    Log("warn ", "Could not load lightmap %s", path.c_str());
    return;
  }
  glGenTextures(1, &lightmap_texture);
  glBindTexture(GL_TEXTURE_2D, lightmap_texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB16F, width, height, 0, GL_RGB, GL_FLOAT, rgb);
  LinearClamped(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, 0);
  stbi_image_free(rgb);
  Log("info ", "Baked lighting: %s (%dx%d)", path.c_str(), width, height);
}

void Renderer::LoadLightProbes(const std::string& path) {
  if (path == probe_path) return;
  probe_path = path;
  probe_grid.Clear();
  DeleteTexture(probe_texture);
  if (path.empty() || !probe_grid.Load(path)) return;
  const std::vector<glm::vec4> texels = probe_grid.PackTexels();
  glGenTextures(1, &probe_texture);
  glBindTexture(GL_TEXTURE_3D, probe_texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA16F, probe_grid.nx * 9, probe_grid.ny, probe_grid.nz, 0, GL_RGBA, GL_FLOAT,
               texels.data());
  LinearClamped(GL_TEXTURE_3D);
  glBindTexture(GL_TEXTURE_3D, 0);
  Log("info ", "Light probes: %s (%dx%dx%d, %.2f m)", path.c_str(), probe_grid.nx, probe_grid.ny, probe_grid.nz,
      static_cast<double>(probe_grid.spacing));
}

void Renderer::UploadCellLighting() {
  if (cell_lighting == nullptr || !cell_lighting->enabled || cell_lighting->slots.empty()) return;
  CellLighting& cells = *cell_lighting;
  std::vector<int32_t> changed = cells.TakeDirtyCells();
  const auto slotCount = static_cast<int32_t>(cells.slots.size());
  if (static_cast<int64_t>(cells.generation) != cell_layout_seen) {
    // New slot count or sizes: the arrays are remade and every slot is written again.
    cell_layout_seen = cells.generation;
    DeleteTexture(cell_lightmap_array);
    DeleteTexture(cell_probe_array);
    cell_lightmap_size = 0;
    cell_probe_counts = glm::ivec3(0);
    changed.resize(static_cast<size_t>(slotCount));
    for (int32_t s = 0; s < slotCount; ++s) changed[static_cast<size_t>(s)] = s;
  }
  if (cell_lightmap_array == 0 && cells.lightmap_size > 0) {
    cell_lightmap_size = cells.lightmap_size;
    cell_lightmap_array = MakeTextureArray32F(slotCount, cell_lightmap_size, cell_lightmap_size, GL_LINEAR);
  }
  if (cell_probe_array == 0 && cells.probe_nx > 0 && cells.probe_ny > 0 && cells.probe_nz > 0) {
    cell_probe_counts = {cells.probe_nx, cells.probe_ny, cells.probe_nz};
    cell_probe_array = MakeTextureArray32F(slotCount, cell_probe_counts.x * 9, cell_probe_counts.y * cell_probe_counts.z,
                                           GL_NEAREST);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  const size_t lightmapFloats = static_cast<size_t>(cell_lightmap_size) * cell_lightmap_size * 4;
  for (int32_t s : changed) {
    if (s < 0 || s >= slotCount) continue;
    CellLightingSlot& slot = cells.slots[static_cast<size_t>(s)];
    if (slot.cell < 0) continue;
    if (cell_lightmap_array != 0 && !slot.lightmap.empty() && slot.lightmap.size() >= lightmapFloats) {
      glBindTexture(GL_TEXTURE_2D_ARRAY, cell_lightmap_array);
      glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, s, cell_lightmap_size, cell_lightmap_size, 1, GL_RGBA, GL_FLOAT,
                      slot.lightmap.data());
      // The GPU holds it now; a streamed world would otherwise keep every cell's pixels twice.
      slot.lightmap.clear();
      slot.lightmap.shrink_to_fit();
    }
    const LightProbeGrid& grid = slot.probes;
    if (cell_probe_array != 0 && !grid.Empty() && grid.nx == cell_probe_counts.x && grid.ny == cell_probe_counts.y &&
        grid.nz == cell_probe_counts.z) {
      const std::vector<glm::vec4> texels = grid.PackTexels();
      glBindTexture(GL_TEXTURE_2D_ARRAY, cell_probe_array);
      glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, s, grid.nx * 9, grid.ny * grid.nz, 1, GL_RGBA, GL_FLOAT,
                      texels.data());
    }
  }
  glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
  const size_t tableCells = static_cast<size_t>(std::max(cells.width, 0)) * static_cast<size_t>(std::max(cells.height, 0));
  if (changed.empty() || tableCells == 0 || cells.table.size() < tableCells) return;
  if (cell_slot_table == 0) {
    glGenTextures(1, &cell_slot_table);
    glBindTexture(GL_TEXTURE_2D, cell_slot_table);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  }
  glBindTexture(GL_TEXTURE_2D, cell_slot_table);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RG32F, cells.width, cells.height, 0, GL_RG, GL_FLOAT, cells.table.data());
  glBindTexture(GL_TEXTURE_2D, 0);
}

void Renderer::BindLightmap(Shader& shader) {
  shader.SetInt("uHasLightmap", lightmap_texture != 0 ? 1 : 0);
  glActiveTexture(GL_TEXTURE0 + 10);
  glBindTexture(GL_TEXTURE_2D, lightmap_texture != 0 ? lightmap_texture : (startup.black ? startup.black->gl_name : 0));
}

void Renderer::BindProbes(Shader& shader) {
  const bool on = probe_texture != 0 && settings.light_probes;
  shader.SetInt("uHasProbes", on ? 1 : 0);
  shader.SetVec3("uProbeOrigin", probe_grid.origin);
  shader.SetVec3("uProbeSpacing", glm::vec3(probe_grid.spacing));
  glUniform3i(shader.Location("uProbeDims"), probe_grid.nx, probe_grid.ny, probe_grid.nz);
  glActiveTexture(GL_TEXTURE0 + 11);
  glBindTexture(GL_TEXTURE_3D, probe_texture);
}

void Renderer::BindCellLighting(Shader& shader) {
  const CellLighting* cells = cell_lighting;
  const bool on = cells != nullptr && cells->enabled && !cells->slots.empty() && cell_slot_table != 0;
  if (on) {
    shader.SetVec4("uCellGrid", glm::vec4(cells->grid_min_x, cells->grid_min_y, cells->width, cells->height));
    shader.SetVec4("uCellProbe", glm::vec4(cells->cell_size, cells->probe_spacing, cells->probe_bottom,
                                           cell_probe_array != 0 && settings.light_probes ? 1.0f : 0.0f));
  } else {
    shader.SetVec4("uCellGrid", glm::vec4(0.0f));
    shader.SetVec4("uCellProbe", glm::vec4(0.0f));
  }
  shader.SetVec3("uCellProbeDims", glm::vec3(cell_probe_counts));
  shader.SetInt("uHasCellLightmaps", on && cell_lightmap_array != 0 ? 1 : 0);
  const uint32_t names[3] = {on ? cell_lightmap_array : 0u, on ? cell_probe_array : 0u, on ? cell_slot_table : 0u};
  for (uint32_t k = 0; k < 3; ++k) {
    glActiveTexture(GL_TEXTURE0 + 17 + k);
    glBindTexture(k == 2 ? GL_TEXTURE_2D : GL_TEXTURE_2D_ARRAY, names[k]);
  }
}

void Renderer::ReleaseBakedLighting() {
  for (uint32_t* name : {&lightmap_texture, &probe_texture, &cell_lightmap_array, &cell_probe_array, &cell_slot_table})
    DeleteTexture(*name);
  lightmap_path.clear();
  probe_path.clear();
  probe_grid.Clear();
  cell_layout_seen = -1;
  cell_lightmap_size = 0;
  cell_probe_counts = glm::ivec3(0);
}

glm::vec3 SkyIrradiance(const Renderer& renderer, const glm::vec3& direction) {
  const float length = glm::length(direction);
  const bool usable = std::isfinite(length) && length > 0.0f;
  if (renderer.vulkan.sky_irradiance) {
    if (usable) return renderer.vulkan.sky_irradiance(direction / length);
    // The six axes' mean of an SH9 evaluation is its constant term: the sky's average.
    glm::vec3 sum(0.0f);
    for (const glm::vec3& axis : {glm::vec3(1, 0, 0), glm::vec3(-1, 0, 0), glm::vec3(0, 1, 0), glm::vec3(0, -1, 0),
                                  glm::vec3(0, 0, 1), glm::vec3(0, 0, -1)})
      sum += renderer.vulkan.sky_irradiance(axis);
    return sum / 6.0f;
  }
  if (!usable) return 0.282095f * renderer.sky.sh.Coefficient(0) * renderer.sky_intensity;
  return EvalSh9(renderer.sky.sh, direction / length) * renderer.sky_intensity;
}

}  // namespace qs

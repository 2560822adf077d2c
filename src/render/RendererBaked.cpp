// Baked lighting in the OpenGL renderer: the level's lightmap and probe grid, loaded when the
// world's paths change, the streamed cells' lightmaps and probe grids as layers of two arrays with
// the table of which cell uses which layer, and the sky light a direction receives.
#include "render/RendererCore.h"

#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "render/CellLighting.h"
#include "scene/Texture.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <stb_image.h>

namespace qs {
namespace {

// Zeroing the name makes a repeated call harmless and marks the texture as absent for the loaders
// and binders below, which test for 0.
void DeleteTexture(uint32_t& name) {
  if (name != 0) glDeleteTextures(1, &name);
  name = 0;
}

// Sets the texture bound to the target on the active unit, so callers bind first. WRAP_R matters
// to the 3D probe texture; sampling a 2D one ignores it.
void LinearClamped(GLenum target) {
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, 0);
}

}  // namespace

void Renderer::Core::LoadLightmap(const std::string& path) {
  if (path == m_lightmapPath) return;
  // Recorded before loading, so a file that fails is not tried again on each call; it stays
  // without a lightmap until the path changes or NewLevel puts "?" here.
  m_lightmapPath = path;
  DeleteTexture(m_lightmapTexture);
  if (path.empty()) return;
  int width = 0, height = 0, channels = 0;
  // The 3 must agree with GL_RGB in the upload, which reads three floats a pixel.
  float* rgb = LoadOutsideImageFloat(path, &width, &height, &channels, 3);
  if (rgb == nullptr || width <= 0 || height <= 0) {
    if (rgb != nullptr) stbi_image_free(rgb);
    Log("warn ", "Could not load lightmap %s", path.c_str());
    return;
  }
  glGenTextures(1, &m_lightmapTexture);
  glBindTexture(GL_TEXTURE_2D, m_lightmapTexture);
  // Pixel-store state outlives the call that set it. Rows here are 12 bytes a pixel, so an
  // alignment of 4 adds no padding; with 8, a 3-pixel row of 36 bytes would be read as 40.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB16F, width, height, 0, GL_RGB, GL_FLOAT, rgb);
  LinearClamped(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, 0);
  stbi_image_free(rgb);
  Log("info ", "Baked lighting: %s (%dx%d)", path.c_str(), width, height);
}

void Renderer::Core::LoadLightProbes(const std::string& path) {
  if (path == m_probePath) return;
  m_probePath = path;
  // Cleared ahead of the early return, so an empty path leaves no old origin or counts for
  // BindProbes. A loaded grid stays in memory after the upload because BindProbes and
  // ActiveProbeGrid read it.
  m_probeGrid.Clear();
  DeleteTexture(m_probeTexture);
  if (path.empty() || !m_probeGrid.Load(path)) return;
  const std::vector<glm::vec4> texels = m_probeGrid.PackTexels();
  glGenTextures(1, &m_probeTexture);
  glBindTexture(GL_TEXTURE_3D, m_probeTexture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // Each probe takes nine texels, all counted in the width: a 4 x 3 x 5 grid makes a 36 x 3 x 5
  // texture.
  glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA16F, m_probeGrid.nx * 9, m_probeGrid.ny, m_probeGrid.nz, 0, GL_RGBA, GL_FLOAT,
               texels.data());
  LinearClamped(GL_TEXTURE_3D);
  glBindTexture(GL_TEXTURE_3D, 0);
  Log("info ", "Light probes: %s (%dx%dx%d, %.2f m)", path.c_str(), m_probeGrid.nx, m_probeGrid.ny, m_probeGrid.nz,
      static_cast<double>(m_probeGrid.spacing));
}

// Brings the GPU copy in step with the streamed cells: takes the changed list, remakes the arrays
// if the layout is new, writes one layer per changed slot, then replaces the table. Slot s is
// layer s in both arrays. The guard comes before TakeDirtyCells, so the list isn't taken while
// cell lighting is off.
void Renderer::Core::UploadCellLighting() {
  if (m_cellLighting == nullptr || !m_cellLighting->enabled || m_cellLighting->slots.empty()) return;
  CellLighting& cells = *m_cellLighting;
  std::vector<int32_t> changed = cells.TakeDirtyCells();
  const auto slotCount = static_cast<int32_t>(cells.slots.size());
  // m_cellLayoutSeen is -1 at first and after ReleaseBakedLighting, which differs from any
  // non-negative generation, so the next upload goes through the full remake.
  if (static_cast<int64_t>(cells.generation) != m_cellLayoutSeen) {
    // New slot count or sizes: the arrays are remade and every slot is written again.
    m_cellLayoutSeen = cells.generation;
    // Deleting also zeroes the names, which is what makes the two creation blocks below run again.
    DeleteTexture(m_cellLightmapArray);
    DeleteTexture(m_cellProbeArray);
    m_cellLightmapSize = 0;
    m_cellProbeCounts = glm::ivec3(0);
    changed.resize(static_cast<size_t>(slotCount));
    for (int32_t s = 0; s < slotCount; ++s) changed[static_cast<size_t>(s)] = s;
  }
  if (m_cellLightmapArray == 0 && cells.lightmap_size > 0) {
    m_cellLightmapSize = cells.lightmap_size;
    m_cellLightmapArray = MakeTextureArray32F(slotCount, m_cellLightmapSize, m_cellLightmapSize, GL_LINEAR);
  }
  if (m_cellProbeArray == 0 && cells.probe_nx > 0 && cells.probe_ny > 0 && cells.probe_nz > 0) {
    m_cellProbeCounts = {cells.probe_nx, cells.probe_ny, cells.probe_nz};
    // The z slices are stacked in the height: 4 x 3 x 5 probes make a layer 36 wide and 15 high,
    // with slice 1 starting at row 3. Nearest filtering keeps row 2 (the end of slice 0) from
    // blending with row 3.
    m_cellProbeArray = MakeTextureArray32F(slotCount, m_cellProbeCounts.x * 9, m_cellProbeCounts.y * m_cellProbeCounts.z,
                                           GL_NEAREST);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // Four floats a texel: a 64-texel side needs 16384. A slot with fewer is skipped, since the
  // upload would read past its end.
  const size_t lightmapFloats = static_cast<size_t>(m_cellLightmapSize) * m_cellLightmapSize * 4;
  for (int32_t s : changed) {
    if (s < 0 || s >= slotCount) continue;
    CellLightingSlot& slot = cells.slots[static_cast<size_t>(s)];
    // A slot without a cell has nothing to write, but its entry in the changed list still causes
    // the table to be sent again below.
    if (slot.cell < 0) continue;
    if (m_cellLightmapArray != 0 && !slot.lightmap.empty() && slot.lightmap.size() >= lightmapFloats) {
      glBindTexture(GL_TEXTURE_2D_ARRAY, m_cellLightmapArray);
      glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, s, m_cellLightmapSize, m_cellLightmapSize, 1, GL_RGBA, GL_FLOAT,
                      slot.lightmap.data());
      // The GPU holds it now; a streamed world would otherwise keep every cell's pixels twice.
      slot.lightmap.clear();
      // clear() alone keeps the capacity; this asks for the memory back.
      slot.lightmap.shrink_to_fit();
    }
    const LightProbeGrid& grid = slot.probes;
    // The counts must match the array's exactly, as they set both the size of the region written
    // and how its rows divide into slices.
    if (m_cellProbeArray != 0 && !grid.Empty() && grid.nx == m_cellProbeCounts.x && grid.ny == m_cellProbeCounts.y &&
        grid.nz == m_cellProbeCounts.z) {
      const std::vector<glm::vec4> texels = grid.PackTexels();
      glBindTexture(GL_TEXTURE_2D_ARRAY, m_cellProbeArray);
      glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, s, grid.nx * 9, grid.ny * grid.nz, 1, GL_RGBA, GL_FLOAT,
                      texels.data());
    }
  }
  glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
  // Clamped before the cast, because a negative size would turn into a huge unsigned one.
  const size_t tableCells = static_cast<size_t>(std::max(cells.width, 0)) * static_cast<size_t>(std::max(cells.height, 0));
  if (changed.empty() || tableCells == 0 || cells.table.size() < tableCells) return;
  if (m_cellSlotTable == 0) {
    glGenTextures(1, &m_cellSlotTable);
    glBindTexture(GL_TEXTURE_2D, m_cellSlotTable);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  }
  glBindTexture(GL_TEXTURE_2D, m_cellSlotTable);
  // Respecifies the whole image instead of updating it, so the table can change width or height
  // under the same name.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RG32F, cells.width, cells.height, 0, GL_RG, GL_FLOAT, cells.table.data());
  glBindTexture(GL_TEXTURE_2D, 0);
}

// Leaves unit 10 active, so a caller that binds textures afterwards must choose its unit.
void Renderer::Core::BindLightmap(Shader& shader) {
  shader.SetInt("uHasLightmap", m_lightmapTexture != 0 ? 1 : 0);
  glActiveTexture(GL_TEXTURE0 + 10);
  glBindTexture(GL_TEXTURE_2D, m_lightmapTexture != 0 ? m_lightmapTexture : (m_startup.black ? m_startup.black->gl_name : 0));
}

// The shader must be the program in use, because glUniform3i writes to the current one. With the
// setting off the texture is still bound, and uHasProbes alone tells the shader not to use it.
void Renderer::Core::BindProbes(Shader& shader) {
  const bool on = m_probeTexture != 0 && m_settings.light_probes;
  shader.SetInt("uHasProbes", on ? 1 : 0);
  shader.SetVec3("uProbeOrigin", m_probeGrid.origin);
  shader.SetVec3("uProbeSpacing", glm::vec3(m_probeGrid.spacing));
  glUniform3i(shader.Location("uProbeDims"), m_probeGrid.nx, m_probeGrid.ny, m_probeGrid.nz);
  glActiveTexture(GL_TEXTURE0 + 11);
  glBindTexture(GL_TEXTURE_3D, m_probeTexture);
}

void Renderer::Core::BindCellLighting(Shader& shader) {
  const CellLighting* cells = m_cellLighting;
  // The table is made last in UploadCellLighting and can be missing while slots exist; without it
  // a cell can't be matched to its layer, so everything is reported off.
  const bool on = cells != nullptr && cells->enabled && !cells->slots.empty() && m_cellSlotTable != 0;
  if (on) {
    shader.SetVec4("uCellGrid", glm::vec4(cells->grid_min_x, cells->grid_min_y, cells->width, cells->height));
    // The last component is the probes' on flag; the lightmaps have their own in
    // uHasCellLightmaps, so either can be used without the other.
    shader.SetVec4("uCellProbe", glm::vec4(cells->cell_size, cells->probe_spacing, cells->probe_bottom,
                                           m_cellProbeArray != 0 && m_settings.light_probes ? 1.0f : 0.0f));
  } else {
    shader.SetVec4("uCellGrid", glm::vec4(0.0f));
    shader.SetVec4("uCellProbe", glm::vec4(0.0f));
  }
  shader.SetVec3("uCellProbeDims", glm::vec3(m_cellProbeCounts));
  shader.SetInt("uHasCellLightmaps", on && m_cellLightmapArray != 0 ? 1 : 0);
  // Unit 17 gets the lightmaps, 18 the probes and 19 the table, the one plain 2D texture. When
  // off, 0 is bound to each so no old texture stays there.
  const uint32_t names[3] = {on ? m_cellLightmapArray : 0u, on ? m_cellProbeArray : 0u, on ? m_cellSlotTable : 0u};
  for (uint32_t k = 0; k < 3; ++k) {
    glActiveTexture(GL_TEXTURE0 + 17 + k);
    glBindTexture(k == 2 ? GL_TEXTURE_2D : GL_TEXTURE_2D_ARRAY, names[k]);
  }
}

void Renderer::Core::ReleaseBakedLighting() {
  for (uint32_t* name : {&m_lightmapTexture, &m_probeTexture, &m_cellLightmapArray, &m_cellProbeArray, &m_cellSlotTable})
    DeleteTexture(*name);
  // With the paths forgotten, asking for the same file again loads it instead of returning early.
  m_lightmapPath.clear();
  m_probePath.clear();
  m_probeGrid.Clear();
  m_cellLayoutSeen = -1;
  m_cellLightmapSize = 0;
  m_cellProbeCounts = glm::ivec3(0);
}

glm::vec3 SkyIrradiance(const Renderer& owner, const glm::vec3& direction) {
  const Renderer::Core& renderer = owner.Internals();
  const float length = glm::length(direction);
  // Rejects zero, NaN and infinity before the division by length. Very long vectors fail too: a
  // component of 1e20 squares past the float range, the length becomes infinite and the average is
  // returned.
  const bool usable = std::isfinite(length) && length > 0.0f;
  if (renderer.m_vulkan.sky_irradiance) {
    if (usable) return renderer.m_vulkan.sky_irradiance(direction / length);
    // The six axes' mean of an SH9 evaluation is its constant term: the sky's average.
    glm::vec3 sum(0.0f);
    for (const glm::vec3& axis : {glm::vec3(1, 0, 0), glm::vec3(-1, 0, 0), glm::vec3(0, 1, 0), glm::vec3(0, -1, 0),
                                  glm::vec3(0, 0, 1), glm::vec3(0, 0, -1)})
      sum += renderer.m_vulkan.sky_irradiance(axis);
    // Opposite axes cancel the linear terms. The quadratic ones also sum to zero: 3z² - 1 gives 2
    // twice and -1 four times.
    return sum / 6.0f;
  }
  // 0.282095 is the constant SH basis function, 1 / (2√π), so this reaches the average without
  // sampling axes. The intensity is applied on this renderer's own paths; the hook's answer is
  // returned as it comes.
  if (!usable) return 0.282095f * renderer.m_sky.sh.Coefficient(0) * renderer.m_skyIntensity;
  return EvalSh9(renderer.m_sky.sh, direction / length) * renderer.m_skyIntensity;
}

}  // namespace qs

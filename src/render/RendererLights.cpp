// The frame's lamp shadows: which faces get atlas tiles, which of them are redrawn, and the shadow
// pass that draws the sun's cascades and those faces.
#include "render/RendererCore.h"

#include "app/core/GlLoader.h"
#include "render/Frustum.h"
#include "scene/Registry.h"

#include <algorithm>

#include <glm/geometric.hpp>

namespace qs {
namespace {

// Manages lamp shadows in an atlas of square tiles, one for a spot lamp and six for other lamps.
// ScheduleShadowFaces gives the requests tiles and fills the matrices, keys and planes per tile.
// After the items are gathered, CacheShadowFaces compares each scheduled face with what was last
// drawn there and returns those that differ. DrawShadows draws the sun's cascades and those faces,
// then records their new state in m_faceCache for the next comparison. The limit of still frames
// must match the one in RendererGather.cpp.
constexpr int kStillFrames = 30;
constexpr int kTileSize = 512;
constexpr int kTilesPerRow = 8;
constexpr uint32_t kShadowMatrixBinding = 3;

}  // namespace

// Rounds to the nearest pixel and never goes below 1 by 1: 1920 by 1080 at 0.67 gives 1286 by 724.
// Only TAA scales the picture.
glm::ivec2 Renderer::Core::RenderSize(glm::ivec2 display, int aa, float renderScale) {
  const float scale = aa == kAaTaa ? std::clamp(renderScale, 0.5f, 1.0f) : 1.0f;
  return glm::max(glm::ivec2(static_cast<int>(std::lround(display.x * scale)),
                             static_cast<int>(std::lround(display.y * scale))),
                  glm::ivec2(1));
}

void Renderer::Core::ScheduleShadowFaces(FrameLights& frame, ShadowFaces& faces) {
  std::vector<ShadowRequest>& requests = frame.requests;
  // Lower keys are served first. The stable sort keeps equal keys in request order, so lamps of
  // equal rank do not trade places through the sort.
  std::stable_sort(requests.begin(), requests.end(),
                   [](const ShadowRequest& a, const ShadowRequest& b) { return a.key < b.key; });
  std::vector<const ShadowRequest*> accepted;
  uint32_t count = 0;
  for (const ShadowRequest& request : requests) {
    const uint32_t needed = request.spot ? 1 : 6;
    // Skips this lamp but goes on: with three tiles left a lamp needing six is passed over, while
    // a later spot can still have one.
    if (count + needed > kShadowTiles) continue;
    count += needed;
    accepted.push_back(&request);
  }
  // The one step of the counter per raster frame. Motion stamps, the jitter and the choice of
  // shadow query all follow it.
  ++m_frameCounter;
  std::vector<int32_t> first(accepted.size(), -1);
  // Lamps that already hold tiles are looked up before any new run is allocated, so their drawn
  // faces can be kept.
  for (size_t i = 0; i < accepted.size(); ++i)
    first[i] = FindShadowTiles(static_cast<uint64_t>(accepted[i]->entity) * 8, accepted[i]->spot ? 1 : 6);
  bool failed = false;
  for (size_t i = 0; i < accepted.size(); ++i) {
    if (first[i] >= 0) continue;
    first[i] = AllocShadowTiles(static_cast<uint64_t>(accepted[i]->entity) * 8, accepted[i]->spot ? 1 : 6);
    failed = failed || first[i] < 0;
  }
  if (failed) {
    // The kept runs left the free tiles scattered: start over, which always fits.
    m_shadowAllocations.clear();
    // Runs may now land on tiles holding another lamp's depth, so no tile may pass as drawn.
    m_shadowTileValid.fill(0);
    for (size_t i = 0; i < accepted.size(); ++i)
      first[i] = AllocShadowTiles(static_cast<uint64_t>(accepted[i]->entity) * 8, accepted[i]->spot ? 1 : 6);
  }
  for (size_t i = 0; i < accepted.size(); ++i) {
    if (first[i] < 0) continue;
    const ShadowRequest& request = *accepted[i];
    GpuLight& light = frame.lights[request.index];
    // The lamp carries its first tile number, by which its matrices are found in the buffer that
    // DrawShadows uploads.
    light.params.z = static_cast<float>(first[i]);
    const glm::vec3 position(light.posRange);
    const float range = light.posRange.w;
    // Multiplying by 8 leaves room for the face number: entity 5 uses keys 40 to 45 for six faces,
    // or 40 alone as a spot.
    const uint64_t key = static_cast<uint64_t>(request.entity) * 8;
    const auto tile = static_cast<uint32_t>(first[i]);
    if (request.spot) {
      faces.matrices[tile] = SpotFaceMatrix(position, glm::vec3(light.dir), request.outer, range);
      faces.keys[tile] = key;
      faces.scheduled.push_back(tile);
      continue;
    }
    const bool area = light.params.w == 2.0f;
    const glm::vec3 facing(light.dir);
    for (uint32_t f = 0; f < 6; ++f) {
      faces.matrices[tile + f] = CubeFaceMatrix(position, static_cast<int>(f), range);
      faces.keys[tile + f] = key + f;
      // Only what lies more than 2 cm in front of an area lamp's surface casts into it.
      if (area) faces.planes[tile + f] = glm::vec4(facing, 0.02f - glm::dot(facing, position));
      faces.scheduled.push_back(tile + f);
    }
  }
}

// Returns the faces whose tile cannot be reused. Each needs the same key, matrix, plane and set of
// resting casters as when it was drawn, and no moving caster now or then.
std::vector<Renderer::Core::FaceRedraw> Renderer::Core::CacheShadowFaces(const ShadowFaces& faces) {
  std::vector<FaceRedraw> redraws;
  // Ends as the union of items over the faces to be redrawn, for which the cluster jobs are built.
  m_faceItems.assign(m_drawItems.size(), 0);
  std::vector<uint8_t> inFace(m_drawItems.size());
  for (uint32_t tile : faces.scheduled) {
    const std::array<glm::vec4, 6> planes = FrustumPlanes(faces.matrices[tile]);
    uint64_t hash = 0;
    bool dynamic = false;
    for (size_t i = 0; i < m_drawItems.size(); ++i) {
      const DrawItem& item = m_drawItems[i];
      inFace[i] = item.casts_shadows && (!item.has_box || BoxInFrustum(planes.data(), item.box_centre, item.box_half));
      if (!inFace[i]) continue;
      const uint32_t index = item.entity & kEntityIndexMask;
      // the sea's waves move under a grid that stands still
      if (index >= m_motionTable.size() || m_motionTable[index].entity != item.entity ||
          m_motionTable[index].still_frames < kStillFrames || ItemHasOcean(item)) {
        // One moving caster forces a redraw, so its part of the hash can be left out.
        dynamic = true;
        continue;
      }
      const uint64_t m = ((static_cast<uint64_t>(item.entity) << 32) ^ m_motionTable[index].still_id) * 0x9E3779B97F4A7C15ull;
      // A sum does not depend on the order of the items, so a reordered draw list alone causes no
      // redraw.
      hash += m ^ (m >> 29);
    }
    const FaceCacheRecord& record = m_faceCache[tile];
    // The record's dynamic flag forces one more redraw after a moving caster has left or come to
    // rest, which removes its old shadow from the tile.
    const bool reuse = m_settings.shadow_cache && m_shadowTileValid[tile] && record.key == faces.keys[tile] &&
                       record.matrix == faces.matrices[tile] && record.plane == faces.planes[tile] &&
                       record.hash == hash && !dynamic && !record.dynamic;
    if (reuse) continue;
    redraws.push_back({tile, FlagList(inFace), hash, dynamic});
    for (size_t i = 0; i < inFace.size(); ++i) m_faceItems[i] |= inFace[i];
  }
  return redraws;
}

// Draws the cascades and the listed lamp faces inside one timer query, then uploads the matrices
// of all tiles. The view number given to DrawItems is 1 to 4 for the cascades and 5 for lamp
// faces.
void Renderer::Core::DrawShadows(Scene& scene, bool hasSun, bool cascadeLists, const std::array<DrawList, 4>& cascadeDrawLists,
                           const ShadowFaces& faces, const std::vector<FaceRedraw>& redraws) {
  // Three queries take turns, so frame 10 reads slot 1, last used in frame 7. By then the result
  // is usually ready; asking sooner could make the CPU wait. The pending flag keeps a query that
  // was never run from being read.
  const auto slot = static_cast<size_t>(m_frameCounter % 3);
  const uint32_t query = m_startup.shadow_queries[slot];
  if (m_shadowQueryPending[slot]) {
    GLuint64 nanoseconds = 0;
    glGetQueryObjectui64v(query, GL_QUERY_RESULT, &nanoseconds);
    m_shadowMsLast = static_cast<float>(static_cast<double>(nanoseconds) / 1e6);
    m_shadowQueryPending[slot] = false;
  }
  // OpenGL allows one active GL_TIME_ELAPSED query, so nothing before glEndQuery may start
  // another.
  glBeginQuery(GL_TIME_ELAPSED, query);

  Shader& shader = m_programs.shadow;
  const int resolution = m_cachedShadowResolution;
  // The atlas is cleared for any sun, even without cascade lists, so shadows of an earlier frame
  // do not remain when they are turned off.
  if (hasSun) {
    glBindFramebuffer(GL_FRAMEBUFFER, m_startup.cascade_framebuffer);
    glViewport(0, 0, 2 * resolution, 2 * resolution);
    // A clear obeys the depth mask and would do nothing with it off.
    glDepthMask(GL_TRUE);
    glClear(GL_DEPTH_BUFFER_BIT);
  }
  if (hasSun && cascadeLists) {
    glDisable(GL_CULL_FACE);
    glEnable(GL_POLYGON_OFFSET_FILL);
    // Pushes the stored depth slightly away from the light, so lit surfaces do not shadow
    // themselves.
    glPolygonOffset(1.5f, 2.0f);
    shader.Use();
    shader.SetVec4("uClipPlane", glm::vec4(0, 0, 0, 1));
    shader.SetVec4("uUVTransform", glm::vec4(1, 1, 0, 0));
    shader.SetInt("uAlphaTest", 0);
    for (int c = 0; c < 4; ++c) {
      // Bit 0 of c picks the column and c / 2 the row: at 2048, cascade 3 starts at (2048, 2048).
      glViewport((c & 1) ? resolution : 0, resolution * (c / 2), resolution, resolution);
      shader.SetMat4("uLightViewProj", m_cascades.view_projection[c]);
      DrawItems(shader, cascadeDrawLists[c], false, false, c + 1, false);
      DrawSpriteShadows(scene, m_cascades.view_projection[c]);
    }
    glDisable(GL_POLYGON_OFFSET_FILL);
  }
  if (!redraws.empty()) {
    glBindFramebuffer(GL_FRAMEBUFFER, m_startup.local_framebuffer);
    glDisable(GL_CULL_FACE);
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(2.0f, 4.0f);
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    // A clear ignores the viewport. Without the scissor, clearing one tile would wipe the whole
    // atlas, including the faces kept from earlier frames.
    glEnable(GL_SCISSOR_TEST);
    shader.Use();
    shader.SetVec4("uUVTransform", glm::vec4(1, 1, 0, 0));
    shader.SetInt("uAlphaTest", 0);
    for (const FaceRedraw& face : redraws) {
      // Tile 13 lies in column 5 of row 1, so it starts at (2560, 512).
      const int x = static_cast<int>(face.tile % kTilesPerRow) * kTileSize;
      const int y = static_cast<int>(face.tile / kTilesPerRow) * kTileSize;
      glViewport(x, y, kTileSize, kTileSize);
      glScissor(x, y, kTileSize, kTileSize);
      glClear(GL_DEPTH_BUFFER_BIT);
      shader.SetMat4("uLightViewProj", faces.matrices[face.tile]);
      shader.SetVec4("uClipPlane", faces.planes[face.tile]);
      glEnable(GL_CLIP_DISTANCE0);
      DrawItems(shader, face.list, false, false, 5, false);
      glDisable(GL_CLIP_DISTANCE0);
      // Written only for faces drawn here. A reused face keeps its record, which still describes
      // what the tile holds.
      m_faceCache[face.tile] = {faces.keys[face.tile], faces.matrices[face.tile], faces.planes[face.tile], face.hash,
                               face.dynamic};
      m_shadowTileValid[face.tile] = 1;
      ++m_stats.shadow_redraws;
    }
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_POLYGON_OFFSET_FILL);
    // The plane stays in the shared program, so the last lamp's plane is replaced by one that cuts
    // nothing.
    shader.SetVec4("uClipPlane", glm::vec4(0, 0, 0, 1));
  }
  glEndQuery(GL_TIME_ELAPSED);
  m_shadowQueryPending[slot] = true;
  m_stats.shadow_ms = m_shadowMsLast;

  glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_startup.shadow_face_buffer);
  // Uploads every tile's matrix, not only the redrawn ones, because lamps with kept faces still
  // need theirs for lighting.
  glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof(glm::mat4) * kShadowTiles, faces.matrices.data(), GL_STREAM_DRAW);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kShadowMatrixBinding, m_startup.shadow_face_buffer);
  // Counts reused faces too, while shadow_redraws counts only those drawn this frame.
  m_stats.shadow_faces = static_cast<uint32_t>(faces.scheduled.size());
}

}  // namespace qs

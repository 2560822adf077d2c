// The draw path: dynamic items one primitive at a time, static batches as indirect multi-draws, and
// the object, morph and material uniforms on the way.
#include "render/RendererCore.h"

#include "anim/AnimComponents.h"
#include "app/core/GlLoader.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/MeshPool.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Texture.h"
#include "scene/Transform.h"

#include <algorithm>

#include <glm/matrix.hpp>

namespace qs {
namespace {

// Turns a DrawList into GL calls. DrawItems walks the dynamic slots first, one primitive at a
// time, then merges neighbouring visible batches into indirect multi-draws, and ends with the
// cluster groups. SetObjectTransform, DrawPrimitive and BindMaterial load the uniforms each draw
// depends on. The shader handed in has to be the current program, because some arrays go up
// through plain glUniform calls. Culling and winding are cached in locals of DrawItems, so
// whatever changes that GL state elsewhere must be followed by a cache reset.
constexpr size_t kMaxJoints = 128;
// Shared by the morph buffer and the previous positions; DrawPrimitive binds at most one of them
// for a draw.
constexpr uint32_t kMorphBinding = 4;
// SimulateFluids binds its grid to this same index, so the joints are bound again for each skinned
// object.
constexpr uint32_t kPreviousJointsBinding = 10;

const Material& DefaultMaterial() {
  static const Material material;
  return material;
}

// A null material counts as opaque, as does one with zero transmission and an alpha mode other
// than 2.
bool Blended(const Material* material) {
  return material != nullptr && (material->alpha_mode == 2 || material->transmission > 0.0f);
}

// With neither texture present the unit gets name 0, which clears what an earlier material left
// there. The unit stays active afterwards.
void BindUnit(uint32_t unit, const std::shared_ptr<Texture>& texture, const std::shared_ptr<Texture>& fallback) {
  const Texture* chosen = texture ? texture.get() : fallback.get();
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, chosen != nullptr ? chosen->gl_name : 0);
}

}  // namespace

// The cache holds 0, 1 or -1 for unknown; -1 equals neither state, so the next call is sure to
// reach GL.
void Renderer::Core::SetCulling(int& cache, bool wanted) {
  const int state = wanted ? 1 : 0;
  if (cache == state) return;
  if (wanted) {
    glEnable(GL_CULL_FACE);
  } else {
    glDisable(GL_CULL_FACE);
  }
  cache = state;
}

// A mirroring transform reverses the order of a triangle's corners on screen, so its front faces
// turn clockwise.
void Renderer::Core::SetWinding(int& cache, bool mirrored) {
  const int state = mirrored ? 1 : 0;
  if (cache == state) return;
  glFrontFace(mirrored ? GL_CW : GL_CCW);
  cache = state;
}

// Key -2 turns the filter off. Otherwise only materials whose graph program matches the current
// key pass, with null judged as the default material.
bool Renderer::Core::PassesMaterialKey(const Material* material) {
  if (m_materialProgramKey == -2) return true;
  return GraphProgramFor(material != nullptr ? *material : DefaultMaterial()) == m_materialProgramKey;
}

void Renderer::Core::DrawItems(Shader& shader, const DrawList& list, bool withMaterials, bool cullBackFaces, int vgSet,
                         bool skipAlphaMask, const PassFlags& pass) {
  int cull = -1;
  int winding = -1;
  // without materials only the ocean's grid moves: the depth program hears of it per draw
  bool oceanSet = false;
  const auto isOcean = [](const Material* material) { return material != nullptr && material->motion.x == 1.0f; };
  const auto markOcean = [&](const Material* material) {
    const bool sea = isOcean(material);
    // With materials BindMaterial writes uMotion itself. Without them the uniform is touched only
    // when the ocean state flips, which relies on it being zero at the start; the
    // markOcean(nullptr) after the batches puts it back.
    if (withMaterials || sea == oceanSet) return;
    shader.SetVec4("uMotion", glm::vec4(sea ? 1.0f : 0.0f, 0.0f, 0.0f, 0.0f));
    oceanSet = sea;
  };
  for (uint64_t k = list.first_dynamic; k < list.end_dynamic && k < m_dynamicSlots.size(); ++k) {
    const uint32_t d = m_dynamicSlots[k];
    const DrawItem& item = m_drawItems[d];
    bool transformSet = false;
    for (const MeshPrimitive& primitive : *item.primitives) {
      const Material* material = primitive.second.get();
      if (!primitive.first || Blended(material)) continue;
      // Put off until a primitive is really wanted, so an item with nothing but blended primitives
      // uploads no matrices or joints.
      if (!transformSet) {
        const glm::mat4 model = SetObjectTransform(shader, item.entity, *item.world, m_previousModelMatrices[d]);
        // The inverse transpose keeps normals perpendicular under uneven scale. For a skinned item
        // the model is the identity, and so is this.
        if (withMaterials) shader.SetMat4("uNormalMatrix", glm::transpose(glm::inverse(model)));
        transformSet = true;
      }
      if (withMaterials) {
        if (!PassesMaterialKey(material)) continue;
        BindMaterial(shader, material != nullptr ? *material : DefaultMaterial(), pass);
        // BindMaterial switches GL_CULL_FACE without telling the cache, so the cached value can no
        // longer be believed.
        cull = -1;
      }
      markOcean(material);
      SetCulling(cull, cullBackFaces && !(material != nullptr && material->double_sided));
      // Reads the item's own world matrix, since the one returned for a skinned item is the
      // identity and would never look mirrored.
      SetWinding(winding, Mirrored(*item.world));
      DrawPrimitive(shader, item.entity, *primitive.first);
    }
  }

  // The last dynamic item may have left skinning or morphing on, which must not reach the
  // instanced batches.
  shader.SetInt("uSkinned", 0);
  shader.SetInt("uMorphCount", 0);
  shader.SetInt("uInstanced", 1);
  if (glObjectsEnabled) glBindVertexArray(MeshPools::Get().vertex_array);
  const uint64_t end = std::min<uint64_t>(list.end_visible, m_visibleBatches.size());
  for (uint64_t i = list.first_visible; i < end;) {
    const Batch& head = m_batches[m_visibleBatches[i].batch];
    const bool headCull = cullBackFaces && !(head.material != nullptr && head.material->double_sided);
    uint64_t j = i + 1;
    // Extends the run while one set of GL state serves all its batches. With materials A, A, B the
    // runs are [0, 2) and [2, 3). Without materials A and B may still share a run if their culling
    // and ocean flags agree.
    while (j < end) {
      const Batch& next = m_batches[m_visibleBatches[j].batch];
      const bool compatible =
          withMaterials ? next.material == head.material
                        : (cullBackFaces && !(next.material != nullptr && next.material->double_sided)) == headCull &&
                              isOcean(next.material) == isOcean(head.material);
      // Winding is GL state and cannot change inside one multi-draw.
      if (!compatible || next.mirrored != head.mirrored) break;
      ++j;
    }
    if (withMaterials) {
      if (!PassesMaterialKey(head.material)) {
        i = j;
        continue;
      }
      BindMaterial(shader, head.material != nullptr ? *head.material : DefaultMaterial(), pass);
      cull = -1;
    }
    markOcean(head.material);
    SetCulling(cull, headCull);
    SetWinding(winding, head.mirrored);
    // BuildList pushes one command per visible batch, so index i serves both arrays and the offset
    // is i commands into the bound indirect buffer. Stride 0 means tightly packed.
    glMultiDrawElementsIndirect(GL_TRIANGLES, GL_UNSIGNED_INT,
                                reinterpret_cast<const void*>(static_cast<uintptr_t>(i * sizeof(IndirectCommand))),
                                static_cast<GLsizei>(j - i), 0);
    ++m_stats.draws;
    if (withMaterials) {
      // Batches of one do not count as instanced: counts 1, 5 and 2 add 7.
      for (uint64_t k = i; k < j; ++k) {
        if (m_visibleBatches[k].count >= 2) m_stats.instanced += m_visibleBatches[k].count;
      }
    }
    i = j;
  }
  markOcean(nullptr);
  SetWinding(winding, false);
  DrawClusterGroups(shader, vgSet, withMaterials, skipAlphaMask, pass, [&](const Material* material) {
    if (withMaterials) cull = -1;
    SetCulling(cull, cullBackFaces && !(material != nullptr && material->double_sided));
  });
  shader.SetInt("uInstanced", 0);
}

// Returns the matrix to derive normals from: the world matrix for a rigid object, the identity for
// a skinned one, whose joint matrices already lead to world space.
glm::mat4 Renderer::Core::SetObjectTransform(Shader& shader, uint32_t entity, const glm::mat4& world,
                                       const glm::mat4& previous) {
  shader.SetInt("uInstanced", 0);
  const Entity e{entity};
  const Skin* skin = m_frameScene != nullptr ? m_frameScene->registry.TryGet<Skin>(e) : nullptr;
  if (skin == nullptr) {
    shader.SetInt("uSkinned", 0);
    shader.SetMat4("uModel", world);
    if (&shader != &m_programs.shadow) shader.SetMat4("uPrevModel", previous);
    return world;
  }
  const Registry& registry = m_frameScene->registry;
  // Joints past the 128th are dropped, so the upload never exceeds kMaxJoints matrices.
  const size_t n = std::min(skin->joints.size(), kMaxJoints);
  m_joints.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const Entity joint = skin->joints[i];
    // A joint that is gone or has no world transform falls back to the identity, as does a missing
    // inverse bind matrix.
    const WorldTransform* wt = registry.Valid(joint) ? registry.TryGet<WorldTransform>(joint) : nullptr;
    const glm::mat4 jointWorld = wt != nullptr ? wt->world : glm::mat4(1.0f);
    const glm::mat4 inverseBind = i < skin->inverse_bind_matrices.size() ? skin->inverse_bind_matrices[i] : glm::mat4(1.0f);
    m_joints[i] = jointWorld * inverseBind;
  }
  JointHistory& history = m_jointHistories[entity];
  // Rolls the history once a frame, so later passes upload the same previous pose. If frame 7
  // stored J7, the first call in frame 8 uploads J7 and keeps J8, and a second call changes
  // nothing. After a skipped frame or a new joint count the current pose stands in, which gives no
  // joint motion.
  if (history.stamp != m_frameCounter || history.upload.size() != n) {
    const bool lastFrame = history.stamp + 1 == m_frameCounter && history.last.size() == n;
    history.upload = lastFrame ? history.last : m_joints;
    history.last = m_joints;
    history.stamp = m_frameCounter;
  }
  if (glObjectsEnabled && m_startup.bone_buffer != 0) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_startup.bone_buffer);
    // At least one matrix is allocated, so a skin without joints still has a buffer with storage
    // to bind.
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(std::max<size_t>(n, 1) * sizeof(glm::mat4)),
                 n > 0 ? static_cast<const void*>(history.upload.data()) : nullptr, GL_STREAM_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPreviousJointsBinding, m_startup.bone_buffer);
  }
  shader.SetInt("uSkinned", 1);
  shader.SetMat4("uModel", glm::mat4(1.0f));
  if (n > 0) glUniformMatrix4fv(shader.Location("uJoints"), static_cast<GLsizei>(n), GL_FALSE, &m_joints[0][0][0]);
  return glm::mat4(1.0f);
}

void Renderer::Core::DrawPrimitive(Shader& shader, uint32_t entity, const Mesh& mesh) {
  const MorphWeights* weights =
      m_frameScene != nullptr && mesh.morph_target_count > 0 ? m_frameScene->registry.TryGet<MorphWeights>(Entity{entity})
                                                            : nullptr;
  int index[8] = {};
  float weight[8] = {};
  const int picked = weights != nullptr ? weights->Strongest(mesh.morph_target_count, index, weight) : 0;
  // Morphing and previous positions exclude each other. Both branches write uMorphCount and
  // uPrevPositions, so nothing carries over from the draw before.
  if (picked >= 1) {
    mesh.BindMorphBuffer(kMorphBinding);
    shader.SetInt("uVertexCount", static_cast<int32_t>(mesh.vertices.size()));
    shader.SetInt("uBaseVertex", static_cast<int32_t>(mesh.vertex_offset));
    glUniform1iv(shader.Location("uMorphIndex"), picked, index);
    glUniform1fv(shader.Location("uMorphWeight"), picked, weight);
    shader.SetInt("uMorphCount", picked);
    shader.SetInt("uPrevPositions", 0);
  } else {
    shader.SetInt("uMorphCount", 0);
    bool changed = false;
    if (mesh.keep_previous_positions && mesh.previous_positions_buffer != 0) {
      MeshMotion& motion = m_meshMotion[&mesh];
      // Only the first draw of a frame compares revisions. It stores the new one at once, so a
      // second pass comparing again would see no change; it reuses the stored answer instead.
      if (motion.stamp != m_frameCounter) {
        motion.changed = motion.revision != mesh.revision;
        motion.revision = mesh.revision;
        motion.stamp = m_frameCounter;
      }
      changed = motion.changed;
    }
    if (changed) {
      mesh.BindPreviousPositions(kMorphBinding);
      shader.SetInt("uBaseVertex", static_cast<int32_t>(mesh.vertex_offset));
      shader.SetInt("uPrevPositions", 1);
    } else {
      shader.SetInt("uPrevPositions", 0);
    }
  }
  mesh.Draw();
  ++m_stats.draws;
}

void Renderer::Core::BindMaterial(Shader& shader, const Material& m, const PassFlags& pass) {
  const StartupObjects& s = m_startup;
  shader.SetVec4("uBaseColor", m.base_color);
  shader.SetFloat("uMetallic", m.metallic);
  shader.SetFloat("uRoughness", m.roughness);
  shader.SetVec3("uEmissive", m.emissive);
  shader.SetFloat("uNormalScale", m.normal_scale);
  shader.SetInt("uAlphaMode", m.alpha_mode);
  shader.SetFloat("uAlphaCutoff", m.alpha_cutoff);
  shader.SetFloat("uCameraCutout", m.camera_cutout);
  shader.SetInt("uHasNormalTex", m.normal_texture ? 1 : 0);
  glm::vec4 extras[4];
  m.PackExtras(extras);
  glUniform4fv(shader.Location("uExtras"), 4, &extras[0][0]);
  // A negative x tells the shader there is no height map; an image with scale 0 counts as none.
  const bool height = m.height_image && m.height_scale > 0.0f;
  shader.SetVec4("uHeight", height ? glm::vec4(0.0f, m.height_scale, m.height_midlevel, 0.0f) : glm::vec4(-1.0f));
  if (height) BindUnit(21, m.height_image, s.white);
  shader.SetVec4("uMotion", m.motion);
  if (m.splat_map) {
    shader.SetVec4("uSplatParams", glm::vec4(0.0f, m.splat_side_height, m.splat_sharpness, 0.0f));
    shader.SetVec4("uSplatScale", m.splat_scales);
    shader.SetVec4("uSplatRect", m.splat_rect);
    BindUnit(23, m.splat_map, s.black);
    for (uint32_t k = 0; k < 4; ++k) BindUnit(24 + k, m.splat_colors[k], s.white_srgb);
  } else {
    shader.SetVec4("uSplatParams", glm::vec4(-1.0f));
  }
  BindUnit(0, m.base_color_texture, s.white_srgb);
  BindUnit(1, m.metallic_roughness_texture, s.white);
  BindUnit(2, m.normal_texture, s.flat_normal);
  BindUnit(3, m.emissive_texture, s.white_srgb);
  BindUnit(4, m.occlusion_texture, s.white);
  // Bypasses the cache of SetCulling; DrawItems resets its cache after this call and then applies
  // the pass's own culling choice.
  if (m.double_sided) {
    glDisable(GL_CULL_FACE);
  } else {
    glEnable(GL_CULL_FACE);
  }

  if (!pass.main_pass) return;
  shader.SetFloat("uTransmission", std::max(m.transmission, 0.0f));
  shader.SetFloat("uIOR", m.ior);
  // A mirror material counts only if it is among the mirrors reflected, compared by address;
  // otherwise it shades as an ordinary surface.
  const bool mirror =
      m.mirror && std::find(m_reflectedMirrors.begin(), m_reflectedMirrors.end(), &m) != m_reflectedMirrors.end();
  const bool transmits = m.transmission > 0.0f;
  shader.SetInt("uMirror", transmits || !mirror ? 0 : 1);
  glActiveTexture(GL_TEXTURE0 + 14);
  // Unit 14 holds the copy behind, the mirror image or the scene depth. Contact shadows are
  // switched off whenever it is not the depth. Transmission wins over mirror.
  if (transmits || mirror) {
    shader.SetInt("uContactShadows", 0);
    glBindTexture(GL_TEXTURE_2D, transmits ? m_behindCopyTexture : m_mirrorImage);
  } else {
    shader.SetInt("uContactShadows", pass.contact_shadows ? 1 : 0);
    glBindTexture(GL_TEXTURE_2D, m_targets.scene_depth);
  }
  if (pass.shading_rates) {
    // Coarse shading would show in sharp reflections, so these materials shade at full rate:
    // metallic 0.2 with roughness 0.25 does, with roughness 0.5 it does not.
    if (m.metallic > 0.5f || m.roughness < 0.3f || mirror) {
      glDisable(GL_SHADING_RATE_IMAGE_NV);
    } else {
      glEnable(GL_SHADING_RATE_IMAGE_NV);
    }
  }
}

}  // namespace qs

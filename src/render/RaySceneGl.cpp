// The ray scene's OpenGL copies: seven storage buffers and one RGBA16F texture array. Static
// triangles go up once; afterwards only the deforming tail past them, into buffers with room for
// that tail to double. The texture array is copied on the GPU, one dispatch a texture.
#include "render/RayScene.h"

#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "scene/Texture.h"

#include <algorithm>
#include <vector>

namespace qs {
namespace {

enum Buffer { kTlasNodes, kTlasIndex, kInstances, kBlasNodes, kTriangles, kAttributes, kMaterials };

void Bind(uint32_t& name) {
  if (name == 0) glGenBuffers(1, &name);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, name);
}

// The whole list, or one zeroed element for an empty one: no binding is ever empty.
template <typename T>
void ReplaceWith(uint32_t& name, const std::vector<T>& list) {
  Bind(name);
  const std::vector<uint8_t> zero(list.empty() ? sizeof(T) : 0, 0);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(std::max<size_t>(1, list.size()) * sizeof(T)),
               list.empty() ? static_cast<const void*>(zero.data()) : list.data(), GL_DYNAMIC_DRAW);
}

// Room for `capacity` elements with the list at the start.
template <typename T>
void Allocate(uint32_t& name, const std::vector<T>& list, uint64_t capacity) {
  Bind(name);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(capacity * sizeof(T)), nullptr, GL_DYNAMIC_DRAW);
  if (!list.empty())
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(list.size() * sizeof(T)), list.data());
}

// The list from element `first` on, in place.
template <typename T>
void SendTail(uint32_t name, const std::vector<T>& list, uint64_t first) {
  if (list.size() <= first) return;
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, name);
  glBufferSubData(GL_SHADER_STORAGE_BUFFER, static_cast<GLintptr>(first * sizeof(T)),
                  static_cast<GLsizeiptr>((list.size() - first) * sizeof(T)), list.data() + first);
}

}  // namespace

RayScene::~RayScene() { DeleteGlObjects(); }

void RayScene::DeleteGlObjects() {
  for (uint32_t& name : gl_buffers) {
    if (name != 0) glDeleteBuffers(1, &name);
    name = 0;
  }
  if (gl_texture_array != 0) glDeleteTextures(1, &gl_texture_array);
  gl_texture_array = 0;
  gl_layers = 0;
}

bool RayScene::FitsStorageBlocks() {
  if (gl_max_block_bytes <= 0) {
    GLint64 limit = 0;
    glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &limit);
    gl_max_block_bytes = limit > 0 ? limit : INT64_MAX;
  }
  struct Need {
    const char* what;
    uint64_t bytes;
  };
  const Need needs[] = {
      {"top-level nodes", tlasNodes.size() * sizeof(BvhNode)},
      {"top-level index", tlasIndex.size() * sizeof(uint32_t)},
      {"instances", instances.size() * sizeof(RtInstance)},
      {"tree nodes", blasNodes.size() * sizeof(BvhNode)},
      {"triangles", triangles.size() * sizeof(RtTri)},
      {"triangle attributes", attributes.size() * sizeof(RtTriAttr)},
      {"materials", materials.size() * sizeof(RtMaterial)},
  };
  for (const Need& need : needs) {
    if (need.bytes <= static_cast<uint64_t>(gl_max_block_bytes)) continue;
    if (!gl_too_large)
      Log("warn ", "Ray tracing: the scene is too large for this GPU (%s needs %llu bytes, at most %lld); nothing is traced",
          need.what, static_cast<unsigned long long>(need.bytes), static_cast<long long>(gl_max_block_bytes));
    gl_too_large = true;
    return false;
  }
  gl_too_large = false;
  return true;
}

bool RayScene::UploadGl(Scene& scene) {
  const bool changed = Build(scene);
  if (!FitsStorageBlocks()) {
    // Bindings stay valid (one zeroed element each) while the tracers are told there is nothing.
    for (uint32_t& name : gl_buffers) {
      if (name != 0) continue;
      Bind(name);
      const std::vector<uint8_t> zero(sizeof(RtInstance));
      glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(zero.size()), zero.data(), GL_DYNAMIC_DRAW);
    }
    gl_node_capacity = gl_triangle_capacity = 0;  // what is there is stale: the next fit sends all
  } else {
    const uint64_t nodes = blasNodes.size(), tris = triangles.size();
    const bool full = staticGeneration != gl_uploaded_generation || gl_buffers[kBlasNodes] == 0 ||
                      nodes > gl_node_capacity || tris > gl_triangle_capacity;
    if (full) {
      // Room for the part past the static region to double before the next full upload, kept
      // within what one storage block can hold.
      const auto capacity = [&](uint64_t count, uint64_t fixed, size_t element) {
        const uint64_t wanted = std::max<uint64_t>(1, 2 * count - std::min(count, fixed));
        const uint64_t most = static_cast<uint64_t>(gl_max_block_bytes) / element;
        return std::max<uint64_t>(std::max<uint64_t>(1, count), std::min(wanted, most));
      };
      gl_node_capacity = capacity(nodes, staticNodeCount, sizeof(BvhNode));
      gl_triangle_capacity = std::min(capacity(tris, staticTriangleCount, sizeof(RtTri)),
                                      capacity(tris, staticTriangleCount, sizeof(RtTriAttr)));
      Allocate(gl_buffers[kBlasNodes], blasNodes, gl_node_capacity);
      Allocate(gl_buffers[kTriangles], triangles, gl_triangle_capacity);
      Allocate(gl_buffers[kAttributes], attributes, gl_triangle_capacity);
      gl_uploaded_generation = staticGeneration;
    } else if (nodes > staticNodeCount || tris > staticTriangleCount) {
      // The node tail goes up on its own too: an empty deforming item adds a node and no triangle.
      SendTail(gl_buffers[kBlasNodes], blasNodes, staticNodeCount);
      SendTail(gl_buffers[kTriangles], triangles, staticTriangleCount);
      SendTail(gl_buffers[kAttributes], attributes, staticTriangleCount);
    }
    ReplaceWith(gl_buffers[kTlasNodes], tlasNodes);
    ReplaceWith(gl_buffers[kTlasIndex], tlasIndex);
    ReplaceWith(gl_buffers[kInstances], instances);
    ReplaceWith(gl_buffers[kMaterials], materials);
  }
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  if (textureCount != gl_array_texture_count || gl_texture_array == 0) BuildTextureArrayGl();
  return changed;
}

void RayScene::BindGl(Shader& program) {
  for (int i = 0; i < 7; ++i) glBindBufferBase(GL_SHADER_STORAGE_BUFFER, static_cast<GLuint>(i + 1), gl_buffers[i]);
  glActiveTexture(GL_TEXTURE10);
  glBindTexture(GL_TEXTURE_2D_ARRAY, gl_texture_array);
  glActiveTexture(GL_TEXTURE0);
  program.SetInt("uRtInstanceCount", gl_too_large ? 0 : static_cast<int32_t>(instanceCount));
}

void RayScene::BuildTextureArrayGl() {
  gl_array_texture_count = textureCount;
  if (m_copyProgram.program == 0) {
    if (m_copyFailed) return;
    if (!m_copyProgram.LinkCompute("tex_to_layer.comp", gl_table)) {
      m_copyFailed = true;  // logged by the program; not tried again every frame
      m_copyProgram.Release();
      return;
    }
  }
  if (gl_texture_array != 0) glDeleteTextures(1, &gl_texture_array);
  gl_layers = static_cast<int32_t>(std::max<uint32_t>(1, textureCount));
  glGenTextures(1, &gl_texture_array);
  glBindTexture(GL_TEXTURE_2D_ARRAY, gl_texture_array);
  glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA16F, kTextureSize, kTextureSize, gl_layers, 0, GL_RGBA, GL_HALF_FLOAT,
               nullptr);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_REPEAT);
  // A layer whose texture has no OpenGL picture multiplies as no texture, as on Vulkan.
  const uint16_t one = 0x3C00;  // 1.0 as a half float
  const uint16_t white[4] = {one, one, one, one};
  glClearTexImage(gl_texture_array, 0, GL_RGBA, GL_HALF_FLOAT, white);
  glBindTexture(GL_TEXTURE_2D_ARRAY, 0);

  m_copyProgram.Use();
  m_copyProgram.SetInt("uSize", kTextureSize);
  glBindImageTexture(0, gl_texture_array, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA16F);
  for (size_t i = 0; i < textures.size(); ++i) {
    if (!textures[i] || textures[i]->gl_name == 0) continue;
    m_copyProgram.SetInt("uLayer", static_cast<int32_t>(i));
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, textures[i]->gl_name);
    glDispatchCompute(kTextureSize / 8, kTextureSize / 8, 1);
  }
  glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);
}

}  // namespace qs

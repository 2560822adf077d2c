// Fills the OpenGL function pointers through the window library's lookup. No version parsing and no
// extension listing here: the window asks for a 4.5 core context and the lookups decide.
#include "app/core/GlLoader.h"

#include "app/core/Log.h"
#include "platform/Process.h"

namespace qs {

#define QS_GL_DEFINE_POINTER(type, name) type name = nullptr;
QS_GL_REQUIRED_FUNCTIONS(QS_GL_DEFINE_POINTER)
QS_GL_OPTIONAL_FUNCTIONS(QS_GL_DEFINE_POINTER)
#undef QS_GL_DEFINE_POINTER

bool glHasVariableRateShading = false;
bool glHasBindlessTextures = false;
bool glHasMeshShaders = false;
bool glHasSubgroups = false;
bool glHasIndirectCount = false;

namespace {

const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

bool LoadGlFunctions(const GlProcLookup& lookup) {
  bool complete = true;
  // Every name is tried even after a miss, so one run names all that the driver lacks.
#define QS_GL_LOAD_REQUIRED(type, name)                               \
  name = reinterpret_cast<type>(lookup ? lookup(#name) : nullptr);    \
  if (name == nullptr) {                                              \
    Log("error", "OpenGL function not available: %s", #name);         \
    complete = false;                                                 \
  }
  QS_GL_REQUIRED_FUNCTIONS(QS_GL_LOAD_REQUIRED)
#undef QS_GL_LOAD_REQUIRED
  return complete;
}

void ProbeGlFeatures(const GlProcLookup& lookup, const GlExtensionTest& hasExtension) {
#define QS_GL_LOAD_OPTIONAL(type, name) name = reinterpret_cast<type>(lookup ? lookup(#name) : nullptr);
  QS_GL_OPTIONAL_FUNCTIONS(QS_GL_LOAD_OPTIONAL)
#undef QS_GL_LOAD_OPTIONAL

  auto has = [&](const char* extension) { return hasExtension && hasExtension(extension); };
  glHasVariableRateShading = has("GL_NV_shading_rate_image") && glBindShadingRateImageNV != nullptr &&
                             glShadingRateImagePaletteNV != nullptr;
  glHasBindlessTextures = has("GL_ARB_bindless_texture");
  glHasMeshShaders = has("GL_NV_mesh_shader");
  glHasSubgroups = has("GL_KHR_shader_subgroup");
  // Any value switches it off, "0" included: the switch exists to take the path away.
  glHasIndirectCount = has("GL_ARB_indirect_parameters") && glMultiDrawElementsIndirectCountARB != nullptr &&
                       !platform::GetEnv("QS_NO_INDIRECT_COUNT").has_value();

  Log("info ",
      "GPU features: variable rate shading %s, bindless textures %s, mesh shaders %s, subgroups %s, "
      "indirect count %s",
      YesNo(glHasVariableRateShading), YesNo(glHasBindlessTextures), YesNo(glHasMeshShaders),
      YesNo(glHasSubgroups), YesNo(glHasIndirectCount));
}

}  // namespace qs

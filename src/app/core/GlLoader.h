// The OpenGL 4.5 core entry points the OpenGL renderer calls, as process-wide function pointers in
// namespace qs, named like the functions (code inside namespace qs calls them unqualified). They are
// filled once by qs::LoadGlFunctions, right after the window made its context current; the probe that
// follows fills the optional NV/ARB entry points and the capability flags. Main thread only: the
// pointers are written while loading and only read afterwards.
#pragma once

#include <GL/glcorearb.h>

#include <functional>

namespace qs {

// A function from an entry point's name to its address, or null when the driver lacks it.
using GlProc = void (*)();
using GlProcLookup = std::function<GlProc(const char*)>;
// A function from an extension's name to whether the current context supports it.
using GlExtensionTest = std::function<bool(const char*)>;

// The required functions, in the order they are looked up.
#define QS_GL_REQUIRED_FUNCTIONS(X) \
  X(PFNGLCLEARPROC, glClear) \
  X(PFNGLCLEARCOLORPROC, glClearColor) \
  X(PFNGLVIEWPORTPROC, glViewport) \
  X(PFNGLENABLEPROC, glEnable) \
  X(PFNGLDISABLEPROC, glDisable) \
  X(PFNGLCULLFACEPROC, glCullFace) \
  X(PFNGLFRONTFACEPROC, glFrontFace) \
  X(PFNGLDEPTHFUNCPROC, glDepthFunc) \
  X(PFNGLDEPTHMASKPROC, glDepthMask) \
  X(PFNGLBLENDFUNCPROC, glBlendFunc) \
  X(PFNGLBLENDEQUATIONPROC, glBlendEquation) \
  X(PFNGLBLENDEQUATIONIPROC, glBlendEquationi) \
  X(PFNGLBLENDFUNCIPROC, glBlendFunci) \
  X(PFNGLCOLORMASKIPROC, glColorMaski) \
  X(PFNGLDISABLEIPROC, glDisablei) \
  X(PFNGLPOLYGONOFFSETPROC, glPolygonOffset) \
  X(PFNGLGETSTRINGPROC, glGetString) \
  X(PFNGLGETINTEGERVPROC, glGetIntegerv) \
  X(PFNGLGETINTEGER64VPROC, glGetInteger64v) \
  X(PFNGLGETINTEGERI_VPROC, glGetIntegeri_v) \
  X(PFNGLGETERRORPROC, glGetError) \
  X(PFNGLGENTEXTURESPROC, glGenTextures) \
  X(PFNGLDELETETEXTURESPROC, glDeleteTextures) \
  X(PFNGLBINDTEXTUREPROC, glBindTexture) \
  X(PFNGLTEXIMAGE2DPROC, glTexImage2D) \
  X(PFNGLTEXPARAMETERIPROC, glTexParameteri) \
  X(PFNGLTEXPARAMETERFPROC, glTexParameterf) \
  X(PFNGLTEXPARAMETERFVPROC, glTexParameterfv) \
  X(PFNGLGENERATEMIPMAPPROC, glGenerateMipmap) \
  X(PFNGLACTIVETEXTUREPROC, glActiveTexture) \
  X(PFNGLPIXELSTOREIPROC, glPixelStorei) \
  X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers) \
  X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers) \
  X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer) \
  X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D) \
  X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer) \
  X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus) \
  X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer) \
  X(PFNGLDRAWBUFFERPROC, glDrawBuffer) \
  X(PFNGLREADBUFFERPROC, glReadBuffer) \
  X(PFNGLREADPIXELSPROC, glReadPixels) \
  X(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers) \
  X(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers) \
  X(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer) \
  X(PFNGLRENDERBUFFERSTORAGEMULTISAMPLEPROC, glRenderbufferStorageMultisample) \
  X(PFNGLCREATESHADERPROC, glCreateShader) \
  X(PFNGLSHADERSOURCEPROC, glShaderSource) \
  X(PFNGLCOMPILESHADERPROC, glCompileShader) \
  X(PFNGLGETSHADERIVPROC, glGetShaderiv) \
  X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog) \
  X(PFNGLDELETESHADERPROC, glDeleteShader) \
  X(PFNGLCREATEPROGRAMPROC, glCreateProgram) \
  X(PFNGLATTACHSHADERPROC, glAttachShader) \
  X(PFNGLLINKPROGRAMPROC, glLinkProgram) \
  X(PFNGLGETPROGRAMIVPROC, glGetProgramiv) \
  X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog) \
  X(PFNGLDELETEPROGRAMPROC, glDeleteProgram) \
  X(PFNGLUSEPROGRAMPROC, glUseProgram) \
  X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation) \
  X(PFNGLUNIFORM1IPROC, glUniform1i) \
  X(PFNGLUNIFORM1FPROC, glUniform1f) \
  X(PFNGLUNIFORM2FPROC, glUniform2f) \
  X(PFNGLUNIFORM3FPROC, glUniform3f) \
  X(PFNGLUNIFORM3FVPROC, glUniform3fv) \
  X(PFNGLUNIFORM4FVPROC, glUniform4fv) \
  X(PFNGLUNIFORM1FVPROC, glUniform1fv) \
  X(PFNGLUNIFORM1IVPROC, glUniform1iv) \
  X(PFNGLUNIFORMMATRIX4FVPROC, glUniformMatrix4fv) \
  X(PFNGLUNIFORMMATRIX3FVPROC, glUniformMatrix3fv) \
  X(PFNGLUNIFORM1UIVPROC, glUniform1uiv) \
  X(PFNGLUNIFORM4IVPROC, glUniform4iv) \
  X(PFNGLUNIFORM3IVPROC, glUniform3iv) \
  X(PFNGLUNIFORM2IVPROC, glUniform2iv) \
  X(PFNGLUNIFORM2FVPROC, glUniform2fv) \
  X(PFNGLGETUNIFORMUIVPROC, glGetUniformuiv) \
  X(PFNGLGETUNIFORMIVPROC, glGetUniformiv) \
  X(PFNGLGETUNIFORMFVPROC, glGetUniformfv) \
  X(PFNGLGETACTIVEUNIFORMPROC, glGetActiveUniform) \
  X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays) \
  X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays) \
  X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray) \
  X(PFNGLGENBUFFERSPROC, glGenBuffers) \
  X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers) \
  X(PFNGLBINDBUFFERPROC, glBindBuffer) \
  X(PFNGLBUFFERDATAPROC, glBufferData) \
  X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray) \
  X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer) \
  X(PFNGLDRAWELEMENTSPROC, glDrawElements) \
  X(PFNGLDRAWARRAYSPROC, glDrawArrays) \
  X(PFNGLDRAWARRAYSINSTANCEDPROC, glDrawArraysInstanced) \
  X(PFNGLDRAWELEMENTSINSTANCEDPROC, glDrawElementsInstanced) \
  X(PFNGLVERTEXATTRIBDIVISORPROC, glVertexAttribDivisor) \
  X(PFNGLVERTEXATTRIBIPOINTERPROC, glVertexAttribIPointer) \
  X(PFNGLMULTIDRAWELEMENTSINDIRECTPROC, glMultiDrawElementsIndirect) \
  X(PFNGLDRAWARRAYSINSTANCEDBASEINSTANCEPROC, glDrawArraysInstancedBaseInstance) \
  X(PFNGLDRAWELEMENTSBASEVERTEXPROC, glDrawElementsBaseVertex) \
  X(PFNGLDRAWELEMENTSINSTANCEDBASEVERTEXPROC, glDrawElementsInstancedBaseVertex) \
  X(PFNGLDISABLEVERTEXATTRIBARRAYPROC, glDisableVertexAttribArray) \
  X(PFNGLVERTEXATTRIBI1UIPROC, glVertexAttribI1ui) \
  X(PFNGLBUFFERSUBDATAPROC, glBufferSubData) \
  X(PFNGLCOPYBUFFERSUBDATAPROC, glCopyBufferSubData) \
  X(PFNGLBINDBUFFERBASEPROC, glBindBufferBase) \
  X(PFNGLGETCOMPRESSEDTEXIMAGEPROC, glGetCompressedTexImage) \
  X(PFNGLCOMPRESSEDTEXIMAGE2DPROC, glCompressedTexImage2D) \
  X(PFNGLGETTEXLEVELPARAMETERIVPROC, glGetTexLevelParameteriv) \
  X(PFNGLCOLORMASKPROC, glColorMask) \
  X(PFNGLDEBUGMESSAGECALLBACKPROC, glDebugMessageCallback) \
  X(PFNGLCOPYIMAGESUBDATAPROC, glCopyImageSubData) \
  X(PFNGLSCISSORPROC, glScissor) \
  X(PFNGLQUERYCOUNTERPROC, glQueryCounter) \
  X(PFNGLGETTEXIMAGEPROC, glGetTexImage) \
  X(PFNGLDRAWBUFFERSPROC, glDrawBuffers) \
  X(PFNGLCLEARBUFFERFVPROC, glClearBufferfv) \
  X(PFNGLTEXSTORAGE2DPROC, glTexStorage2D) \
  X(PFNGLTEXSTORAGE3DPROC, glTexStorage3D) \
  X(PFNGLTEXIMAGE3DPROC, glTexImage3D) \
  X(PFNGLTEXSUBIMAGE3DPROC, glTexSubImage3D) \
  X(PFNGLGENQUERIESPROC, glGenQueries) \
  X(PFNGLDELETEQUERIESPROC, glDeleteQueries) \
  X(PFNGLBEGINQUERYPROC, glBeginQuery) \
  X(PFNGLENDQUERYPROC, glEndQuery) \
  X(PFNGLGETQUERYOBJECTUI64VPROC, glGetQueryObjectui64v) \
  X(PFNGLGETQUERYOBJECTIVPROC, glGetQueryObjectiv) \
  X(PFNGLDISPATCHCOMPUTEPROC, glDispatchCompute) \
  X(PFNGLMEMORYBARRIERPROC, glMemoryBarrier) \
  X(PFNGLGETBUFFERSUBDATAPROC, glGetBufferSubData) \
  X(PFNGLCLEARBUFFERDATAPROC, glClearBufferData) \
  X(PFNGLUNIFORM1UIPROC, glUniform1ui) \
  X(PFNGLFENCESYNCPROC, glFenceSync) \
  X(PFNGLCLIENTWAITSYNCPROC, glClientWaitSync) \
  X(PFNGLDELETESYNCPROC, glDeleteSync) \
  X(PFNGLBINDIMAGETEXTUREPROC, glBindImageTexture) \
  X(PFNGLCLEARTEXIMAGEPROC, glClearTexImage) \
  X(PFNGLUNIFORM3IPROC, glUniform3i) \
  X(PFNGLBUFFERSTORAGEPROC, glBufferStorage) \
  X(PFNGLMAPBUFFERRANGEPROC, glMapBufferRange) \
  X(PFNGLUNMAPBUFFERPROC, glUnmapBuffer) \
  X(PFNGLCLEARBUFFERSUBDATAPROC, glClearBufferSubData) \
  X(PFNGLUNIFORM3UIPROC, glUniform3ui) \
  X(PFNGLGENSAMPLERSPROC, glGenSamplers) \
  X(PFNGLDELETESAMPLERSPROC, glDeleteSamplers) \
  X(PFNGLSAMPLERPARAMETERIPROC, glSamplerParameteri) \
  X(PFNGLBINDSAMPLERPROC, glBindSampler)

// Found or not, these only turn the matching capability on or off.
#define QS_GL_OPTIONAL_FUNCTIONS(X) \
  X(PFNGLBINDSHADINGRATEIMAGENVPROC, glBindShadingRateImageNV) \
  X(PFNGLSHADINGRATEIMAGEPALETTENVPROC, glShadingRateImagePaletteNV) \
  X(PFNGLMULTIDRAWELEMENTSINDIRECTCOUNTARBPROC, glMultiDrawElementsIndirectCountARB)

#define QS_GL_DECLARE_POINTER(type, name) extern type name;
QS_GL_REQUIRED_FUNCTIONS(QS_GL_DECLARE_POINTER)
QS_GL_OPTIONAL_FUNCTIONS(QS_GL_DECLARE_POINTER)
#undef QS_GL_DECLARE_POINTER

// What the GPU offers beyond OpenGL 4.5 core; all false until qs::ProbeGlFeatures has run.
extern bool glHasVariableRateShading;  // NV shading-rate image with both of its functions
extern bool glHasBindlessTextures;     // reported only
extern bool glHasMeshShaders;          // reported only
extern bool glHasSubgroups;            // reported only
extern bool glHasIndirectCount;        // ARB indirect parameters with its function, unless QS_NO_INDIRECT_COUNT

// Looks up and stores every required function, found or not. Each missing one logs
// "OpenGL function not available: <name>" and makes the result false; the rest are still loaded.
bool LoadGlFunctions(const GlProcLookup& lookup);

// Looks up the optional functions, sets the five capability flags and logs them in one "GPU features"
// line. Missing functions or extensions only turn their capability off.
void ProbeGlFeatures(const GlProcLookup& lookup, const GlExtensionTest& hasExtension);

}  // namespace qs

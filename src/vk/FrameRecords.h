// The records the Vulkan renderer shares with its shaders: the frame block (set 0 binding 0), the
// GPU material (binding 2), the light (binding 3) and the per-draw push block. vk_common.glsl
// declares the same fields at the same offsets; the asserts below keep the two in step.
// Plain data; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

namespace qs::vk {

// Set 0 binding numbers.
enum SetZeroBinding : uint32_t {
  kBindFrame = 0,
  kBindObjects = 1,
  kBindMaterials = 2,
  kBindLights = 3,
  kBindJoints = 4,
  kBindShadow = 5,
  kBindEnv = 6,
  kBindPrevObjects = 7,
  kBindPrevJoints = 8,
  kBindAo = 9,
  kBindLampShadow = 10,
  kBindLampMatrices = 11,
  kBindParticles = 12,
  kBindOrder = 13,
  kBindCurves = 14,
  kBindInstanceIds = 15,
  kBindSceneDepth = 16,
  kBindLightmap = 17,
  kBindProbes = 18,
  kBindLampDepth = 19,
  kBindShadowDepth = 20,
  kBindMorphs = 21,
  kBindDdgiIrradiance = 22,
  kBindDdgiDistance = 23,
  kBindDdgiOffsets = 24,
  kBindCellLightmaps = 25,
  kBindCellProbes = 26,
  kBindCellSlots = 27,
  kBindDecals = 28,
  kBindDecalLists = 29,
  kBindOceanWaves = 30,
  kBindTextures = 31,
  kBindLampLists = 32,
  kSetZeroBindingCount = 33,
};

constexpr uint32_t kMaxTextures = 4096;         // bindless table positions
constexpr uint32_t kBuiltInTextures = 9;        // positions 0..8
constexpr uint32_t kFrameBlockSetBOffset = 2048;  // set B's frame block in the slot's frame buffer
constexpr uint32_t kFrameBufferBytes = 4096;
constexpr uint32_t kScenePushBytes = 128;  // what the layouts reserve for the push block

// Bindless positions of the built-in textures.
enum BuiltInTexture : int32_t {
  kTexWhite = 0,
  kTexFlatNormal = 1,
  kTexTransmission = 2,
  kTexMirror = 3,
  kTexDepthCopy = 4,
  kTexRtSunShadow = 5,
  kTexRtLampShadow = 6,
  kTexVsmPool = 7,
  kTexVsmPageTable = 8,
};

// Binding 0, scalar layout.
struct GpuFrameBlock {
  glm::mat4 viewProj;
  glm::mat4 invViewProj;
  glm::mat4 cascades[4];
  glm::mat4 curViewProj;
  glm::mat4 prevViewProj;
  glm::vec4 cascadeFar;
  glm::vec4 cameraPos;
  glm::vec4 cameraForward;
  glm::vec4 sunDir;
  glm::vec4 sunColor;
  glm::vec4 sh[9];
  glm::vec4 params;
  glm::vec4 params2;
  glm::vec4 params3;
  glm::vec4 camRight;
  glm::vec4 camUp;
  glm::mat4 invViewProjJ;
  glm::vec4 probeOrigin;
  glm::vec4 probeDims;
  glm::vec4 params4;
  glm::vec4 cascadeSpan;
  glm::vec4 ddgiOrigin;
  glm::vec4 ddgiSpacing;
  glm::ivec4 ddgiCounts;
  glm::vec4 ddgiSizes;
  glm::vec4 rt;
  glm::vec4 cellGrid;
  glm::vec4 cellProbe;
  glm::vec4 cellProbeDims;
  glm::mat4 viewProjR;
  glm::mat4 invViewProjR;
  glm::vec4 cameraPosR;
  glm::vec4 materialFlags;
  glm::vec4 decalGrid;
  glm::vec4 gradeWB;
  glm::vec4 grade;
  glm::vec4 clouds0;
  glm::vec4 clouds1;
  glm::vec4 clouds2;
  glm::vec4 ocean0;
  glm::vec4 ocean1;
  glm::vec4 wind0;
  glm::vec4 wind1;
};

static_assert(sizeof(GpuFrameBlock) == 1392);
static_assert(offsetof(GpuFrameBlock, invViewProj) == 64);
static_assert(offsetof(GpuFrameBlock, cascades) == 128);
static_assert(offsetof(GpuFrameBlock, curViewProj) == 384);
static_assert(offsetof(GpuFrameBlock, prevViewProj) == 448);
static_assert(offsetof(GpuFrameBlock, cascadeFar) == 512);
static_assert(offsetof(GpuFrameBlock, cameraPos) == 528);
static_assert(offsetof(GpuFrameBlock, cameraForward) == 544);
static_assert(offsetof(GpuFrameBlock, sunDir) == 560);
static_assert(offsetof(GpuFrameBlock, sunColor) == 576);
static_assert(offsetof(GpuFrameBlock, sh) == 592);
static_assert(offsetof(GpuFrameBlock, params) == 736);
static_assert(offsetof(GpuFrameBlock, params2) == 752);
static_assert(offsetof(GpuFrameBlock, params3) == 768);
static_assert(offsetof(GpuFrameBlock, camRight) == 784);
static_assert(offsetof(GpuFrameBlock, camUp) == 800);
static_assert(offsetof(GpuFrameBlock, invViewProjJ) == 816);
static_assert(offsetof(GpuFrameBlock, probeOrigin) == 880);
static_assert(offsetof(GpuFrameBlock, probeDims) == 896);
static_assert(offsetof(GpuFrameBlock, params4) == 912);
static_assert(offsetof(GpuFrameBlock, cascadeSpan) == 928);
static_assert(offsetof(GpuFrameBlock, ddgiOrigin) == 944);
static_assert(offsetof(GpuFrameBlock, ddgiSpacing) == 960);
static_assert(offsetof(GpuFrameBlock, ddgiCounts) == 976);
static_assert(offsetof(GpuFrameBlock, ddgiSizes) == 992);
static_assert(offsetof(GpuFrameBlock, rt) == 1008);
static_assert(offsetof(GpuFrameBlock, cellGrid) == 1024);
static_assert(offsetof(GpuFrameBlock, cellProbe) == 1040);
static_assert(offsetof(GpuFrameBlock, cellProbeDims) == 1056);
static_assert(offsetof(GpuFrameBlock, viewProjR) == 1072);
static_assert(offsetof(GpuFrameBlock, invViewProjR) == 1136);
static_assert(offsetof(GpuFrameBlock, cameraPosR) == 1200);
static_assert(offsetof(GpuFrameBlock, materialFlags) == 1216);
static_assert(offsetof(GpuFrameBlock, decalGrid) == 1232);
static_assert(offsetof(GpuFrameBlock, gradeWB) == 1248);
static_assert(offsetof(GpuFrameBlock, grade) == 1264);
static_assert(offsetof(GpuFrameBlock, clouds0) == 1280);
static_assert(offsetof(GpuFrameBlock, clouds1) == 1296);
static_assert(offsetof(GpuFrameBlock, clouds2) == 1312);
static_assert(offsetof(GpuFrameBlock, ocean0) == 1328);
static_assert(offsetof(GpuFrameBlock, ocean1) == 1344);
static_assert(offsetof(GpuFrameBlock, wind0) == 1360);
static_assert(offsetof(GpuFrameBlock, wind1) == 1376);
static_assert(sizeof(GpuFrameBlock) <= kFrameBlockSetBOffset);

// Binding 2, std430. Texture positions are bindless table positions, -1 for none.
struct GpuMaterial {
  glm::vec4 baseColor{0.0f};
  glm::vec4 emissive{0.0f};  // w: normal scale
  glm::vec4 params{0.0f};    // metallic, roughness, alpha cut-off, alpha mode
  glm::ivec4 tex{0};         // base colour, metallic-roughness, normal, emissive
  glm::vec4 params2{0.0f};   // occlusion texture, camera cut-out distance
  glm::vec4 uvTransform{1.0f, 1.0f, 0.0f, 0.0f};
  glm::vec4 uvClamp{-1000000.0f, -1000000.0f, 1000000.0f, 1000000.0f};
  glm::vec4 params3{0.0f};  // unlit factor, no ambient occlusion
  glm::vec4 extras0{0.0f};
  glm::vec4 extras1{0.0f};
  glm::vec4 extras2{0.0f};
  glm::vec4 extras3{0.0f};
  glm::vec4 height{-1.0f, 0.0f, 0.5f, 0.0f};
  glm::ivec4 splatColor{-1};
  glm::ivec4 splatNormal{-1};
  glm::vec4 splatScale{4.0f};
  glm::vec4 splatRect{0.0f, 0.0f, 1.0f, 1.0f};
  glm::vec4 splatParams{-1.0f, 4.0f, 0.0f, 0.0f};
  glm::vec4 motion{0.0f};
};

static_assert(sizeof(GpuMaterial) == 304);
static_assert(offsetof(GpuMaterial, tex) == 48);
static_assert(offsetof(GpuMaterial, params2) == 64);
static_assert(offsetof(GpuMaterial, uvTransform) == 80);
static_assert(offsetof(GpuMaterial, uvClamp) == 96);
static_assert(offsetof(GpuMaterial, params3) == 112);
static_assert(offsetof(GpuMaterial, extras0) == 128);
static_assert(offsetof(GpuMaterial, height) == 192);
static_assert(offsetof(GpuMaterial, splatColor) == 208);
static_assert(offsetof(GpuMaterial, splatNormal) == 224);
static_assert(offsetof(GpuMaterial, splatScale) == 240);
static_assert(offsetof(GpuMaterial, splatRect) == 256);
static_assert(offsetof(GpuMaterial, splatParams) == 272);
static_assert(offsetof(GpuMaterial, motion) == 288);

// Binding 3.
struct GpuLight {
  glm::vec4 posRange;  // position, radius
  glm::vec4 color;     // radiant intensity
  glm::vec4 dir;       // spot direction
  glm::vec4 params;    // cos outer, cos inner (area: half sizes), first shadow tile or -1, type
  glm::vec4 axis;      // area: width axis; w 1 for a disk
};

static_assert(sizeof(GpuLight) == 80);
static_assert(offsetof(GpuLight, params) == 48);
static_assert(offsetof(GpuLight, axis) == 64);

constexpr uint32_t kInstancedObject = 0xFFFFFFFFu;  // `object` of an instanced draw
constexpr uint32_t kSpriteBatchView = 0x80000000u;  // top bit of `view`
constexpr uint32_t kAllLamps = 0xFFFFFFFEu;         // `lamps[0]`: every lamp reaches the draw

// The per-draw push block (the layouts reserve 128 bytes).
struct PushBlock {
  uint32_t object = 0;
  uint32_t material = 0;
  int32_t jointBase = -1;
  uint32_t view = 0;  // 0 camera, 1-4 cascades, 5 + n lamp tile n, 133 + l virtual shadow level l
  uint32_t morphCount = 0;
  uint32_t morphBase = 0;
  uint32_t vertexCount = 0;
  int32_t baseVertex = 0;
  int32_t morphIndex[8] = {};
  float morphWeight[8] = {};
  uint32_t lamps[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};  // one byte per lamp, 0xFF ends the list
};

static_assert(sizeof(PushBlock) == 104);
static_assert(offsetof(PushBlock, view) == 12);
static_assert(offsetof(PushBlock, baseVertex) == 28);
static_assert(offsetof(PushBlock, morphIndex) == 32);
static_assert(offsetof(PushBlock, morphWeight) == 64);
static_assert(offsetof(PushBlock, lamps) == 96);
static_assert(sizeof(PushBlock) <= kScenePushBytes);

}  // namespace qs::vk

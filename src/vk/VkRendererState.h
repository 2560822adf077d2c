// The Vulkan renderer's state: what a frame is handed and leaves behind, the long-lived GPU
// objects, the level's meshes, textures and materials on the GPU, the frame's lists, lights and
// histories. VkRenderer::Core (VkRendererCore.h) adds the passes that work on it.
#pragma once

#include "vk/VkRendererRecords.h"

namespace qs {

struct VkRendererState : VkRendererRecords {
  // ---- what a frame is handed and leaves behind ----
  glm::vec2 m_lensCentre[2] = {glm::vec2(0.5f), glm::vec2(0.5f)};  // per eye, set by the frame
  Target m_output;  // null image: the frame goes to the window
  Target m_eyeTargets[2];
  WarpTarget m_warpTarget;
  bool m_secondEye = false;         // the second eye of a pair reuses the first eye's cascades
  bool m_readbackRequested = false;  // one-shot depth and normal read-back
  std::vector<ParticleDraw> m_particleDraws;
  glm::vec2 m_particleClip{0.05f, 1000.0f};  // the camera's near and far planes, for soft particles
  bool m_frontFaceCull = false;   // cull front faces (a mirrored view)
  bool m_perDrawRate = false;     // draws may take the shading-rate image's rate
  bool m_perVertexLamps = false;  // the single-target path's lamp lists
  bool m_cutoutsDrawn = false;     // an in-pass pre-pass drew the cut-outs
  std::vector<vk::LampSphere> m_lampSpheres;
  RenderStats m_stats;
  GpuPassTimes m_gpuTimes;  // the context's named GPU times as this frame found them (two frames late)
  RecentPassTimes m_recentPasses;  // the read-back frames' own times, by the context's frame serials
  uint64_t m_frameSerial = 0;      // the context's serial of the frame drawn last
  VkRendererSettings m_settings;  // overwritten by the application before every frame
  CellLighting* m_cellLighting = nullptr;
  const Ocean* m_ocean = nullptr;  // the level's waves, when the application has an ocean
  ReadBackCopy m_lastReadBack;
  std::array<glm::vec3, 9> m_skySh{};  // the last frame's sky SH (irradiance / pi)
  float m_skyStrength = 1.0f;  // the last frame's sky intensity, which SkyIrradiance scales by

 protected:
  WarpState m_warp;
  DensityState m_density;
  RateState m_rates;
  vk::Image m_gradingLut, m_hdrPicture, m_hudImage, m_spatialInput;
  Denoiser m_denoiser;
  std::string m_gradingPath;
  bool m_gradingSet = false;
  vk::Buffer m_exposureReadBack[2];
  bool m_exposurePending[2] = {false, false};
  float m_exposureValue = 1.0f;
  bool m_hdrFrame = false;
  bool m_postSecondEye = false;  // the second eye's post chain reads the first eye's exposure
  EyeStash m_otherEye;
  int m_eye = 0;
  vk::Image m_testEyes;
  VkImageView m_testEyeViews[2] = {}, m_testEyeSrgbViews[2] = {}, m_testEyeArray = VK_NULL_HANDLE;
  Target m_testEyeTargets[2];
  Targets m_targets;
  DepthPyramids m_hzb;
  FrameHistory m_history;
  // the vendor upscalers and frame generation
  vk::FrameGenerator m_frameGenerator;
  vk::FsrUpscaler m_fsr;
  vk::XessUpscaler m_xess;
  bool m_dlssFrameGeneration = false;
  VkPipeline m_motionPipeline = VK_NULL_HANDLE;
  bool m_motionTried = false;
  vk::GpuFrameBlock m_frameBlock{};
  vk::GpuFrameBlock m_mirrorBlock{};
  DecalGrid m_decalGrid;
  std::shared_ptr<Texture> m_cloudNoise;
  std::vector<const char*> m_marks;
  std::string m_envKey;
  uint64_t m_envChangeFrame = 0;
  bool m_envPhysical = false;
  bool m_envMade = false;
  bool m_envImage = false;  // the map came from a sky image that loaded
  vk::Buffer m_skyReadBack[2];
  bool m_skyPending[2] = {false, false};
  float m_time = 0.0f;  // the shaders' clock: seconds mod 3600
  vk::Context* m_context = nullptr;
  bool m_madeAll = true;  // false once a created object came back empty
  std::string m_initFailure;
  Config m_config;
  Samplers m_samplers;
  Layouts m_layouts;
  VkDescriptorPool m_globalPool = VK_NULL_HANDLE;
  PerFrame m_slots[2];
  int m_preparing = -1;
  vk::Image m_sunShadow;
  VkImageView m_sunShadowLayers[4] = {};
  vk::Image m_lampAtlas;
  vk::Image m_environment;
  vk::Image m_lightmap, m_probeGrid, m_cellLightmaps, m_cellProbes, m_cellSlots;
  std::vector<vk::Image> m_textures;       // bindless table; position = element of binding 31
  std::vector<bool> m_textureOwned;        // whether the table entry owns its image
  std::unordered_map<const Texture*, TextureEntry> m_textureIds;
  std::map<int32_t, int32_t> m_clamped;    // position -> its pixel-sampler twin
  std::vector<uint64_t> m_slotBytes;       // per position, the GPU bytes of its levels
  uint64_t m_textureBytes = 0;
  std::unordered_map<int32_t, vk::StreamState> m_streams;
  std::unordered_map<const Texture*, float> m_demand;
  std::unordered_map<const Mesh*, float> m_uvDensity;
  std::vector<std::shared_ptr<Material>> m_materials;
  std::unordered_map<const Material*, int32_t> m_materialIds;
  std::vector<bool> m_extrasMaterial;
  std::vector<int32_t> m_graphIndex;
  std::shared_ptr<Mesh> m_spriteQuad;
  vk::Buffer m_vertices, m_indices;
  uint64_t m_vertexCount = 0, m_indexCount = 0, m_morphCount = 0;
  std::unordered_map<const Mesh*, GpuMesh> m_meshes;
  std::vector<const Mesh*> m_deforming;
  std::unordered_map<const Mesh*, PreviousPositions> m_previous;
  FrameLists m_lists;
  Scene* m_gatherScene = nullptr;
  std::vector<BoundsEntry> m_bounds;
  std::vector<StaticEntry> m_static;  // by entity index
  std::vector<StaticEntry> m_otherEyeStatic;  // the other eye's previous matrices, in per-eye mode
  vk::OpaqueSorter m_opaqueSorter;
  int32_t m_staticCounter = 0;
  uint64_t m_lastPrune = ~0ull;
  std::unordered_map<uint32_t, std::vector<glm::mat4>> m_prevJoints;
  std::unordered_map<uint32_t, StoredSprite> m_prevSprites;
  std::unordered_map<uint32_t, std::vector<glm::mat4>> m_otherEyeJoints;  // the other eye's, in per-eye mode
  std::unordered_map<uint32_t, StoredSprite> m_otherEyeSprites;
  uint64_t m_visibility = 0;  // +1 a gathered frame
  std::vector<std::shared_ptr<Material>> m_spriteMaterialKeep;
  VkDescriptorSet m_drawSet = VK_NULL_HANDLE;  // the set the frame draws with now
  uint32_t m_drawViews = 1;
  // the set swapped into m_scene for the scene pass, and its mode: graded x 2 + stereo
  ScenePipelines* m_swappedSet = nullptr;
  int m_setMode = 0;
  VkFormat m_setFormat = VK_FORMAT_UNDEFINED;
  std::vector<DrawRecord> m_visible, m_visibleBlended;  // in view, not occluded, not hidden
  VkPipeline m_currentPipeline = VK_NULL_HANDLE;
  VkDescriptorSet m_currentSet = VK_NULL_HANDLE;
  uint32_t m_instanceCounter = 0;
  uint32_t m_instanceCapacity = 0;
  uint32_t* m_instanceIds = nullptr;
  int m_cascadeCount = 0;  // sun cascades drawn this frame (none until the sun's cascades are built)
  std::vector<vk::Planes> m_cascadePlanes;
  // lights and shadows
  std::vector<vk::GpuLight> m_lights;
  std::vector<vk::ShadowRequest> m_requests;
  std::vector<ShadowTile> m_shadowTiles;
  std::vector<vk::LampSphere> m_lampShadowSpheres;  // the shadowed lamps' caster spheres
  SunLight m_sun;
  vk::LampTileAtlas m_tileAtlas;
  vk::Cascades m_cascades;
  bool m_cascadesValid = false;  // the first eye's cascades, for the second eye
  // baked lighting
  std::string m_lightmapPath = "?", m_probePath = "?";
  vk::Image m_levelLightmap, m_levelProbes;
  vk::ProbeGridData m_levelProbeGrid;
  uint32_t m_cellGeneration = 0xFFFFFFFFu;
  vk::Image m_cellLightmapArray, m_cellProbeArray, m_cellSlotTable;
  glm::ivec3 m_cellProbeCounts{0};
  glm::ivec4 m_cellGrid{0};          // lowest cell x, y, cells across, down; 0 across without cell lighting
  glm::vec3 m_cellShape{0.0f};       // cell size, probe spacing, the grids' bottom
  BakedCounts m_bakedCounts;
  vk::VgState m_vg;
  vk::Buffer m_lampLists, m_particles, m_particleOrder, m_morphs;
  vk::ParticleSlots m_particleSlots;
  ParticleBudget m_particleBudget;  // the device's limits on rings and the particle buffer
  // the GPU particles and fluids
  std::unordered_map<Entity, vk::EmitterSlot> m_emitterSlots;
  double m_particleClock = 0.0;
  uint64_t m_particleFrame = 0;
  uint32_t m_particleDispatches = 0;  // dispatches recorded by the last SimulateParticles
  std::vector<glm::vec4> m_curveRows;
  vk::ParticleReadBack m_particleReadBack[2];
  std::vector<GpuFluid> m_fluidRecords;
  std::vector<vk::FluidSubstep> m_fluidSubsteps;
  std::vector<uint32_t> m_fluidRemap;
  vk::Buffer m_fluidState, m_fluidGrid;
  vk::Image m_fluidDepth, m_fluidThickness, m_fluidMotion, m_fluidSmooth[2];
  vk::Buffer m_readBack[2];
  vk::Buffer m_readBackSmall[2];
  ScenePipelines m_scene;
  PipelineDesc m_baseScene;
  FixedPipelines m_fixed;
  GradedEntry m_graded[2];
  ScenePipelines m_multiview;
  bool m_multiviewOn = false;
  bool m_multiviewFailed = false;
  std::vector<GraphPipelines> m_graphs;
  std::shared_ptr<vk::RtState> m_rt;
  RtInputs m_rtInputs;
  std::shared_ptr<VirtualShadowMaps> m_vsm;  // null unless the tier allows the maps
};

}  // namespace qs

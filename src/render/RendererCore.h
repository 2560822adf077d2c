// The OpenGL renderer's private part: every program, target and buffer it owns, the frame's draw
// items, batches and lists, the shadow, mirror, particle and virtual-geometry state a frame carries to
// the next, and the passes that work on them. Only the renderer's own files and the tests that look
// inside include this; everyone else drives the renderer through Renderer.h. Main thread only.
#pragma once

#include "render/Renderer.h"
#include "render/RendererRecords.h"

#include <glm/matrix.hpp>

namespace qs {

class Renderer::Core : public RendererRecords {
 public:
  // Defaults only; no OpenGL call.
  Core();
  // Shutdown.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  GraphicsSettings& Settings() { return m_settings; }
  const GraphicsSettings& Settings() const { return m_settings; }

  // Builds every program of the table in order, then the start-up objects; false at the first program
  // that fails (its compile or link error logged, nothing later made, the earlier ones deleted). Logs
  // "OpenGL renderer: %d programs linked (%s shading)" when all are built.
  bool CompilePrograms(ShaderLibrary table = ShaderTable);
  // Deletes every OpenGL object; safe when nothing was made, and makes no OpenGL call then.
  void Shutdown();
  // One OpenGL frame into output_framebuffer at the display size; nothing drawn for an empty size.
  void Render(Scene& scene, const Camera& camera, glm::ivec2 framebufferSize, float dt);
  // Drops per-level GPU data at level start.
  void NewLevel();
  void InvalidateRayScene();
  // The last frame's colour at a normalised point (x from the left, y from the top); false when no
  // picture was kept.
  bool ReadBack(glm::vec2 point, glm::vec4& colour) const;
  // The index of the material's graph program, compiled on first use; -1 when it has no graph, the
  // extras are off or its program failed ("A material graph's shaders failed to build: it's drawn
  // without it", logged once per text).
  int GraphProgramFor(const Material& material);
  const GraphProgram& GraphProgramAt(int index) const { return *m_graphPrograms[static_cast<size_t>(index)]; }
  size_t GraphProgramCount() const { return m_graphPrograms.size(); }
  // Uploads the model matrices (only the dirty range when the batches are unchanged), the instance
  // slots and the indirect commands, and binds the matrices to storage bindings 5 and 9.
  void UploadInstances();

  // The frame's steps, called in this order by Render (and by the tests and the benchmark). None but
  // DrawItems, DrawPrimitive, the material and transform set-up and the sprite shadows calls OpenGL.
  //
  // Turns the scene's shown entities into this frame's draw items, their matrices and, when the set
  // of items changed, the batches.
  void Gather(Scene& scene, const Camera& camera);
  // The batch table's slot holding the pair, or the empty slot where it belongs.
  uint32_t FindBatchSlot(const Mesh* mesh, const Material* material, bool mirrored) const;
  // Sets every draw item's camera and cascade bits (cascadePlanes: four cascades' six planes, read
  // only when hasSun) and "culled"; on the worker pool.
  void CullFrustum(const std::array<glm::vec4, 6>& cameraPlanes, bool hasSun,
                   const std::array<glm::vec4, 24>& cascadePlanes);
  // Clears the camera bit of items hidden behind the largest visible occluders.
  void CullOcclusion(const glm::mat4& viewProjection, const Camera& camera);
  // Fills the cascade set for a sun whose light travels along sunDirection.
  void SetupCascades(Cascades& out, const glm::vec3& sunDirection, const Camera& camera, float aspect) const;
  int32_t FindShadowTiles(uint64_t key, uint32_t count);
  int32_t AllocShadowTiles(uint64_t key, uint32_t count);
  // Draws every shadow-casting sprite into the bound shadow view with the depth program.
  void DrawSpriteShadows(Scene& scene, const glm::mat4& viewProjection);
  // Empties the four per-frame lists the views share; the draw-list builders append to them.
  void ClearDrawLists();
  DrawList CameraList();
  DrawList PrePassList();
  DrawList FlagList(const std::vector<uint8_t>& flags);
  // mirrorEntity: the mirror's own entity; planes: the mirror view's frustum; plane: the mirror plane.
  DrawList MirrorList(uint32_t mirrorEntity, const std::array<glm::vec4, 6>& planes, const glm::vec4& plane);
  // Whether the mirror's reflection draws the item (its list's test).
  bool MirrorTakes(uint32_t item, uint32_t mirrorEntity, const std::array<glm::vec4, 6>& planes,
                   const glm::vec4& plane) const;
  DrawList CascadeList(int cascade);
  // The newest finished slot of a read-back ring, every finished slot freed (the older ones unread);
  // -1 when none has finished. The slot's mapped bytes stay readable until its next use.
  static int CollectReadback(GlReadbackRing& ring);
  // Draws a list with the bound program: dynamic items one primitive at a time, then runs of
  // compatible batches as one indirect multi-draw each. The frame binds the indirect buffer, the
  // instance slots and the matrix buffers first (UploadInstances does).
  void DrawItems(Shader& shader, const DrawList& list, bool withMaterials, bool cullBackFaces, int vgSet,
                 bool skipAlphaMask, const PassFlags& pass = {});
  // The object's uniforms (plain or skinned); returns the matrix for its normals.
  glm::mat4 SetObjectTransform(Shader& shader, uint32_t entity, const glm::mat4& world, const glm::mat4& previous);
  // The morph or previous-position uniforms of the mesh, then one draw.
  void DrawPrimitive(Shader& shader, uint32_t entity, const Mesh& mesh);
  void BindMaterial(Shader& shader, const Material& material, const PassFlags& pass = {});
  void BindProbes(Shader& shader);
  void BindCellLighting(Shader& shader);

  // Settings files and scripts can ask for more than the driver has: the shadow resolution whose
  // cascade atlas (twice as wide) fits the largest texture, and at most the driver's MSAA samples,
  // each with a warning when it had to be lowered; at least 1 either way.
  static int LimitShadowResolution(int requested, int maxTextureSize);
  static int LimitSamples(int requested, int maxSamples);

  // Makes the frame-size targets when the render size, display size or `aa` changed ("MSAA
  // framebuffer incomplete", "Scene framebuffer incomplete", "Framebuffer incomplete" logged for a
  // framebuffer that isn't complete; making goes on).
  void EnsureTargets(glm::ivec2 displaySize, glm::ivec2 renderSize);
  // Deletes every target, the fluid targets included; the next EnsureTargets makes all again.
  void ReleaseTargets();
  // Deletes the fluid passes' targets.
  void ReleaseFluidTargets();
  // The scene framebuffer's draw buffers for the sprite pass: attachment 0 alone, else all four (or
  // 0 and 3 when the frame runs no screen-space reflections or subsurface). Nothing with MSAA.
  void SetDrawBuffers(bool one);
  // The decal atlas layer holding the texture's picture (copied in on first use, the atlas grown when
  // full); -1 for no texture or when the copy program failed.
  int32_t DecalAtlasLayer(const std::shared_ptr<Texture>& texture);

  // Starts a display-size post pass: binds post target `index`, the viewport, the program and the
  // current image on unit 0; returns the post texture it writes.
  uint32_t BeginPostPass(Shader& program, int index, glm::ivec2 displaySize, uint32_t currentImage);
  // True when a primitive of the item's chosen list has the ocean's motion kind (1).
  static bool ItemHasOcean(const DrawItem& item);
  // Uploads this frame's ocean waves (binding 8) and keeps their uniforms in m_oceanUniforms; the
  // shadow views and the lit pass read both.
  void UploadOcean(const WorldSettings& world);
  // The motion capture's record under a point (x from the left, y from the top): motion x, -motion y,
  // 0, depth; false when there is no capture.
  bool SampleMotionCapture(glm::vec2 point, std::array<float, 4>& record) const;
  // The newest adapted exposure read back from the GPU (1.0 before one has arrived, and while the
  // last frame had auto exposure off); starts the next read-back. Never waits for the GPU. The
  // frame polls it once after each adaptation.
  float AdaptedLuminance();

  // The sky, the lit opaque and transparent surfaces and the motion capture into the main target.
  void MainPass(Scene& scene, const MainPassInputs& in);

  // The main pass's steps, in the order MainPass calls them.
  MainPassVariants ScanMaterialExtras(const MainPassInputs& in) const;
  // Binds and clears the main target and fills the sky's SH; returns the main framebuffer.
  uint32_t ClearMainTarget(const MainPassInputs& in, std::array<glm::vec3, 9>& sh);
  SkyDraw SkyPass(const MainPassInputs& in);
  // Every frame uniform of the lit program; returns the shader time.
  float SetLitFrameUniforms(const MainPassInputs& in, const std::array<glm::vec3, 9>& sh, bool screenSss);
  // The opaque list, then each material graph's program on its own materials.
  void OpaquePass(const MainPassInputs& in, float time);
  // Glass and blended surfaces far to near, with the refraction copy when some needs it.
  void TransparentPass(const MainPassInputs& in, uint32_t mainFramebuffer);
  // Sprites with the frame's lit program, the variants given back, then particles and fluid surfaces.
  void SpritesParticlesAndFluids(Scene& scene, const MainPassInputs& in, const std::array<glm::vec3, 9>& sh,
                                 const MainPassVariants& variants, uint32_t mainFramebuffer);
  // Reads the motion and depth of the main target into motion_capture (a one-frame request).
  void CaptureMotion(glm::ivec2 size);
  // The refraction copy of the main target's colour; true when some visible transparent item has glass.
  bool TransparentNeedsRefraction() const;

  // The picture size drawn for a display: render_scale (0.5..1) only under TAA, at least 1 x 1.
  static glm::ivec2 RenderSize(glm::ivec2 display, int aa, float renderScale);
  // Sorts the requests, accepts at most 64 faces, finds or allocates their tiles (starting over from
  // an empty atlas when an allocation fails), writes each light's first tile and fills the faces.
  // Advances the frame counter.
  void ScheduleShadowFaces(FrameLights& frame, ShadowFaces& faces);
  // The scheduled faces whose casters moved or whose camera changed, each with the list of its items;
  // m_faceItems marks the draw items any of them includes.
  std::vector<FaceRedraw> CacheShadowFaces(const ShadowFaces& faces);
  // The shadow pass: the timer, the cascades (when cascadeLists), the redrawn faces, the face matrices.
  void DrawShadows(Scene& scene, bool hasSun, bool cascadeLists, const std::array<DrawList, 4>& cascadeDrawLists,
                   const ShadowFaces& faces, const std::vector<FaceRedraw>& redraws);
  MirrorChoice ChooseMirror(Scene& scene, const Camera& camera, const std::array<glm::vec4, 6>& planes,
                            const glm::mat4& unjittered);
  // Draws the reflection at half the render size inside the main pass, then gives the lit program and
  // the clusters back to the camera and binds the main target again.
  void MirrorPass(const MainPassInputs& in, const MirrorChoice& mirror, const SkyDraw& cameraSky);

  // Screen-space subsurface scattering of the scene colour in place (GlReflections.cpp); sets stats `sss`.
  void SubsurfacePass(const Camera& camera, glm::ivec2 renderSize, float displayAspect);
  // Screen-space reflections composited into the full scratch target, which it returns.
  uint32_t ReflectionsPass(const glm::mat4& jittered, const Camera& camera, glm::ivec2 renderSize);

  // TAA of the current image into the next history texture, which it returns; sets m_historyValid.
  uint32_t TemporalAa(uint32_t current, const TemporalInputs& in);
  // Motion blur (under TAA with a shutter) and depth of field on the post pair; returns the current
  // image. Without depth of field the focus restarts next time.
  uint32_t MotionBlurAndDepthOfField(uint32_t current, const TemporalInputs& in);

  // This frame's shading-rate image from last frame's picture (GlShadingRates.cpp); false, making
  // nothing, unless the driver's rate texel is 16 x 16.
  bool ShadingRates(glm::ivec2 renderSize, float exposure);
  // Binds the rate image with its four-rate palette and turns it on for the draws that follow.
  void BeginShadingRates();

  // The path-traced frame (RendererPathTrace.cpp): one more sample through the path tracer, its
  // statistics and mark; true when it has a picture for the post chain (the raster frame is then
  // skipped), false when the raster frame must draw (no picture yet, or its shader failed).
  bool PathTraceFrame(Scene& scene, const Camera& camera, glm::ivec2 displaySize, const FrameSun& sun,
                      const SkyLight& skyLight);
  // The probe-GI step (RendererGi.cpp): uploads the ray scene and lamps, updates the volume and fills
  // the gi_ statistics; true when the lit programs sample it this frame.
  bool GiFrame(Scene& scene, const FrameSun& sun, const SkyLight& skyLight);
  // The ray tracers' sun and sky inputs from the frame's.
  PathTraceInputs SkyInputs(const FrameSun& sun, const SkyLight& skyLight) const;
  // The ray scene's seven rt_ counters into the statistics.
  void TakeRayStats(const RayScene& rays);

  // Exposure, bloom, tone mapping and grading of the current image into output_framebuffer.
  void PostProcess(uint32_t image, glm::ivec2 displaySize, const WorldSettings& world, float dt, float sharpen);
  void Bloom(uint32_t source);
  void AmbientOcclusion(const glm::mat4& projection);
  // Keeps the grading table in step with the path; a strip that isn't N x N wide and N high is
  // logged and gives no table.
  void LoadGradingLut(const std::string& path);
  bool Lean() const { return m_settings.lean || m_leanShading; }
  const RenderStats& ActiveStats() const { return m_vulkan.stats ? *m_vulkan.stats : m_stats; }
  const GpuPassTimes& ActiveGpuTimes() const { return m_vulkan.gpu_times ? *m_vulkan.gpu_times : m_profiler.times; }
  const RecentPassTimes& ActiveRecentPasses() const {
    return m_vulkan.recent_passes ? *m_vulkan.recent_passes : m_profiler.recent;
  }
  uint64_t ActiveFrameSerial() const { return m_vulkan.frame_serial ? *m_vulkan.frame_serial : m_profiler.serial; }
  const LightProbeGrid& ActiveProbeGrid() const { return m_vulkan.probe_grid ? *m_vulkan.probe_grid : m_probeGrid; }
  // This renderer's own statistics (the OpenGL frame's), whoever draws.
  RenderStats& Stats() { return m_stats; }
  // Builds and uploads the grid for the camera's view (slopes and offsets as DecalGrid::Build takes
  // them), regenerates the atlas's mips when new pictures went in, and sets stats `decals`.
  void PrepareDecals(Scene& scene, const glm::mat4& view, glm::vec2 slopes, glm::vec2 offsets, float near, float far);
  // The grid's buffers, the atlas on unit 20 and the uniforms, for the lit program in use.
  void BindDecals(Shader& lit, const glm::mat4& unjittered);
  GpuProfiler& Profiler() { return m_profiler; }
  LightClusters& Clusters() { return m_clusters; }
  RayScene& Rays() { return *m_rayScene; }
  OcclusionBuffer& Occlusion() { return m_occlusion; }

  // Baked lighting (RendererBaked.cpp), kept in step by the frame before drawing.
  //
  // Loads the level's lightmap when the path differs from the last one (an empty path leaves none);
  // one that doesn't load logs "Could not load lightmap %s" and leaves none.
  void LoadLightmap(const std::string& path);
  // Loads the level's probe grid when the path differs from the last one; a file that doesn't load
  // leaves an empty grid (the grid's loader says why).
  void LoadLightProbes(const std::string& path);
  // Uploads the streamed cells' changed slots and then their table; a new cell layout remakes both
  // arrays and uploads every resident slot. Nothing without cell lighting.
  void UploadCellLighting();
  // The lightmap's uniforms and unit 10 for a lit program (the default black texture without one).
  void BindLightmap(Shader& shader);
  void ReleaseBakedLighting();

  // Clouds: the frame's parameters and the noise tile on unit 22 (RendererClouds.cpp).
  void PrepareClouds(const WorldSettings& world);
  void VolumetricFog(const FogInputs& in, uint32_t applyFramebuffer);
  // The groups, jobs and instance slots of this frame from Gather's cluster instances. lampVisible has
  // a byte per draw item (some lamp face draws it), or is empty when no lamp face is drawn; the mirror
  // set takes what the chosen mirror's reflection draws.
  void BuildClusterJobs(int cascadeCount, const std::vector<uint8_t>& lampVisible, const MirrorChoice& mirror);
  // Uploads the jobs and dispatches the culling for the camera and the cascades' view-projections,
  // and for the mirror's reflected view when one was chosen.
  void CullClusters(const Camera& camera, const std::array<glm::mat4, 5>& views, float renderHeight,
                    const MirrorChoice& mirror);
  // Draws the set's groups, one multi-draw each; perMaterial sets the face culling of a group.
  void DrawClusterGroups(Shader& shader, int set, bool withMaterials, bool skipAlphaMask, const PassFlags& pass,
                         const std::function<void(const Material*)>& perMaterial);
  // Forgets the cluster records, the mesh map and the cluster instances (their mesh references).
  void ForgetClusters();
  // Deletes the virtual-geometry buffers and forgets the clusters.
  void ReleaseClusterBuffers();

  // Sprites, GPU particles, fluids and the fluid surface (RendererSprites.cpp, RendererParticles.cpp,
  // RendererFluids.cpp), drawn by the main pass after the blended surfaces.
  //
  // The sprites as batched quads with the lit program; drawBuffers(true) limits the scene target to
  // its colour output for blended runs, drawBuffers(false) gives the outputs back.
  void DrawSprites(Scene& scene, const Camera& camera, const glm::mat4& viewProjection,
                   const std::function<void(bool)>& drawBuffers);
  // Rings, emitter records, particle_sim.comp, the fluids, the live counts and the sort; fills the
  // draw list.
  void SimulateParticles(Scene& scene, const Camera& camera, const glm::mat4& viewProjection);
  void DrawParticles(Scene& scene, const Camera& camera, const glm::mat4& viewProjection, bool hasSun,
                     const glm::vec3& sunDir, const glm::vec3& sunColor);
  // The first of n consecutive free slots of the particle buffer, grown (contents kept) when needed;
  // UINT32_MAX, nothing changed, when the grown buffer would pass one storage binding or memory.
  uint32_t AllocParticles(uint32_t n);
  void SimulateFluids(Scene& scene, const std::vector<FluidJob>& jobs);
  void TakeParticleAnswers(Registry& registry);
  ParticleRing* EmitterRing(uint32_t handle, const char* name, uint64_t wanted);
  void PackEmitter(Scene& scene, const Camera& camera, Entity e, ParticleEmitter& emitter, const WorldTransform& wt,
                   EmitterPack& pack);
  void ReleaseUnseenRings();
  void RunParticleSimulation(Scene& scene, const EmitterPack& pack);
  void UploadCurveRows();
  void SortParticles(const Camera& camera);
  void DrawFluidSurfaces(const Camera& camera, const glm::mat4& view, const glm::mat4& projection,
                         const glm::mat4& unjittered, const glm::mat4& previous, bool hasSun,
                         const glm::vec3& sunDir, const glm::vec3& sunColor);
  // Deletes the particles' and fluids' own buffers and the curves texture and forgets every ring.
  void ReleaseParticles();
  // Forgets every ring; the whole particle buffer becomes one free range (it stays).
  void ResetParticleRings();
  ParticleGpuState& Particles() { return *m_particles; }
  GlReadbackRing& ParticleReadback() { return m_particleRing; }
  GlReadbackRing& FluidReadback() { return m_fluidRing; }

  // ---- state the passes share, and the tests read ----
  // The process's graphics settings; the frame reads them at its start.
  GraphicsSettings m_settings;
  bool m_subsurfaceOn = false;  // set by the main pass: this frame scatters skin on screen
  int m_taaHistoryIndex = 0;
  int m_taaHistoryFrames = 0;  // frames since the history's reset
  int m_focusIndex = 0;
  bool m_focusValid = false;
  uint32_t m_shadingRateImage = 0;  // GL_R8UI, a texel per 16 x 16 tile
  glm::ivec2 m_shadingRateTiles{0, 0};
  float m_vrsSavedLast = 0.0f;
  GlPathTracer m_pathTracer;
  GlDdgi m_ddgi;
  std::array<FaceCacheRecord, kShadowTiles> m_faceCache{};
  std::vector<uint8_t> m_faceItems;  // per draw item: some redrawn face draws it
  uint32_t m_gradingLut = 0;         // 3D texture, 0 for none
  std::string m_gradingPath;
  int32_t m_gradingSize = 0;
  bool m_autoExposureLast = false;
  bool m_bloomRan = false;
  std::array<bool, 3> m_shadowQueryPending{};
  float m_shadowMsLast = 0.0f;
  double m_elapsedTime = 0.0;
  float m_lastWindTime = -1.0f;
  bool m_lastOrtho = false;
  glm::vec3 m_lastCameraPosition{0.0f};
  glm::vec3 m_lastCameraForward{0.0f, 0.0f, -1.0f};
  glm::mat4 m_previousViewProjection{1.0f};
  glm::vec2 m_jitter{0.0f};  // this frame's Halton offset in render pixels under TAA
  float m_ambientStrength = 0.6f;
  bool m_shadowResetPending = false;  // shadow_resolution changed: reset at the next frame's start
  uint32_t m_oceanBuffer = 0;
  glm::vec4 m_oceanUniforms[2] = {glm::vec4(500.0f, 97.0f, 19.0f, 0.0f), glm::vec4(0.0f)};
  uint32_t m_skyEnvironment = 0;  // the gradient sky as an environment image until the sky renderer draws one
  bool m_refractionCopied = false;  // this frame's transparent pass copied the scene behind glass
  bool m_leanShading = false;
  float m_textureAnisotropy = 8.0f;  // the material sampler's; set before CompilePrograms

  // The renderer that draws, as the overlays, the benchmark and the script API read it: the Vulkan
  // renderer's records while the application has set `vulkan`, else this renderer's own.
  VulkanHooks m_vulkan;
  CellLighting* m_cellLighting = nullptr;
  bool m_screenshotRequested = false;  // one frame

  // Read by the frame's passes and by the tests.
  RendererPrograms m_programs;
  StartupObjects m_startup;
  RenderTargets m_targets;
  FluidTargets m_fluidTargets;
  DecalAtlas m_decalAtlas;
  // This frame's decals: the grid, its records and cell lists in storage buffers 6 and 7 (made on
  // first use) and the lit program's grid constant (near, slice scale, decals in view, normal maps).
  DecalGrid m_decalGrid;
  std::array<uint32_t, 2> m_decalBuffers{};
  glm::vec4 m_decalConstant{0.0f};
  SkyRenderer m_sky;  // the environment behind the scene and its ambient light
  int m_cachedShadowResolution = 0;
  bool m_historyValid = false;
  bool m_frameUsesScreenSpace = true;  // the frame runs reflections or subsurface
  int m_exposureIndex = 0;
  int m_exposureFrames = 0;

  // the per-frame instance data that UploadInstances sends
  std::vector<glm::mat4> m_modelMatrices;
  std::vector<glm::mat4> m_previousModelMatrices;
  std::vector<uint32_t> m_instanceSlots;
  std::vector<IndirectCommand> m_indirectCommands;
  bool m_itemsUnchanged = false;
  uint64_t m_dirtyFirst = UINT64_MAX;
  uint64_t m_dirtyEnd = 0;

  // What Gather builds; pointers into the registry and meshes hold for the frame that stored them.
  uint64_t m_frameCounter = 0;  // advanced once a frame by Render
  std::vector<DrawItem> m_drawItems;
  std::vector<uint8_t> m_moving;  // per draw item: its matrix is re-uploaded this frame
  std::vector<MotionRecord> m_motionTable;
  std::vector<ItemSignature> m_signatures, m_lastSignatures;
  std::vector<BatchSlot> m_batchTable;
  std::vector<Batch> m_batches;
  std::vector<uint32_t> m_batchOrder;
  std::vector<uint32_t> m_batchInstances;
  std::vector<uint32_t> m_dynamicItems;
  std::vector<ClusterInstance> m_clusterInstances;
  uint32_t m_stillIdCounter = 0;

  // The lists of this frame's views (DrawList ranges point into them).
  std::vector<VisibleBatch> m_visibleBatches;
  std::vector<uint32_t> m_dynamicSlots;
  std::vector<float> m_projectedSizes;  // this frame's occluder scores
  Cascades m_cascades;
  std::vector<ShadowAllocation> m_shadowAllocations;
  std::array<uint8_t, kShadowTiles> m_shadowTileValid{};  // the face cache's valid flags
  std::unordered_map<uint32_t, JointHistory> m_jointHistories;
  std::unordered_map<const Mesh*, MeshMotion> m_meshMotion;

  // Set by the opaque pass around its draws; -2 again after them, and tests set it to filter theirs.
  int m_materialProgramKey = -2;  // -2: every material is drawn
  std::vector<const Material*> m_reflectedMirrors;  // mirrors whose reflection this frame rendered
  uint32_t m_behindCopyTexture = 0;
  uint32_t m_mirrorImage = 0;
  uint32_t m_lightmapTexture = 0;  // 2D RGB16F, 0 for none
  std::string m_lightmapPath;
  LightProbeGrid m_probeGrid;
  uint32_t m_probeTexture = 0;  // 3D RGBA16F of (nx x 9) x ny x nz, 0 for none
  std::string m_probePath;
  int64_t m_cellLayoutSeen = -1;  // the cell lighting's generation the arrays were made for
  uint32_t m_cellLightmapArray = 0;
  int32_t m_cellLightmapSize = 0;
  uint32_t m_cellProbeArray = 0;
  glm::ivec3 m_cellProbeCounts{0};
  uint32_t m_cellSlotTable = 0;
  float m_skyIntensity = 1.0f;  // the frame's, for SkyIrradiance
  CloudUniforms m_cloudUniforms;
  std::shared_ptr<Texture> m_cloudTexture;
  std::unordered_map<const Mesh*, ClusterMesh> m_clusterMeshes;
  std::vector<VgCluster> m_clusterRecords;
  bool m_clusterRecordsDirty = false;
  std::vector<ClusterGroup> m_clusterGroups;
  std::vector<ClusterJob> m_clusterJobs;
  uint32_t m_clusterCommandCount = 0;
  uint32_t m_largestClusterCount = 0;
  uint32_t m_vgClusterBuffer = 0;  // binding 6
  uint32_t m_vgJobBuffer = 0;      // binding 7
  uint32_t m_vgCommandBuffer = 0;  // binding 8, the draws' indirect buffer
  uint32_t m_vgCountBuffer = 0;    // binding 11, the count-driven draws' parameter buffer
  uint64_t m_vgCommandCapacity = 0;  // bytes
  uint32_t m_vgClustersLast = 0;
  uint32_t m_vgTrianglesLast = 0;
  bool m_vgCompact = false;  // this frame's jobs append densely (count-driven draws)

 private:

  // The frame's passes, in the order Render calls them.
  void ApplyShadowResolution();
  FrameView BeginView(const Camera& camera, glm::ivec2 displaySize);
  SkyLight LightSky(const WorldSettings& world, const FrameSun& sun);
  void BuildClustersAndDecals(Scene& scene, const FrameView& view, const FrameLights& frame);
  FrameLists GatherAndCull(Scene& scene, const FrameView& view, const FrameSun& sun, const ShadowFaces& faces);
  void UploadFrameInstances(const FrameView& view, const FrameLists& lists, const MirrorChoice& mirror);
  void ShadowPass(Scene& scene, const FrameView& view, const FrameSun& sun, const FrameLists& lists,
                  const ShadowFaces& faces);
  FrameFlags DepthPrePass(const WorldSettings& world, const FrameView& view, const FrameLists& lists);
  bool ShadingRatePass(const WorldSettings& world, const FrameView& view);
  MainPassInputs MainInputs(Scene& scene, const FrameView& view, const FrameLights& frame, const SkyLight& skyLight,
                            const FrameFlags& flags, const DrawList& opaque, float dt, bool shadingRates,
                            const MirrorChoice& mirror, bool giOn) const;
  uint32_t ScreenSpacePasses(const WorldSettings& world, const FrameView& view, const FrameSun& sun,
                             const FrameFlags& flags, float dt);
  void FinishFrame(glm::ivec2 displaySize, std::chrono::steady_clock::time_point cpuStart);
  void ClampToLimits();
  // Keeps the finished picture for ReadBack when a screenshot was asked for, and ends the frame.
  void EndFrame(glm::ivec2 displaySize);
  bool MakeStartupObjects();
  void ReleaseStartupObjects();
  void CopyIntoAtlas(const std::vector<int32_t>& layers);
  void GatherTuples(Scene& scene, const Camera& camera, size_t begin, size_t end, float lodScale);
  void InsertBatch(const Mesh* mesh, const Material* material, bool mirrored);
  template <typename Take>
  DrawList BuildList(Take&& take);
  bool PassesMaterialKey(const Material* material);
  void SetCulling(int& cache, bool wanted);
  // Front faces wind clockwise for a mirrored object's draws, so culling and gl_FrontFacing keep
  // the author's sides.
  static void SetWinding(int& cache, bool mirrored);
  static bool Mirrored(const glm::mat4& world) { return glm::determinant(glm::mat3(world)) < 0.0f; }

  std::unique_ptr<ParticleGpuState> m_particles;
  ShaderLibrary m_table = ShaderTable;
  std::vector<std::unique_ptr<GraphProgram>> m_graphPrograms;
  std::vector<GatherTuple> m_tuples;
  std::vector<DrawItem> m_candidates;
  std::vector<glm::mat4> m_tuplePrevious;
  std::vector<uint8_t> m_tupleMoving;
  std::vector<uint64_t> m_pairs;  // (draw item, batch << 32)
  std::vector<std::pair<float, uint32_t>> m_occluders;
  std::vector<glm::mat4> m_joints;
  std::unique_ptr<RayScene> m_rayScene;
  Scene* m_frameScene = nullptr;  // the scene Gather read, for this frame's draws
  OcclusionBuffer m_occlusion;
  size_t m_uploadedModelCount = 0;
  GpuProfiler m_profiler;
  GlReadbackRing m_particleRing, m_fluidRing, m_vrsRing, m_vgRing;
  LightClusters m_clusters;
  int32_t m_maxTextureSize = 0;  // driver limits, read by CompilePrograms
  int32_t m_maxSamples = 0;
  uint32_t m_luminanceBuffer = 0;  // the adapted luminance's fenced read-back
  __GLsync* m_luminanceFence = nullptr;
  float m_luminance = 1.0f;
  RenderStats m_stats;
  glm::ivec2 m_keptSize{0, 0};
  std::vector<unsigned char> m_keptPixels;  // RGBA, rows bottom-up
};

// The reflection in a plane (unit normal, d): I - 2 n n^T with translation -2 d n.
glm::mat4 ReflectionMatrix(const glm::vec4& plane);

// Returns counter + n after adding n to the counter atomically (sequentially consistent).
uint32_t AtomicAddFetch(uint32_t& counter, uint32_t n);

}  // namespace qs

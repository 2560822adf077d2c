// The Vulkan renderer's private part: every long-lived GPU object, the frame slots, the pipeline
// sets, the level's meshes and textures, the frame's lists and what a frame carries to the next,
// with the passes that record into them. Only the renderer's own files and the tests that look
// inside it include this; everyone else drives the renderer through VkRenderer.h. Main thread only.
#pragma once

#include "vk/VkRendererState.h"

namespace qs {

class VkRenderer::Core : public VkRendererState {
 public:
  // Defaults only; no Vulkan call.
  Core();
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Builds every long-lived GPU object on the started context; false (logged) when set 0, a set,
  // a created object or a required pipeline is missing; Shutdown then cleans up.
  bool Init(vk::Context& context);
  // Why the last Init failed, as the start-up message says it ("its shader vk_taa.frag didn't
  // compile"); empty after a successful Init or before any.
  const std::string& InitFailure() const { return m_initFailure; }
  // Waits for the device and destroys all that Init made; harmless when Init failed or never ran.
  void Shutdown();
  // Renders the scene for the game camera into the frame the context began.
  void Render(Scene& scene, const Camera& camera, float dt);
  // Waits for the device and drops the level's GPU meshes, textures, materials and histories; keeps
  // what belongs to the renderer. Nothing without a context; a second call changes nothing.
  void NewLevel();
  // Records the UI onto the window's image through the callback.
  void DrawOverlay(const std::function<void(VkCommandBuffer)>& record);
  // The settings copy the application overwrites before every frame; the last frame's statistics.
  VkRendererSettings& Settings() { return m_settings; }
  RenderStats& Stats() { return m_stats; }
  const RenderStats& Stats() const { return m_stats; }

  // ---- the frame ----

  // Both VR eyes in one multiview pass into the two eye targets.
  void RenderStereo(Scene& scene, const Camera cameras[2], const Target eyes[2], float dt);
  // What the last frame kept; its frame block; the GPU time names it marked in order.
  const FrameHistory& History() const { return m_history; }
  const vk::GpuFrameBlock& LastFrameBlock() const { return m_frameBlock; }
  const std::vector<const char*>& GpuMarks() const { return m_marks; }
  const Targets& RenderTargets() const { return m_targets; }
  const DepthPyramids& Pyramids() const { return m_hzb; }
  // The environment's key (empty before the first map) and the frame number it was last remade at.
  const std::string& EnvironmentKeyText() const { return m_envKey; }
  uint64_t EnvironmentChangeFrame() const { return m_envChangeFrame; }
  bool EnvironmentIsPhysical() const { return m_envPhysical; }
  // Remakes the environment map and the sky light when the key changed (the frame calls it).
  void UpdateEnvironment(VkCommandBuffer cmd, const WorldSettings& world, const glm::vec3& sunDirection,
                         const glm::vec3& sunLight);
  // Builds levels 1..mips-1 of a colour image from level 0 (in the given layout, stages and
  // accesses) by linear blits; every level ends shader-read.
  void GenerateMips(VkCommandBuffer cmd, VkImage image, uint32_t width, uint32_t height, uint32_t mips,
                    VkImageLayout layout, VkPipelineStageFlags2 stages, VkAccessFlags2 access);
  // Makes the frame's targets for the sizes when any of them changed (waits for the device first).
  void EnsureTargets(VkExtent2D outputSize, VkExtent2D renderSize, uint32_t views);
  // Makes both depth pyramids for a render size (the old ones go through deferred clean-up).
  void EnsureHzb(VkExtent2D renderSize);
  // Records this frame's pyramid from sceneDepth (depth-read-only); false when a level's set couldn't be had.
  bool BuildHzb(VkCommandBuffer cmd, VkExtent2D depthSize);

  // ---- post-processing (VkRendererPost.cpp) ----
  // A set of the post inputs layout from the slot's pool with bindings 0-3 in order (without
  // descriptor indexing all four, missing ones repeating the last); null when none could be had.
  VkDescriptorSet PostInputs(const std::vector<PostInput>& inputs, bool nearest);
  // One fullscreen triangle into the target view (colour-attachment layout) at the extent.
  void DrawFullscreen(VkCommandBuffer cmd, VkPipeline pipeline, VkImageView target, VkExtent2D extent,
                      VkDescriptorSet inputs, const void* push, uint32_t pushSize, bool load);
  // Auto-exposure, bloom, the tonemap with grading and the spatial upscale, into `output`, the HDR
  // picture or the window's image.
  void PostProcess(VkCommandBuffer cmd, const vk::Image& input, const WorldSettings& world, float dt, float sharpen);
  // Loads the level's 256 x 16 grading strip when the path changed (warns and uses none otherwise).
  void SetGradingLut(const std::string& path);
  bool HasGradingLut() const { return m_gradingLut.image != VK_NULL_HANDLE; }
  // The adapted exposure read back two frames late (1 without auto-exposure).
  float CurrentExposure() const { return m_exposureValue; }
  // The post chain wrote the HDR picture this frame (the overlay composes it).
  bool HdrFrame() const { return m_hdrFrame; }

  // ---- screen-space passes (VkRendererScreen.cpp) ----
  // Ambient occlusion from sceneDepth (depth-read-only) into aoRaw, blurred into ao.
  void RecordAmbientOcclusion(VkCommandBuffer cmd, const glm::mat4& projection, bool ortho, VkExtent2D render);
  // Screen-space reflections traced, blurred and composited over the picture into scratchColor
  // (the new current picture; null when a pipeline is missing).
  const vk::Image* RecordReflections(VkCommandBuffer cmd, const vk::Image& current, VkExtent2D render);
  // The reflections blurred and composited over the picture into scratchColor (the new current picture).
  const vk::Image* ComposeReflections(VkCommandBuffer cmd, const vk::Image& current, PostInput reflected,
                                      VkExtent2D render);
  // Volumetric fog into `fog` and blended over the picture.
  void RecordFog(VkCommandBuffer cmd, const WorldSettings& world, const vk::Image& current, VkExtent2D render,
                 const glm::vec3& ambient);
  // TAA into the other history image; the new current picture.
  const vk::Image* RecordTaa(VkCommandBuffer cmd, const vk::Image& current, VkExtent2D render, VkExtent2D out,
                             glm::vec2 jitterUv, bool upscaling);

  // ---- subsurface scattering (VkRendererSubsurface.cpp) ----
  // A visible opaque draw's material scatters light under its surface.
  bool DrawnSubsurface() const;
  // The two separable passes over sceneColor (through scratchColor); false when one can't run.
  bool RecordSubsurface(VkCommandBuffer cmd, const Camera& camera, const glm::mat4& projection, VkExtent2D render);

  // ---- the reflections' denoiser (VkRendererDenoise.cpp) ----
  // The four passes over `reflections`; the result is reflPingA (general layout).
  void DenoiseReflections(VkCommandBuffer cmd, VkExtent2D size, const glm::vec4& proj);
  // One dispatch; skipped when its set can't be allocated.
  void DenoisePass(const DenoiseState& state, int mode, VkImageView input, VkImageLayout inputLayout,
                   VkImageView output);
  const Denoiser& DenoiserImages() const { return m_denoiser; }

  // ---- motion blur and depth of field (VkRendererLens.cpp) ----
  // The picture smeared along each pixel's motion into motionBlurColor (the new current picture;
  // null when a target or the pipeline is missing).
  const vk::Image* RecordMotionBlur(VkCommandBuffer cmd, const vk::Image& current, VkExtent2D out);
  // The eased focus distance, the half-size blur and the composite into dofColor (the new current
  // picture; null when a target or a pipeline is missing).
  const vk::Image* RecordDepthOfField(VkCommandBuffer cmd, const vk::Image& current, VkExtent2D out,
                                      const WorldSettings& world, const Camera& camera, float dt);

  // ---- presentation (VkRendererPresent.cpp) ----
  // The target's layer on the window's image, cropped to the window's shape.
  void ShowImage(const Target& target);
  // Both eyes side by side on the window, the left eye in the left half.
  void ShowEyes(const Target eyes[2]);
  // Before drawing an eye in a pass of its own: swaps in that eye's histories.
  void SelectEye(int eye);
  int CurrentEye() const { return m_eye; }
  // Two layers of a test image behind two targets, made again for another size.
  const Target* TestEyes(VkExtent2D size);
  // SpaceWarp's test motion and depth (both layers, layer 0, layer 1), made again for another size;
  // a frame drawn with one of them copies it for ReadBackEyePixel (VkSpaceWarp.cpp).
  const WarpTarget* TestWarp(VkExtent2D size);
  const DensityState& Density() const { return m_density; }

  // ---- set 0 ----
  // One descriptor write into one set: an image write for samplers and storage images, else the
  // whole buffer. Texture elements past the set's array are left alone.
  void WriteDescriptor(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkBuffer buffer,
                       VkImageView view, VkSampler sampler, VkImageLayout layout, uint32_t element = 0);
  // The same write into both sets of a slot, or queued while the slot may be in flight.
  void WriteFrameDescriptor(int slot, uint32_t binding, VkDescriptorType type, VkBuffer buffer, VkImageView view,
                            VkSampler sampler, VkImageLayout layout, uint32_t element = 0);
  // Applies and empties the slot's queue when it is the slot being prepared; else nothing.
  void FlushSlotWrites(int slot);
  // Marks the slot as being prepared and resets its own pool (the start of a frame).
  void BeginSlot(int slot);
  // The slot being prepared, -1 outside a frame.
  int PreparingSlot() const { return m_preparing; }
  // Frame slot 0 or 1, as the frame and the tests read it.
  const PerFrame& Slot(int slot) const { return m_slots[slot]; }

  // ---- pipelines ----
  // A graphics pipeline from two shaders and the record; null (logged) on failure.
  VkPipeline CreateGraphicsPipeline(const char* vertex, const char* fragment, const PipelineDesc& desc,
                                    VkPipelineLayout layout);
  // A compute pipeline (the particle compute layout when none is given); null (logged) on failure.
  VkPipeline CreateComputePipeline(const char* shader, bool openGlStyle, VkPipelineLayout layout = VK_NULL_HANDLE,
                                   const std::string& defines = {});
  // vk_fullscreen.vert with the fragment shader into one attachment of the format; post layout.
  VkPipeline CreateFullscreenPipeline(const char* fragment, VkFormat format, int blendMode, bool openGlStyle);
  // A whole scene set like Init's with the multiview flag and, when not 0, one graded eye format.
  bool BuildScenePipelines(ScenePipelines& set, bool multiview, VkFormat eyeFormat);
  // Destroys the set's pipelines and zeroes them.
  void DestroyScenePipelines(ScenePipelines& set);
  // The graded set for one view or both eyes in that format; false (at once for a failed format).
  bool EnsureGradedPipelines(bool bothEyes, VkFormat eyeFormat);
  // Builds the both-eyes set when the tier and the settings allow it; false otherwise.
  bool EnableMultiview(const Scene& scene);
  // The graph's record position, -1 when its shaders failed (now or before).
  int GraphIndex(const std::string& graph);
  // Builds one variant of a graph's pipelines; true when lit and solid exist.
  bool BuildGraphPipelines(GraphPipelines& record, int variant, VkFormat eyeFormat);
  // The material-extras variant of a scene pipeline (itself when it has none).
  VkPipeline Twin(VkPipeline pipeline) const;
  // The scene set Init made; the graded set of one view or both eyes (zeroed until built).
  const ScenePipelines& CurrentScene() const { return m_scene; }
  const ScenePipelines& GradedSet(bool bothEyes) const { return m_graded[bothEyes ? 1 : 0].set; }
  // Every pipeline outside the scene sets; null where not made.
  const FixedPipelines& Fixed() const { return m_fixed; }
  // True once the both-eyes set was built.
  bool MultiviewOn() const { return m_multiviewOn; }
  // Exchanges the scene pipelines with the set and notes its mode (graded x 2 + stereo) and colour
  // format; called again with the same set, swaps it back and clears the mode.
  void SwapPipelineSet(ScenePipelines& set, int mode, VkFormat format);
  // 0 ordinary, 1 multiview, 2 graded for an eye, 3 graded for both eyes (a graph's variant too).
  int PipelineSetMode() const { return m_setMode; }

  // ---- textures ----
  // The table position that shows the same image through the pixel sampler; made on first use.
  int32_t ClampedIndex(int32_t position);
  // Entries of the texture table (9 built in after Init).
  size_t TextureCount() const { return m_textures.size(); }
  // The view at a table position; null outside the table or before its owner made it.
  VkImageView TextureView(int32_t position) const {
    return position >= 0 && static_cast<size_t>(position) < m_textures.size() ? m_textures[position].view
                                                                              : VK_NULL_HANDLE;
  }

  // ---- GPU meshes (VkMeshes.cpp) ----
  // Makes sure the buffer exists with at least size bytes (a new one holds max(size + size / 2,
  // 4096)); the old one goes through deferred clean-up; never copies. Empty (logged) on failure.
  void EnsureBuffer(vk::Buffer& buffer, uint64_t size, uint32_t usage, bool hostVisible);
  // Makes sure a host-visible storage buffer holds size bytes (a new one exactly 2 x size) and
  // points set 0 of the current frame slot at it when a binding is given (0xFFFFFFFF: none).
  void Grow(vk::Buffer& buffer, uint64_t size, uint32_t binding);
  // Copies 80-byte light records into a host-visible storage buffer (one record of zeros for none).
  void UploadRecords(vk::Buffer& buffer, const std::vector<vk::GpuLight>& records);
  // The mesh's place in the pools, copied there on first use; null (the context's error logged)
  // for a null mesh or when a pool can't grow.
  GpuMesh* MeshFor(const std::shared_ptr<Mesh>& mesh);
  // Records the copies that bring deforming meshes up to date; nothing when none changed.
  void UploadDeforming(VkCommandBuffer cmd, PerFrame& slot);
  PoolCounts MeshPoolCounts() const { return {m_vertexCount, m_indexCount, m_morphCount}; }
  const vk::Buffer& VertexPool() const { return m_vertices; }
  const vk::Buffer& IndexPool() const { return m_indices; }
  const vk::Buffer& MorphPool() const { return m_morphs; }
  size_t GpuMeshCount() const { return m_meshes.size(); }
  const PreviousPositions* PreviousOf(const Mesh* mesh) const {
    auto found = m_previous.find(mesh);
    return found == m_previous.end() ? nullptr : &found->second;
  }

  // ---- virtual geometry and GPU hair ribbons (VkVirtualGeometry*.cpp, VkHairRibbons.cpp) ----
  // Step 6 of MeshFor: the mesh's clusters into the list, their indices after its own in the pool.
  void RegisterClusters(GpuMesh& record, const Mesh& mesh);
  // The gathering's routing: true when the primitive was taken as a virtual-geometry draw.
  bool TakeVirtual(const vk::DrawRecord& d, const Mesh& mesh, const GpuMesh& gpu, bool stereo, bool deforms);
  // Reads the slot's statistics, uploads changed clusters, builds the jobs and runs the first culling.
  void StartVirtualGeometry(VkCommandBuffer cmd, int slot, const Camera& camera, const glm::mat4& viewProj,
                            const glm::mat4& jittered, VkExtent2D render, bool prepass);
  // The changed cluster data to the GPU; chooses the frame's path (mesh shaders or indirect draws).
  void UploadVirtualClusters();
  // One culling dispatch over this frame's jobs (phase 0 none, 1 or 2 occlusion); pyramids may be null.
  void CullVirtual(VkCommandBuffer cmd, uint32_t phase, const vk::VgParams& params, VkBuffer objects,
                   VkImageView lastPyramid, VkImageView pyramid);
  // With occlusion, after the depth pre-pass: this frame's pyramid, phase 2 and the second pre-pass.
  void OccludeVirtual(VkCommandBuffer cmd, VkExtent2D render);
  // Records a set's draws (runs: 1 first, 2 second, 3 both; entries: a subset of the set's).
  void DrawVirtual(VkCommandBuffer cmd, int set, uint32_t view, bool noCulling, int runs,
                   const std::vector<uint32_t>* entries = nullptr);
  // A lamp tile's virtual-geometry casters (entries of the lamp set).
  void DrawVirtualCasters(VkCommandBuffer cmd, const std::vector<uint32_t>& entries, uint32_t view);
  // The GPU hair's ribbon vertices, early in the frame.
  void RecordHairRibbons(VkCommandBuffer cmd, Scene& scene, int slot, const glm::vec3& eye);
  // The cut's threshold in pixels this frame.
  float VirtualThreshold() const;
  // Drops the level's clusters and their buffers (all: the per-slot buffers too).
  void ClearVirtualGeometry(bool all);
  vk::VgState& VirtualGeometry() { return m_vg; }

  // ---- textures (VkTextures.cpp) ----
  // The texture's table position, made on first use; -1 for none, a full table or a texture that
  // could not be made.
  int32_t TextureIndex(const std::shared_ptr<Texture>& texture, bool streamed);
  // The texture as an image from that level on; recorded into cmd (staging through Defer) or
  // submitted and waited for without one. The empty image when it can't be made.
  vk::Image MakeTexture(const Texture& texture, int32_t firstLevel, VkCommandBuffer cmd);
  // Puts a new image in a table position; the old one is destroyed once no frame can read it.
  void SwapTexture(int32_t slot, vk::Image image);
  // Notes the on-screen demand of a material's textures for this frame's streaming.
  void NoteTextureUse(const Material& material, float demand);
  // The mesh's object-space size per UV unit (0 when nothing is measurable); cached per mesh.
  float UvDensity(const Mesh& mesh);
  static int32_t StreamedMip(const vk::StreamState& state) { return vk::StreamedMip(state); }
  // Once a frame: brings streamed textures to the levels their demand and the budget allow.
  void StreamTextures(VkCommandBuffer cmd);
  // A streamed position's state, null for one that isn't streamed.
  const vk::StreamState* TextureStream(int32_t slot) const {
    auto found = m_streams.find(slot);
    return found == m_streams.end() ? nullptr : &found->second;
  }
  uint64_t TextureBytes() const { return m_textureBytes; }
  const vk::Image& TextureImage(int32_t slot) const { return m_textures[slot]; }

  // ---- gathering (VkGather.cpp) ----
  // The material's position in the frame's material records, made on first use; 0 for none.
  int32_t MaterialIndex(const std::shared_ptr<Material>& material);
  static vk::Planes FrustumPlanes(const glm::mat4& viewProjection) { return vk::FrustumPlanes(viewProjection); }
  // The frame's mesh draws: culling, levels of detail, static ids, joints, shape keys, sorting, occlusion.
  void GatherMeshes(Scene& scene, const GatherView& view);
  // One entity's draws, and one primitive's, within GatherMeshes (VkGather.cpp).
  struct GatherPass;
  struct EntityPart;
  void GatherEntity(GatherPass& g, Entity e, MeshRenderer& renderer, WorldTransform& wt);
  void GatherPrimitive(GatherPass& g, const EntityPart& part, const MeshPrimitive& primitive, PrimitiveCache& cached);
  // The nearest planar mirror in view, when screen reflections allow one.
  void ChooseMirror(Scene& scene, const GatherView& view);
  // The visible sprites, sorted, with their object slots.
  void GatherSprites(Scene& scene, const GatherView& view);
  // The GPU material records, the mirror's copies and the sprites' records after them.
  void BuildMaterialRecords();
  // All of the frame's gathering in order, the camera's visible lists and the current slot's uploads.
  void GatherFrame(Scene& scene, const GatherView& view);
  // The camera's opaque draws in view and not occluded, in the opaque order.
  const std::vector<DrawRecord>& VisibleOpaque() const { return m_visible; }
  // Sets the set 0 and the pipeline set later draws bind (the frame does this itself).
  void UseDrawSet(VkDescriptorSet set, uint32_t views) {
    m_drawSet = set;
    m_drawViews = views;
  }
  const FrameLists& Lists() const { return m_lists; }
  // The mirror's draws: other entities' opaque draws in its view and not wholly behind it.
  std::vector<DrawRecord> MirrorList() const;
  // The mirror's frame block of the last frame that chose a mirror.
  const vk::GpuFrameBlock& MirrorBlock() const { return m_mirrorBlock; }
  FrameLists& MutableLists() { return m_lists; }

  // ---- draw recording (VkDraws.cpp) ----
  // Binds a graphics pipeline with the frame's set 0 and the two pools.
  void BindPipeline(VkCommandBuffer cmd, VkPipeline pipeline);
  // Records a list with the bound pipeline: instanced runs, the push block, the cull mode.
  void RecordDraws(VkCommandBuffer cmd, const std::vector<DrawRecord>& list, uint32_t view, bool noCulling);
  // Per pixel or at the shading-rate image's rate for the draw's material, when that differs from
  // the last draw's (-1: nothing set yet).
  void SetDrawShadingRate(VkCommandBuffer cmd, int32_t material, int& lastCoarse) const;
  // Records an opaque list in its plain, equal and masked groups, then binds the current pipeline again.
  void DrawOpaque(VkCommandBuffer cmd, const std::vector<DrawRecord>& list, uint32_t view, bool noCulling);
  // Records a group with its pipeline, graph and extras draws split off.
  void DrawGroup(VkCommandBuffer cmd, VkPipeline pipeline, const std::vector<DrawRecord>& list, uint32_t view,
                 bool noCulling);
  // Pushes the run's per-vertex lamp list.
  void PickVertexLamps(VkCommandBuffer cmd, const DrawRecord* run, size_t count);
  // True when QS_SKIP (read by Init) names the pass.
  bool SkipPass(const char* name) const;
  // The cull mode of a draw: none for two-sided ones, else the back faces of its winding in this view.
  VkCullModeFlags CullModeFor(bool twoSided, bool mirrored) const;
  // The sun cascade c's casters into its layer (nothing unless the sun's shadows are drawn).
  void DrawCascade(VkCommandBuffer cmd, int cascade);
  // Shadow casters into the bound depth view: plain ones through the solid caster pipeline, masked
  // ones through the cut-out one.
  void DrawCasters(VkCommandBuffer cmd, const std::vector<DrawRecord>& casters, uint32_t view);
  // The camera's depth pre-pass draws.
  void DrawCameraDepth(VkCommandBuffer cmd, VkExtent2D extent);
  // The particle sprites of the frame's particle list.
  void DrawParticles(VkCommandBuffer cmd, bool soft);
  // The sprites: cut-out ones, then blended ones, each as one batch.
  void DrawSprites(VkCommandBuffer cmd);

  // ---- GPU particles (VkParticles.cpp) and fluids (VkFluids.cpp) ----
  // The first of n consecutive free particle slots, growing the buffer when none fit; 0xFFFFFFFF
  // (the context's error logged) when the grown buffer couldn't be made: the old one stays.
  uint32_t AllocParticles(uint32_t n);
  // Once a frame: the read-backs, the emitters' records and rings, the sort, the simulation and
  // fluid dispatches; leaves the draw list.
  void SimulateParticles(VkCommandBuffer cmd, Scene& scene, const glm::vec3& cameraPos);
  // Its steps (VkParticles.cpp): one emitter's ring and record, the rings no emitter packed, the
  // draws' order with the sort's jobs, and the compute work.
  struct ParticlePack;
  void PackEmitter(ParticlePack& p, Scene& scene, Entity entity, ParticleEmitter& emitter, WorldTransform& wt);
  void ReleaseUnseenRings();
  void OrderParticleDraws(ParticlePack& p);
  void RecordParticleCompute(VkCommandBuffer cmd, VkCommandBuffer compute, bool async, VkDescriptorSet set,
                             const ParticlePack& p);
  // The frame's fluid records, sub-steps and buffers; bindings 8, 9, 10 and 16 of the compute set.
  void PrepareFluids(VkDescriptorSet computeSet, const std::vector<vk::FluidEntry>& fluids,
                     const std::vector<FluidShapeRefs>& headers, const std::vector<glm::vec4>& shapes,
                     const glm::vec3& gravity);
  // Every sub-step's solver passes (the compute set bound).
  void StepFluids(VkCommandBuffer cmd);
  // The sprites after the scene pass over its colour targets (loaded), fading against sceneDepth
  // (read-only); the targets rest in shader-read layout before and after.
  // Into the scene targets, or into the eye image's view when the scene pass graded into it.
  void RecordParticlePass(VkCommandBuffer cmd, VkExtent2D render, VkDescriptorSet set,
                          VkImageView gradedEye = VK_NULL_HANDLE);
  // A fluid emitter with its surface on has sprites in this frame's draw list.
  bool HasFluidSurfaces() const;
  // The screen-space surfaces of the frame's fluids over sceneColor, normalMotion and sceneDepth.
  void DrawFluidSurfaces(VkCommandBuffer cmd, VkDescriptorSet set, VkImageView depthView, VkExtent2D extent,
                         const Camera& camera, const glm::vec3& ambient, float iblStrength, bool sun,
                         const glm::vec3& sunDir, const glm::vec3& sunColor);
  const vk::ParticleSlots& ParticleFreeList() const { return m_particleSlots; }
  const std::unordered_map<Entity, vk::EmitterSlot>& EmitterSlots() const { return m_emitterSlots; }
  const std::vector<vk::FluidSubstep>& FluidSubstepList() const { return m_fluidSubsteps; }
  const std::vector<uint32_t>& FluidRemap() const { return m_fluidRemap; }
  const vk::ParticleReadBack& ParticleReadBacks(int slot) const { return m_particleReadBack[slot & 1]; }
  uint32_t ParticleOrderEntries() const { return uint32_t(m_particleOrder.size / 8); }
  uint64_t FluidStateBytes() const { return m_fluidState.size; }
  uint64_t FluidGridBytes() const { return m_fluidGrid.size; }
  uint32_t ParticleDispatches() const { return m_particleDispatches; }

  // ---- lights and shadows (VkRendererLights.cpp) ----
  // The lights of the level in view: the light list (lamps), the sun, the shadow requests, their
  // atlas tiles and views, and the lamp spheres the gathering tests casters against.
  void GatherLights(Scene& scene, const Camera& camera, const vk::Planes planes[2], uint32_t views);
  // The allocation of this key and tile count, stamped this frame: its first tile, or -1.
  int FindLampTiles(uint64_t key, int count) { return m_tileAtlas.Find(key, count); }
  // A new run of tiles for the key: its first tile, or -1.
  int AllocLampTiles(uint64_t key, int count) { return m_tileAtlas.Alloc(key, count); }
  // Fits the sun's cascades (or reuses the first eye's for the second eye of a pair).
  void FitSunCascades(const Camera& camera, float aspect);
  // Draws the cascades into the sun's shadow array (nothing without a shadowed sun).
  void DrawCascades(VkCommandBuffer cmd);
  // Draws the lamp tiles whose views or casters changed into the lamp atlas.
  void DrawLampTiles(VkCommandBuffer cmd);
  // Sorts the lamps' view-space spheres into the clusters' lists (compute); false when it recorded nothing.
  bool CullLamps(VkCommandBuffer cmd, const Camera& camera, float aspect, const std::vector<glm::vec4>& spheres);
  // The lamp matrices of this frame's tiles (202: views, clip planes, virtual shadow levels).
  std::vector<glm::mat4> LampMatrices() const;
  const std::vector<vk::GpuLight>& LightList() const { return m_lights; }
  const SunLight& Sun() const { return m_sun; }
  const std::vector<ShadowTile>& ShadowTiles() const { return m_shadowTiles; }
  const vk::LampTileAtlas& TileAtlas() const { return m_tileAtlas; }
  const vk::Cascades& SunCascades() const { return m_cascades; }
  // The lamp lists of the clusters (the renderer's buffer; device-local).
  vk::Buffer& LampListBuffer() { return m_lampLists; }

  // ---- baked lighting (VkRendererBaked.cpp) ----
  // Loads and uploads the level's lightmap and probe grid when their paths changed.
  void UpdateBakedLighting(const WorldSettings& world);
  // Uploads the streamed cells' changed lightmaps and probe grids into their layers.
  void UpdateCellLighting();
  // The same from a view of the cell lighting (UpdateCellLighting reads the application's through
  // vk::ViewCellLighting).
  void UpdateCellLighting(vk::CellLightingView& view);
  const BakedCounts& BakedLightingCounts() const { return m_bakedCounts; }
  bool HasLevelLightmap() const { return m_levelLightmap.image != VK_NULL_HANDLE; }
  // The frame block's cellGrid, cellProbe and cellProbeDims from the last cell-lighting update: all
  // zero without cell lighting; the probes light only with `light_probes` on.
  void FillCellLighting(vk::GpuFrameBlock& fb) const;
  const vk::ProbeGridData& LevelProbes() const { return m_levelProbeGrid; }

  // ---- read-backs and services ----
  // Motion and depth under a point (0..1 across and down) of the last read-back copy: the
  // normalMotion texel's third and fourth channels, 0 and the depth. False before any copy.
  bool ReadBackPixel(float x, float y, float out[4]);
  // The same for eye 0 or 1 of the warp test's read-back; false when it has none.
  bool ReadBackEyePixel(int eye, float x, float y, float out[4]);
  // The sky's ambient light towards the direction from the last frame's SH and sky strength.
  glm::vec3 SkyIrradiance(const glm::vec3& direction) const;
  // What the OpenGL renderer object lends scripts, overlays and the benchmark while this renderer
  // draws: its statistics, pass times, level probe grid, exposure and sky light.
  VulkanHooks Hooks() const;
  // The context's pass times as this frame (the given serial) finds them: the smoothed list, and the
  // newest read-back frame's own into recent_passes.
  void TakeGpuTimes(uint64_t serial);
  // Frames actually presented by frame generation: Streamline's count while DLSS frame generation
  // drives presentation, else the FSR 3 generator's.
  uint64_t PresentedFrames() const;
  // The game context's count: the generator's when frame generation presents, else the frames given.
  uint64_t PresentedFrames(uint64_t frames) const;
  // Whether FSR 3 or DLSS frame generation is available.
  bool CanGenerateFrames() const;

  // ---- ray tracing (VkRayTracing*.cpp) ----
  // The device offers ray queries and every ray-tracing shader's ray-query variant built (false
  // before Init and without ray queries).
  bool HasHardwareRt() const;
  void InitRayTracing();
  void DestroyRayTracing();
  // The new level's part: the ray scene cleared, cached structures dropped, everything re-uploaded.
  void NewLevelRayTracing();
  // Builds and uploads the ray scene at most once a frame; true when its content changed.
  bool UploadRayScene(VkCommandBuffer cmd, Scene& scene);
  void UploadRtTextures();
  // A set from the slot's pool; null when the pool is exhausted.
  VkDescriptorSet WriteRtSet(PerFrame& slot, const RtBindings& bindings);
  // The path-traced picture at the extent (shader-read-only), or null: the raster frame runs.
  const vk::Image* PathTrace(VkCommandBuffer cmd, Scene& scene, const Camera& camera, VkExtent2D extent,
                             const RtInputs& inputs);
  void TraceSunShadows(VkCommandBuffer cmd, Scene& scene, const RtInputs& inputs, VkExtent2D extent,
                       const glm::mat4& invViewProj, const Camera& camera);
  void TraceLampShadows(VkCommandBuffer cmd, Scene& scene, VkExtent2D extent, const glm::mat4& invViewProj,
                        const Camera& camera, uint32_t lampCount);
  void TraceReflections(VkCommandBuffer cmd, Scene& scene, const RtInputs& inputs, VkExtent2D half,
                        const glm::mat4& invViewProj, const Camera& camera);
  // The frame's side (VkRayTracingFrame.cpp): lamp slots after the lights are gathered, the traced
  // shadows after the depth pre-pass (depth in attachment layout before and after), and traced
  // reflections denoised, blurred and composited (null: the screen-space ones stay).
  void PrepareRayTracing(const RtInputs& inputs, VkExtent2D render, bool perspective, bool stereo);
  void RecordRtShadows(VkCommandBuffer cmd, Scene& scene, VkExtent2D render, const glm::mat4& invViewProj,
                       const Camera& camera);
  const vk::Image* RecordRtReflections(VkCommandBuffer cmd, Scene& scene, const vk::Image& current, VkExtent2D render,
                                       const glm::mat4& invViewProj, const glm::mat4& projection, const Camera& camera);
  // The path-traced picture through the post chain when the frame is path traced; false lets the raster frame run.
  bool RecordPathTracedFrame(VkCommandBuffer cmd, Scene& scene, const Camera& camera, VkExtent2D render,
                             const WorldSettings& world, float dt);
  // ---- probe GI (VkGi.cpp) ----
  // One GI frame into cmd; true when the probes were updated (and light this frame).
  bool UpdateGi(VkCommandBuffer cmd, Scene& scene, const RtInputs& inputs);
  // A new grid for the box, its images cleared in cmd and bound to every slot's scene sets; false
  // (no volume) when they couldn't be made.
  bool RefitGi(VkCommandBuffer cmd, const glm::vec3& low, const glm::vec3& high);
  // The frame's GI step: the command buffer chosen, the statistics and the frame block's GI values.
  // rtSunShadows: the frame would trace sun shadows (given their pipeline). True when it recorded
  // on the async-compute queue (the frame then submits after its pre-pass).
  bool RecordGi(VkCommandBuffer frameCmd, Scene& scene, bool perspective, bool rtSunShadows);
  vk::RtState* RayTracing() const { return m_rt.get(); }

  // ---- virtual shadow maps (VkVirtualShadowsGpu.cpp) ----
  // The mark pipeline, the slots' buffers and the pool's size; the maps stay off without them.
  void InitVsm();
  // Each frame before the shadow passes: read-back, pages, the table's upload and the level matrices.
  void UpdateVsm(VkCommandBuffer cmd, bool enabled, const Camera& camera, const glm::vec3& sunDirection,
                 float maxDistance, float pixelSize);
  // Draws this frame's pages into the pool; false when there were none.
  bool RenderVirtualShadows(VkCommandBuffer cmd, const std::function<void(VkPipeline)>& bind);
  // Marks the pages the depth pre-pass (depth-read-only) needs, for the slot's next update.
  void MarkVsmPages(VkCommandBuffer cmd, VkExtent2D extent, const glm::mat4& invViewProj, const Camera& camera,
                    bool penumbra);
  void DestroyVsm();
  // The levels' view-projections into lamp matrices 128 to 137 when the maps are on this frame.
  void FillVsmMatrices(std::vector<glm::mat4>& matrices) const;
  // The frame's shadow casters as the maps track them.
  std::vector<VsmCaster> VsmCasters() const;
  VirtualShadowMaps* VirtualShadows() const { return m_vsm.get(); }

  // What Init fixed, its samplers and its layouts.
  const Config& Configuration() const { return m_config; }
  const Samplers& SamplerSet() const { return m_samplers; }
  const Layouts& LayoutSet() const { return m_layouts; }

  // The host-visible buffer (0 or 1) the frame copies a read-back into; empty before Init.
  vk::Buffer& ReadBackBuffer(int which) { return m_readBack[which & 1]; }

 private:

  bool CreateSamplers();
  bool CreateSetZeroLayout();
  bool CreateOtherLayouts();
  bool CreateGlobalPool();
  bool CreateShadowAndEnvironment();
  bool CreatePlaceholders();
  bool CreateSharedBuffers();
  bool CreateFrameSlot(PerFrame& slot);
  bool CreateDefaultTextures();
  void ChooseFormats();
  bool BuildPipelines();
  bool BuildFixedPipelines();
  bool RequiredPipelinesExist() const;
  PipelineDesc BaseSceneRecord() const;
  bool BuildSceneSet(ScenePipelines& set, bool multiview, VkFormat eyeFormat, bool current);
  void DestroyPipelines();
  void DestroyGpuObjects();
  void WriteSlotBindings(PerFrame& slot);
  vk::Buffer MakeBuffer(uint64_t size, VkBufferUsageFlags usage, bool hostVisible);
  vk::Image MakeImage(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage, uint32_t mips,
                      uint32_t layers, VkImageViewType viewType);
  uint32_t TextureArrayLength() const;

  // ---- the frame (VkRendererFrame*.cpp, VkRendererTargets.cpp, VkRendererSky.cpp) ----
  // One frame of one view or both eyes: the passes below in this order, over one plan.
  void RenderViews(Scene& scene, const Camera* cameras, uint32_t views, float dt);
  // The slot's reset, the upscaler and frame generation, the sizes, the targets and the statistics.
  void StartFrame(FramePlan& f);
  // The camera's matrices and jitter; a camera cut drops the histories.
  void PlanCamera(FramePlan& f);
  // Baked and cell lighting, the grading strip, the lights, the sun's cascades, the sky and the
  // environment, and the ray-traced passes' sun and sky.
  void LightLevel(Scene& scene, FramePlan& f);
  // The frame block, filled once and copied to the slot.
  void FillFrameBlock(Scene& scene, FramePlan& f);
  // The path-traced picture when the settings ask for one; false lets the raster frame run.
  bool PathTraceFrame(Scene& scene, FramePlan& f);
  // Texture streaming, the draw lists, GI, the mirror's block, the virtual shadow maps' update, the
  // slot's lights, deforming meshes, hair ribbons and the first virtual-geometry culling.
  void GatherAndUpload(Scene& scene, FramePlan& f);
  // The GPU particles and fluids; the slot's queued descriptor writes.
  void RecordSimulation(Scene& scene, FramePlan& f);
  // Lamp clusters, sun cascades, lamp tiles and the virtual shadow pages.
  void RecordShadows(FramePlan& f);
  // Whether the scene pass grades into the eye image, and which pipeline set it draws with.
  void ChooseScenePipelines(FramePlan& f);
  // (VkScenePass.cpp) The depth pre-pass with occlusion, AO, contact-shadow depth and traced shadows.
  void RecordDepthPrepass(Scene& scene, FramePlan& f);
  // SpaceWarp, the mirror and the shading rates.
  void RecordBeforeScene(FramePlan& f);
  // The lit scene with the sky, glass and sprites.
  void RecordScene(FramePlan& f);
  // The particles over the scene pass's targets (or the graded eye image).
  void RecordParticlesOverScene(FramePlan& f);
  // Fluid surfaces, the depth read-back and subsurface scattering.
  void RecordAfterTransparency(FramePlan& f);
  // (VkRendererFrame.cpp) Reflections and volumetric fog; the current picture.
  const vk::Image* RecordScreenEffects(Scene& scene, FramePlan& f);
  // Motion vectors, the vendor upscale, frame generation's inputs, TAA, motion blur and depth of field.
  const vk::Image* RecordResolve(FramePlan& f, const vk::Image& current);
  // Post-processing into the window's image, an eye's, or each eye's; the HUD-less copy.
  void RecordPicture(FramePlan& f, const vk::Image& current);
  void Mark(const char* name) {
    m_marks.push_back(name);
    if (m_context) m_context->MarkGpuTime(name);
  }
  void EnsureFsrTargets(VkExtent2D outputSize, VkExtent2D renderSize, bool upscaled, bool hudless);
  // ---- vendor upscalers and frame generation ----
  // The vendor upscaler this frame (0 none, 1 FSR, 2 XeSS, 3 DLSS), its context made for the size.
  int ChooseVendorUpscaler(VkExtent2D outputSize);
  // Which frame generation runs this frame; hands the context its provider (the FSR 3 generator or none).
  void ChooseFrameGeneration(bool& fsr, bool& dlss);
  // The frame's motion vectors at render size, from depth and the two view-projections.
  void RecordMotionVectors(VkCommandBuffer cmd, VkExtent2D renderSize);
  // The vendor upscale of the colour into upscaledColor; null (history invalid) on failure.
  const vk::Image* RecordVendorUpscale(VkCommandBuffer cmd, int kind, const vk::Image& color, VkExtent2D renderSize,
                                       VkExtent2D outputSize, glm::vec2 jitter, float dt, const Camera& camera,
                                       float scale);
  // DLSS frame generation's depth and motion tags; false leaves generation off for the frame.
  bool TagForFrameGeneration(VkCommandBuffer cmd, VkExtent2D renderSize, VkExtent2D outputSize, bool wanted);
  // FSR 3 frame generation's inputs for this frame; false leaves generation off for the frame.
  bool PrepareFrameGeneration(VkCommandBuffer cmd, VkExtent2D renderSize, glm::vec2 jitter, float dt,
                              const Camera& camera);
  // The window's picture before the HUD into hudlessCopy (tagged for DLSS frame generation).
  void CopyHudless(VkCommandBuffer cmd, VkExtent2D outputSize, bool dlss);
  // The frame's camera for Streamline (nothing unless it started).
  void SetStreamlineConstants(const Camera& camera, const glm::mat4& view, const glm::mat4& projection,
                              const glm::mat4& viewProj, const glm::mat4& prevViewProj, float aspect, glm::vec2 jitter,
                              VkExtent2D renderSize);
  // The upscalers' contexts and the generator's swapchain go; before the GPU objects.
  void ShutdownVendor();
  void DestroyTargets();
  void DestroyFrameObjects();
  void ReadSkyBack(int slot);
  void RecordDepthReadBack(VkCommandBuffer cmd, VkExtent2D render, int slot);
  // The multisampled twin of a graded eye image: made again when its format, size or samples change.
  bool EnsureGradedMsaa(VkExtent2D render, uint32_t views, VkFormat format);
  void RecordScenePass(VkCommandBuffer cmd, VkExtent2D render, uint32_t views, VkDescriptorSet set, bool loadDepth,
                       bool depthReadLater);
  // sceneDepth (depth-read-only) into depthCopy, which the contact shadows march through.
  void CopyDepthForContactShadows(VkCommandBuffer cmd, VkExtent2D render);
  // sceneColor (colour-attachment layout) into transmissionCopy with its mips, for the glass draws.
  void CopyForGlass(VkCommandBuffer cmd, VkExtent2D render, uint32_t views);
  // The clouds', the ocean's and the decal grid's part of the frame block, and the slot's wave and
  // decal buffers.
  void FillLevelFeatures(Scene& scene, const Camera& camera, const glm::mat4& view, float aspect);
  // Grows a slot buffer (rewriting its binding), copies the list in and flushes it.
  void UploadList(vk::Buffer& buffer, const void* data, uint64_t bytes, uint32_t binding);
  // The mirror's block into the slot's frame buffer at set B's offset; false without a mirror.
  bool WriteMirrorBlock(PerFrame& slot, const glm::mat4& view, const glm::mat4& projection, VkExtent2D render);
  // The mirror pass into the half-size mirror targets with set B (nothing without a mirror).
  void RecordMirrorPass(VkCommandBuffer cmd, VkDescriptorSet set);
  vk::Image MakeTarget(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                       uint32_t layers = 1, uint32_t mips = 1, VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT);

  // ---- post-processing and presentation state ----
  void ToAttachment(VkCommandBuffer cmd, VkImage image, uint32_t layer = 0, uint32_t layers = 1);
  void ToSampled(VkCommandBuffer cmd, VkImage image, uint32_t layer = 0, uint32_t layers = 1);
  void RecordExposure(VkCommandBuffer cmd, VkImageView input, const WorldSettings& world, float dt);
  VkImageView RecordBloom(VkCommandBuffer cmd, VkImageView input, VkExtent2D inputSize);
  void ReadExposureBack(int slot);
  VkPipeline HdrComposePipeline() const;
  void EnsureHdrImages(VkExtent2D size);
  void DestroyPostObjects();
  // ---- SpaceWarp and shading rates (VkSpaceWarp.cpp, VkShadingRate.cpp) ----
  void RenderSpaceWarp(VkCommandBuffer cmd, bool multiview, const std::vector<DrawRecord>& draws,
                       const std::function<void(VkPipeline)>& bind);
  void UpdateDensity(VkExtent2D size);
  bool PrepareVrs(VkCommandBuffer cmd, VkExtent2D size, const WorldSettings& world);
  // With `output` set: each drawn eye's lens centre from its projection, then the density map.
  void NoteLensCentres(const Camera* cameras, uint32_t views, float aspect);
  // The frame's shading-rate step: PrepareVrs when allowed and its statistics.
  void ShadingRatesStep(VkCommandBuffer cmd, VkExtent2D render, const WorldSettings& world, bool allowed);
  // The scene pass's shading-rate image (when on this frame) or density map; null for neither.
  const void* SceneRateAttachment(bool stereo);
  void DestroyWarpAndRates();
  void DestroyTestWarp();
  void MakeDenoiserImages(VkCommandBuffer cmd, VkExtent2D size);
  void DestroyDenoiser();

  bool InitObjects(vk::Context& context);

  // meshes
  bool GrowPool(vk::Buffer& pool, uint64_t used, uint64_t adding, uint64_t stride, VkBufferUsageFlags usage,
                bool setZeroBinding);
  int64_t AppendMorphs(const std::vector<glm::vec4>& records);

  void OcclusionTest(const GatherView& view, const vk::Planes& planes);

  // recording
  void UploadLists(PerFrame& slot);
  // The slot's instance-id list for the frame's draws and this many virtual shadow page draws.
  void SizeInstanceIds(PerFrame& slot, uint64_t vsmPageDraws);
  bool CreateVsmImages(VkCommandBuffer cmd);
  void UploadVsmTable(VkCommandBuffer cmd, int slot);
  void SelectVisible(const GatherView& view);

  void BindBakedImages();

  void ReadParticlesBack(Scene& scene, int slot);
  void ReadFluidsBack(Scene& scene, int slot);
  void DestroyFluidTargets();

};

}  // namespace qs

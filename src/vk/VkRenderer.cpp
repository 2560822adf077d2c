// The renderer's entry points around the frame (one camera and both eyes) and its public face.
#include "vk/VkRendererCore.h"

#include "app/core/Camera.h"

namespace qs {

// Draws one view by passing the camera's address as an array of one. m_output is left untouched,
// so a target named through SetOutput serves every later call until something replaces it.
void VkRenderer::Core::Render(Scene& scene, const Camera& camera, float dt) {
  // Either destination is enough: without a swapchain the frame still runs when m_output holds an
  // image.
  if (!m_context || (!m_context->swapchain && !m_output.image)) return;
  RenderViews(scene, &camera, 1, dt);
}

// Both array parameters are plain pointers in C++, so the caller must supply two cameras and two
// targets; nothing here checks the count.
void VkRenderer::Core::RenderStereo(Scene& scene, const Camera cameras[2], const Target eyes[2], float dt) {
  if (!m_context) return;
  m_eyeTargets[0] = eyes[0];
  m_eyeTargets[1] = eyes[1];
  // m_output names the first eye during the call, so code that tests it sees an offscreen target
  // rather than the window.
  m_output = eyes[0];
  RenderViews(scene, cameras, 2, dt);
  // The targets are cleared, not restored. A target set by SetOutput before this call is gone
  // afterwards, and the next Render goes to the window unless SetOutput is called again.
  m_output = Target{};
  m_eyeTargets[0] = m_eyeTargets[1] = Target{};
}

}  // namespace qs

// ---- the public face: each call goes to the private part ----

namespace qs {

VkRenderer::VkRenderer() : m_core(std::make_unique<Core>()) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Core to delete
// it, and the header only declares that class.
VkRenderer::~VkRenderer() = default;

bool VkRenderer::Init(vk::Context& context) { return m_core->Init(context); }
const std::string& VkRenderer::InitFailure() const { return m_core->InitFailure(); }
void VkRenderer::Shutdown() { m_core->Shutdown(); }
void VkRenderer::NewLevel() { m_core->NewLevel(); }
// Stores the bare pointer without taking ownership, so the object must outlive its use by the
// frames. With null, UpdateCellLighting returns at once.
void VkRenderer::SetCellLighting(CellLighting* cellLighting) { m_core->m_cellLighting = cellLighting; }
void VkRenderer::SetOcean(const Ocean* ocean) { m_core->m_ocean = ocean; }

void VkRenderer::Render(Scene& scene, const Camera& camera, float dt) { m_core->Render(scene, camera, dt); }
void VkRenderer::RenderStereo(Scene& scene, const Camera cameras[2], const Target eyes[2], float dt) {
  m_core->RenderStereo(scene, cameras, eyes, dt);
}
bool VkRenderer::EnableMultiview(const Scene& scene) { return m_core->EnableMultiview(scene); }
void VkRenderer::SelectEye(int eye) { m_core->SelectEye(eye); }
void VkRenderer::SetOutput(const Target& target) { m_core->m_output = target; }
void VkRenderer::SetWarpTarget(const WarpTarget& target) { m_core->m_warpTarget = target; }
void VkRenderer::SetSecondEye(bool second) { m_core->m_secondEye = second; }
void VkRenderer::RequestReadBack() { m_core->m_readbackRequested = true; }
void VkRenderer::DrawOverlay(const std::function<void(VkCommandBuffer)>& record) { m_core->DrawOverlay(record); }
void VkRenderer::ShowImage(const Target& target) { m_core->ShowImage(target); }
void VkRenderer::ShowEyes(const Target eyes[2]) { m_core->ShowEyes(eyes); }
const VkRenderer::Target* VkRenderer::TestEyes(VkExtent2D size) { return m_core->TestEyes(size); }
const VkRenderer::WarpTarget* VkRenderer::TestWarp(VkExtent2D size) { return m_core->TestWarp(size); }

// Hands out the core's own copy by reference, so a write takes effect directly, with no separate
// apply step.
VkRendererSettings& VkRenderer::Settings() { return m_core->m_settings; }
const RenderStats& VkRenderer::Stats() const { return m_core->m_stats; }
VulkanHooks VkRenderer::Hooks() const { return m_core->Hooks(); }

bool VkRenderer::ReadBackPixel(float x, float y, float out[4]) { return m_core->ReadBackPixel(x, y, out); }
bool VkRenderer::ReadBackEyePixel(int eye, float x, float y, float out[4]) {
  return m_core->ReadBackEyePixel(eye, x, y, out);
}
uint64_t VkRenderer::PresentedFrames(uint64_t frames) const { return m_core->PresentedFrames(frames); }
bool VkRenderer::CanGenerateFrames() const { return m_core->CanGenerateFrames(); }
bool VkRenderer::HasHardwareRt() const { return m_core->HasHardwareRt(); }

}  // namespace qs

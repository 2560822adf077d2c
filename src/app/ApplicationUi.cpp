// The immediate-mode UI (Dear ImGui 1.86): its context and style, the GLFW back end with the Vulkan
// or OpenGL 3 back end, the per-frame begin and draw. 1.86's Vulkan back end has no dynamic
// rendering, so the UI draws in a render pass of its own over the renderer's image.
#include "app/Application.h"

#include "app/UiRenderPass.h"
#include "app/core/Log.h"
#include "ui/Fonts.h"

#include <imgui.h>
#define IMGUI_IMPL_VULKAN_NO_PROTOTYPES
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_vulkan.h>

// Defined in the back end's source, which our build compiles, but not declared in its header.
bool ImGui_ImplVulkan_CreateDeviceObjects();
void ImGui_ImplVulkan_DestroyDeviceObjects();

namespace qs {
namespace {

PFN_vkVoidFunction LoadVulkanFunction(const char* name, void* context) {
  auto* vk = static_cast<vk::Context*>(context);
  PFN_vkVoidFunction fn = vkGetDeviceProcAddr(vk->device, name);
  return fn ? fn : vkGetInstanceProcAddr(vk->instance, name);
}

void CheckUiResult(VkResult result) {
  if (result != VK_SUCCESS) Log("error", "Vulkan: %s failed (%d)", "the UI", static_cast<int>(result));
}

}  // namespace

VkRenderPass MakeUiRenderPass(VkDevice device, VkFormat format, bool clear) {
  VkAttachmentDescription colour{};
  colour.format = format;
  colour.samples = VK_SAMPLE_COUNT_1_BIT;
  // The window's pass draws over the renderer's picture; the VR panel's starts from a clear image.
  colour.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  colour.initialLayout = clear ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  colour.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;  // the context or the runtime takes it on
  VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &reference;
  VkSubpassDependency dependency{};
  dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
  dependency.dstSubpass = 0;
  dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  VkRenderPassCreateInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  passInfo.attachmentCount = 1;
  passInfo.pAttachments = &colour;
  passInfo.subpassCount = 1;
  passInfo.pSubpasses = &subpass;
  passInfo.dependencyCount = 1;
  passInfo.pDependencies = &dependency;
  VkRenderPass pass = VK_NULL_HANDLE;
  if (!vk::CheckResult(vkCreateRenderPass(device, &passInfo, nullptr, &pass), "vkCreateRenderPass"))
    return VK_NULL_HANDLE;
  return pass;
}

bool Application::StartUi() {
  if (!IMGUI_CHECKVERSION()) return false;
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the UI keeps no layout file
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  ImGui::StyleColorsDark();
  ImGui::GetStyle().WindowRounding = 6.0f;
  ImGui::GetStyle().FrameRounding = 4.0f;
  RebuildFonts();

  if (!using_vulkan) {
    ImGui_ImplGlfw_InitForOpenGL(window.handle, true);
    ImGui_ImplOpenGL3_Init("#version 450");
    ui_started = true;
    return true;
  }

  ImGui_ImplGlfw_InitForVulkan(window.handle, true);
  if (!ImGui_ImplVulkan_LoadFunctions(&LoadVulkanFunction, &vk_context)) {
    Log("error", "Vulkan: the UI's functions didn't load");
    return false;
  }
  ui_render_pass = MakeUiRenderPass(vk_context.device, vk_context.swapchainFormat, false);
  if (!ui_render_pass) return false;

  VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 256};
  VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  poolInfo.maxSets = 256;
  poolInfo.poolSizeCount = 1;
  poolInfo.pPoolSizes = &poolSize;
  if (!vk::CheckResult(vkCreateDescriptorPool(vk_context.device, &poolInfo, nullptr, &ui_descriptor_pool),
                       "vkCreateDescriptorPool"))
    return false;

  ImGui_ImplVulkan_InitInfo info{};
  info.Instance = vk_context.instance;
  info.PhysicalDevice = vk_context.physicalDevice;
  info.Device = vk_context.device;
  info.QueueFamily = vk_context.graphicsFamily;
  info.Queue = vk_context.graphicsQueue;
  info.PipelineCache = vk_context.pipelineCache;
  info.DescriptorPool = ui_descriptor_pool;
  info.Subpass = 0;
  info.MinImageCount = 2;  // the back end asserts at least 2
  info.ImageCount = std::max<uint32_t>(2, static_cast<uint32_t>(vk_context.swapchainImages.size()));
  info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
  info.CheckVkResultFn = &CheckUiResult;
  if (!ImGui_ImplVulkan_Init(&info, ui_render_pass)) return false;
  vk_context.Immediate([](VkCommandBuffer cmd) { ImGui_ImplVulkan_CreateFontsTexture(cmd); });
  ImGui_ImplVulkan_DestroyFontUploadObjects();
  ui_images.UseVulkan(vk_context, ui_descriptor_pool);
  ui_started = true;
  return true;
}

void Application::RebuildFonts() {
  const UiFonts fonts = BuildUiFonts(localisation);
  large_font = fonts.large;
  title_font = fonts.title;
  context.hud.ui_font = large_font;
  context.hud.title_font = title_font;
}

void Application::RebuildFontsAndTexture() {
  if (!using_vulkan) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    RebuildFonts();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  } else {
    // 1.86's back end has no font-texture release and its create leaks the old image, so all its
    // device objects go and come back (pipeline included) once the GPU is idle.
    vkDeviceWaitIdle(vk_context.device);
    ImGui_ImplVulkan_DestroyDeviceObjects();
    RebuildFonts();
    ImGui_ImplVulkan_CreateDeviceObjects();
    vk_context.Immediate([](VkCommandBuffer cmd) { ImGui_ImplVulkan_CreateFontsTexture(cmd); });
    ImGui_ImplVulkan_DestroyFontUploadObjects();
  }
  const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  Log("info ", "Fonts rebuilt: %d x %d atlas", atlas->TexWidth, atlas->TexHeight);
}

void Application::BeginUiFrame() {
  if (using_vulkan) ImGui_ImplVulkan_NewFrame();
  else ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ui_key_taps.Show(window, ImGui::GetIO());
  if (xr.Running()) UpdateVrMenuPanel(vr_rig.controls, xr, paused || context.hud.show_cursor);
  script_system.FlushSimulatedUiInput();  // after the back end, which rewrites the mouse and pad
  // The replay sees (or replaces) the input just as the UI's new frame will take it.
  replay.InjectUiEvents();
  replay.CaptureUiEvents();
  ImGui::NewFrame();
}

void Application::EndUiFrame() {
  if (ui_started) ImGui::EndFrame();
}

void Application::DrawUi() {
  if (!ui_started) return;
  ImGui::Render();
  ImDrawData* data = ImGui::GetDrawData();
  if (!using_vulkan) {
    if (!xr.Running()) ImGui_ImplOpenGL3_RenderDrawData(data);  // in VR it goes onto the panel
    return;
  }
  if (!frame_begun || !vk_context.swapchain) return;
  if (ui_framebuffer_generation != vk_context.swapchainGeneration) {
    // The swapchain was made again (perhaps under the old handle, its views gone): the old
    // framebuffers go when the GPU is done with them.
    std::vector<VkFramebuffer> old = std::move(ui_framebuffers);
    VkDevice device = vk_context.device;
    vk_context.Defer([device, old] {
      for (VkFramebuffer fb : old) vkDestroyFramebuffer(device, fb, nullptr);
    });
    ui_framebuffers.clear();
    for (VkImageView view : vk_context.swapchainViews) {
      VkFramebufferCreateInfo fbInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
      fbInfo.renderPass = ui_render_pass;
      fbInfo.attachmentCount = 1;
      fbInfo.pAttachments = &view;
      fbInfo.width = vk_context.swapchainExtent.width;
      fbInfo.height = vk_context.swapchainExtent.height;
      fbInfo.layers = 1;
      VkFramebuffer fb = VK_NULL_HANDLE;
      vk::CheckResult(vkCreateFramebuffer(device, &fbInfo, nullptr, &fb), "vkCreateFramebuffer");
      ui_framebuffers.push_back(fb);
    }
    ui_framebuffer_generation = vk_context.swapchainGeneration;
  }
  VkFramebuffer fb = vk_context.imageIndex < ui_framebuffers.size() ? ui_framebuffers[vk_context.imageIndex]
                                                                     : VK_NULL_HANDLE;
  if (!fb) return;
  vk_renderer.DrawOverlay([&](VkCommandBuffer cmd) {
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = ui_render_pass;
    begin.framebuffer = fb;
    begin.renderArea.extent = vk_context.swapchainExtent;
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    ImGui_ImplVulkan_RenderDrawData(data, cmd);
    vkCmdEndRenderPass(cmd);
  });
}

void Application::ShutdownUi() {
  if (!ImGui::GetCurrentContext()) return;
  if (ui_started) {
    if (using_vulkan) {
      vkDeviceWaitIdle(vk_context.device);
      ui_images.Release();
      ImGui_ImplVulkan_Shutdown();
      for (VkFramebuffer fb : ui_framebuffers) vkDestroyFramebuffer(vk_context.device, fb, nullptr);
      ui_framebuffers.clear();
      if (ui_render_pass) vkDestroyRenderPass(vk_context.device, ui_render_pass, nullptr);
      if (ui_descriptor_pool) vkDestroyDescriptorPool(vk_context.device, ui_descriptor_pool, nullptr);
      ui_render_pass = VK_NULL_HANDLE;
      ui_descriptor_pool = VK_NULL_HANDLE;
    } else {
      ui_images.Release();
      ImGui_ImplOpenGL3_Shutdown();
    }
    ImGui_ImplGlfw_Shutdown();
  }
  ImGui::DestroyContext();
  ui_started = false;
}

}  // namespace qs

// The pipeline cache file round trip with a live driver (SwiftShader): a pipeline fills the cache,
// the save writes the driver's data, and the next start hands it back to the driver.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/PlayerRunner.h"
#include "vk/PipelineCache.h"
#include "vk/ShaderModule.h"
#include "vk/shader_test_device.h"

namespace qs::vk {
namespace {

namespace fs = std::filesystem;
using PipelineCacheOnDevice = vk::test::TestDevice;

// The pipeline is destroyed straight away because the cache keeps its own data, which is all the
// caller needs. The fatal checks return from this helper only, so the calling test goes on after
// one fails.
void BuildComputePipeline(VkDevice device, VkPipelineCache cache, const char* name) {
  ShaderCompileTotals totals;
  VkShaderModule module = CreateShaderModule(device, name, false, "", {.apiVersion = VK_API_VERSION_1_1}, totals);
  ASSERT_NE(module, VK_NULL_HANDLE);
  VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  VkPipelineLayout layout = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreatePipelineLayout(device, &layoutInfo, nullptr, &layout), VK_SUCCESS);
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.layout = layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateComputePipelines(device, cache, 1, &info, nullptr, &pipeline), VK_SUCCESS);
  vkDestroyPipeline(device, pipeline, nullptr);
  vkDestroyPipelineLayout(device, layout, nullptr);
  vkDestroyShaderModule(device, module, nullptr);
}

// The test plays two starts of the program over one file. The key is the fixed 42 both times, so
// the second start accepts the file whatever the shader folder is.
TEST_F(PipelineCacheOnDevice, SavedDataComesBackToTheDriver) {
  qs::test::TempDir dir;
  qs::test::WriteText(dir / "shaders" / "fill.comp", "#version 450\nlayout(local_size_x = 4) in;\nvoid main() {}\n");
  setenv("QS_SHADER_DIR", (dir / "shaders").c_str(), 1);
  fs::path path = dir / "vulkan_pipelines.bin";

  std::vector<uint8_t> saved;
  {
    PipelineCacheFile file(path, 42);
    VkPipelineCache cache = CreatePipelineCache(m_device, file);
    ASSERT_NE(cache, VK_NULL_HANDLE);
    BuildComputePipeline(m_device, cache, "fill.comp");
    VulkanPipelineCacheDriver driver(m_device, cache);
    // These bytes are what the file is compared with, so they are fetched after the pipeline is
    // built and before the save.
    ASSERT_TRUE(driver.Data(saved));
    file.Save(driver, true);
    // With true the save runs on its own thread and still asks the driver for data, so it must end
    // before the cache is destroyed.
    file.Join();
    vkDestroyPipelineCache(m_device, cache, nullptr);
  }
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), saved.size() + kPipelineCacheHeaderSize);

  // The file is the header followed by the driver's bytes unaltered.
  EXPECT_EQ(qs::test::ReadText(path).substr(kPipelineCacheHeaderSize), std::string(saved.begin(), saved.end()));

  qs::test::LogCapture log;
  PipelineCacheFile again(path, 42);
  VkPipelineCache cache = CreatePipelineCache(m_device, again);
  ASSERT_NE(cache, VK_NULL_HANDLE);
  EXPECT_EQ(again.LastSavedSize(), saved.size()) << "the driver took the file's data";
  EXPECT_TRUE(log.Lines().empty());
  // what the driver makes of the data is its own; once saved, unchanged data is not written again
  VulkanPipelineCacheDriver driver(m_device, cache);
  again.Save(driver, false);
  // With the file gone, a second write would show itself by bringing it back.
  fs::remove(path);
  again.Save(driver, false);
  EXPECT_FALSE(fs::exists(path)) << "unchanged data is not written at shut-down";
  vkDestroyPipelineCache(m_device, cache, nullptr);
  // The environment belongs to the whole process, so later tests would see the folder too.
  unsetenv("QS_SHADER_DIR");
}

}  // namespace
}  // namespace qs::vk

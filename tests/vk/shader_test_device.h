// A minimal Vulkan instance and device on SwiftShader through volk, for the tests that need a live
// driver (shader modules, pipeline caches). Skips the test when no device comes up.
#pragma once

#include <cstdlib>

#include <volk.h>
#include <gtest/gtest.h>

#include "support/SwiftShader.h"

namespace qs::vk::test {

// Brings Vulkan up in steps, from loader to instance, first physical device and logical device,
// with volk loading the matching functions after each creation. A step that fails skips the test
// body, but TearDown still runs, so it destroys only the handles that were made, the device before
// its instance.
class TestDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loader reads this variable when it looks for drivers, so it must be set before the
    // instance is created.
    setenv("VK_ICD_FILENAMES", qs::test::kSwiftShaderIcd, 1);
    if (volkInitialize() != VK_SUCCESS) GTEST_SKIP() << "no Vulkan loader";
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instanceInfo.pApplicationInfo = &app;
    if (vkCreateInstance(&instanceInfo, nullptr, &m_instance) != VK_SUCCESS) GTEST_SKIP() << "no instance";
    volkLoadInstance(m_instance);
    uint32_t count = 1;
    // Room for one device is offered. If there are more, the result is VK_INCOMPLETE, which is
    // positive, so only negative values count as errors.
    if (vkEnumeratePhysicalDevices(m_instance, &count, &m_physical) < 0 || count == 0) GTEST_SKIP() << "no device";
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queue;
    if (vkCreateDevice(m_physical, &deviceInfo, nullptr, &m_device) != VK_SUCCESS) GTEST_SKIP() << "no logical device";
    volkLoadDevice(m_device);
  }
  void TearDown() override {
    if (m_device) vkDestroyDevice(m_device, nullptr);
    if (m_instance) vkDestroyInstance(m_instance, nullptr);
  }

  VkInstance m_instance = VK_NULL_HANDLE;
  VkPhysicalDevice m_physical = VK_NULL_HANDLE;
  VkDevice m_device = VK_NULL_HANDLE;
};

}  // namespace qs::vk::test

// The VR layer without an OpenXR runtime: every way in fails soft and leaves nothing behind.
#include <gtest/gtest.h>

#include <volk.h>

#include <cstdlib>

#include "support/LogCapture.h"
#include "support/PlayerRunner.h"
#include "xr/Xr.h"

namespace qs {
namespace {

TEST(Xr, StartVulkanWithoutARuntimeWarnsAndPlaysOnTheDesktop) {
  test::TempDir dir;
  setenv("XR_RUNTIME_JSON", (dir / "no_runtime.json").c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  setenv("XDG_CONFIG_DIRS", dir.path().c_str(), 1);

  test::LogCapture log;
  Xr xr;
  EXPECT_FALSE(xr.StartVulkan("Emberwell"));
  EXPECT_TRUE(log.Has("warn ", "VR: no OpenXR runtime installed (Meta Quest Link, SteamVR...); playing on the desktop"));
  EXPECT_FALSE(xr.VulkanReady());
  EXPECT_FALSE(xr.HasSession());
  EXPECT_FALSE(xr.Running());
  EXPECT_FALSE(xr.Lost());

  // The Vulkan context may still ask; without an instance the runtime can't make anything.
  VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  VkInstance instance = nullptr;
  VkDevice device = nullptr;
  EXPECT_EQ(xr.CreateVulkanInstance(instanceInfo, instance), VK_ERROR_INITIALIZATION_FAILED);
  EXPECT_EQ(xr.GetVulkanDevice(instance), nullptr);
  EXPECT_EQ(xr.CreateVulkanDevice(nullptr, deviceInfo, device), VK_ERROR_INITIALIZATION_FAILED);
  EXPECT_EQ(instance, nullptr);
  EXPECT_EQ(device, nullptr);

  xr.PollEvents();
  xr.EndSession();  // harmless with nothing started
  EXPECT_FALSE(xr.VulkanReady());
}

}  // namespace
}  // namespace qs

// What the fake vendor libraries record and what the tests tell them to answer. Each fake exports
// one function giving its record; the test reaches it through the same (already loaded) library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FakeFfxRecord {
  std::vector<std::string> calls;
  uint32_t swapchainResult = 0;     // ffxCreateContext of the swapchain
  bool swapchainFunctions = true;   // ffxQuery gives the swapchain's functions
  uint32_t frameGenerationResult = 0;
  uint32_t upscaleResult = 0;
  uint32_t configureResult = 0;
  uint32_t prepareResult = 0;
  uint32_t upscaleDispatchResult = 0;
  uint64_t presents = 0;
  int contextsAlive = 0;
};

struct FakeXessRecord {
  std::vector<std::string> calls;
  std::vector<const char*> instanceExtensions{"VK_KHR_surface", "VK_KHR_get_physical_device_properties2"};
  std::vector<const char*> deviceExtensions{"VK_KHR_swapchain"};
  int32_t instanceResult = 0, deviceExtensionsResult = 0, deviceFeaturesResult = 0;
  int32_t createResult = 0, initResult = 0, executeResult = 0;
  int contextsAlive = 0;
};

struct FakeSlRecord {
  std::vector<std::string> calls;
  int32_t initResult = 0;
  bool dlss = true, frameGeneration = true, reflex = true;
  int32_t dlssOptionsResult = 0, evaluateResult = 0;
  uint32_t presented = 0;
};

extern "C" {
using FakeFfxRecordFn = FakeFfxRecord* (*)();
using FakeXessRecordFn = FakeXessRecord* (*)();
using FakeSlRecordFn = FakeSlRecord* (*)();
}

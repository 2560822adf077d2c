// The vendor tests' fixture: a headless SwiftShader context with validation, and the record of a
// stand-in library that sits next to the test program (the same file the code under test loads).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "vendor/fake_control.h"
#include "vk/context_fixture.h"
#include "vk/VendorLibrary.h"

namespace qs::vk::test {

// The record a loaded stand-in keeps; null when the library isn't loaded yet.
template <typename Record>
Record* FakeRecord(const char* fileName, const char* function) {
  void* handle = dlopen(VendorLibraryNextToEngine(fileName).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  auto fn = reinterpret_cast<Record* (*)()>(dlsym(handle, function));
  dlclose(handle);  // the code under test keeps its own reference
  return fn ? fn() : nullptr;
}

// The record with its default answers and no calls: a stand-in, once loaded, stays for the
// process, so each test that shares the process starts it as new.
template <typename Record>
Record* FreshRecord(const char* fileName, const char* function) {
  Record* record = FakeRecord<Record>(fileName, function);
  if (record) *record = Record{};
  return record;
}

// How many calls begin with the text.
inline int Calls(const std::vector<std::string>& calls, const std::string& start) {
  int n = 0;
  for (const std::string& c : calls) n += c.rfind(start, 0) == 0;
  return n;
}

class VendorGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseDriver(kSwiftShader, true);
    ctx.headlessSize = {64, 64};
    ASSERT_TRUE(ctx.Init(nullptr, true));
  }
  void TearDown() override {
    ctx.Shutdown();
    EXPECT_EQ(ValidationMessageCount(), 0u) << "the validation layer reported messages";
  }
  // An image of the context, destroyed with the fixture's context.
  Image MakeImage(VkFormat format, VkImageUsageFlags usage) {
    Image image = ctx.CreateImage(64, 64, format, usage);
    images.push_back(image);
    return image;
  }
  void DestroyImages() {
    for (Image& image : images) ctx.DestroyImage(image);
    images.clear();
  }

  Context ctx;
  std::vector<Image> images;
  qs::test::LogCapture log;
};

}  // namespace qs::vk::test

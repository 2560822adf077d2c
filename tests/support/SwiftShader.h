// The Vulkan driver the tests run on: SwiftShader as Debian's Chromium ships it.
#pragma once

namespace qs::test {

inline constexpr const char* kSwiftShaderIcd = "/usr/lib/chromium/vk_swiftshader_icd.json";

}  // namespace qs::test

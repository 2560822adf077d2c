// Runs the Khronos glTF validator (tools/gltf_check, installed by `make deps`) over level files.
//
//   qs::test::GltfReport report = qs::test::ValidateGltf({dir / "level.glb"});
//   EXPECT_TRUE(report.ran) << report.output;
//   EXPECT_EQ(report.errors[dir / "level.glb"], 0);
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qs::test {

struct GltfReport {
  bool ran = false;      // the validator ran and gave a count for every file
  int exitCode = -1;     // 0: no file has an error, 1: some file has one, 2: it could not validate
  std::string output;    // what it printed ("ERROR <file> <code> <pointer>: <message>" per error)
  std::map<std::filesystem::path, int> errors;    // per file
  std::map<std::filesystem::path, int> warnings;  // per file
};

// Validates the files in one run; `ran` is false, and `output` says why, when Node.js or the
// validator is missing.
GltfReport ValidateGltf(const std::vector<std::filesystem::path>& files);

}  // namespace qs::test

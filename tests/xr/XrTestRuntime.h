// The test OpenXR runtime from a test's side: points the real loader at its manifest, writes the
// runtime's script (QS_TEST_XR) into a temporary folder and reads back what the runtime recorded.
// Every run, in this process or in a player it starts, goes through Khronos' core validation layer,
// which writes what it finds into the folder; the runtime adds the frame loop's order, which that
// layer leaves unchecked. Whatever either reports fails the test, unless the test takes it.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openxr/openxr.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/PlayerRunner.h"

namespace qs::test {

// The test runtime's manifest, written beside the built player.
inline std::string XrTestManifest() { return (PlayerPath().parent_path() / "xr/test_runtime.json").string(); }

inline constexpr const char* kXrCoreValidation = "XR_APILAYER_LUNARG_core_validation";

class XrTestRuntime {
 public:
  XrTestRuntime() {
    setenv("XR_RUNTIME_JSON", XrTestManifest().c_str(), 1);
    setenv("XR_ENABLE_API_LAYERS", kXrCoreValidation, 1);
    setenv("XR_CORE_VALIDATION_EXPORT_TYPE", "text", 1);
    setenv("XR_CORE_VALIDATION_FILE_NAME", ValidationPath().c_str(), 1);
    unsetenv("QS_SPACEWARP");
    unsetenv("QS_XR_PERF");
  }
  ~XrTestRuntime() {
    unsetenv("QS_TEST_XR");
    ReleaseLoadedRuntime();
    const std::vector<std::string> errors = TakeValidationErrors();
    for (const std::string& error : errors) ADD_FAILURE() << error;
    unsetenv("XR_ENABLE_API_LAYERS");
    unsetenv("XR_CORE_VALIDATION_EXPORT_TYPE");
    unsetenv("XR_CORE_VALIDATION_FILE_NAME");
  }

  // Writes the runtime's script, with the record and the picture going into the folder.
  void Script(nlohmann::json script) {
    script["record"] = RecordPath();
    WriteText(ScriptPath(), script.dump());
    setenv("QS_TEST_XR", ScriptPath().c_str(), 1);
  }
  std::string ScriptPath() const { return (m_dir / "xr.json").string(); }
  std::string RecordPath() const { return (m_dir / "record.jsonl").string(); }
  std::string PicturePath() const { return (m_dir / "eye.png").string(); }
  std::string ValidationPath() const { return (m_dir / "xr_validation.txt").string(); }

  // The recorded lines of one call, in order.
  std::vector<nlohmann::json> Records(const std::string& call) const { return Records(RecordPath(), call); }
  static std::vector<nlohmann::json> Records(const std::string& path, const std::string& call) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
      if (value.is_object() && value.value("call", "") == call) lines.push_back(value);
    }
    return lines;
  }

  // The errors reported since the last call, by the layer (each with the lines that follow it:
  // objects, labels) and by the runtime; they are then no longer reported.
  std::vector<std::string> TakeValidationErrors() {
    std::vector<std::string> errors;
    {
      std::ifstream in(ValidationPath());
      bool inError = false;
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("[VALID_", 0) == 0) {
          inError = line.rfind("[VALID_ERROR", 0) == 0;
          if (inError) errors.push_back("OpenXR validation: " + line);
        } else if (inError && !line.empty()) {
          errors.back() += "\n" + line;
        }
      }
    }
    std::remove(ValidationPath().c_str());
    const std::vector<nlohmann::json> faults = Records("frame_order");
    // a test may remove the record between runs
    if (faults.size() < m_faultsTaken) m_faultsTaken = 0;
    for (size_t i = m_faultsTaken; i < faults.size(); ++i)
      errors.push_back("OpenXR frame loop: " + faults[i].value("in", "") + ": " + faults[i].value("error", ""));
    m_faultsTaken = faults.size();
    return errors;
  }

 private:
  // The loader opens the runtime to list its extensions and lets it go only when an instance ends:
  // a start refused before any instance (no OpenGL extension) would leave this runtime loaded for
  // the rest of the process, and a later test without a runtime would find it. An instance made
  // and ended here lets it go.
  static void ReleaseLoadedRuntime() {
    XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
    std::snprintf(info.applicationInfo.applicationName, XR_MAX_APPLICATION_NAME_SIZE, "Xr Test");
    info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
    XrInstance instance = XR_NULL_HANDLE;
    if (xrCreateInstance(&info, &instance) == XR_SUCCESS) xrDestroyInstance(instance);
  }

  TempDir m_dir;
  size_t m_faultsTaken = 0;
};

}  // namespace qs::test

// The test OpenXR runtime from a test's side: points the real loader at its manifest, writes the
// runtime's script (QS_TEST_XR) into a temporary folder and reads back what the runtime recorded.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/PlayerRunner.h"

namespace qs::test {

// The test runtime's manifest, written beside the built player.
inline std::string XrTestManifest() { return (PlayerPath().parent_path() / "xr/test_runtime.json").string(); }

class XrTestRuntime {
 public:
  XrTestRuntime() {
    setenv("XR_RUNTIME_JSON", XrTestManifest().c_str(), 1);
    unsetenv("QS_SPACEWARP");
    unsetenv("QS_XR_PERF");
  }
  ~XrTestRuntime() { unsetenv("QS_TEST_XR"); }

  // Writes the runtime's script, with the record and the picture going into the folder.
  void Script(nlohmann::json script) {
    script["record"] = RecordPath();
    WriteText(ScriptPath(), script.dump());
    setenv("QS_TEST_XR", ScriptPath().c_str(), 1);
  }
  std::string ScriptPath() const { return (m_dir / "xr.json").string(); }
  std::string RecordPath() const { return (m_dir / "record.jsonl").string(); }
  std::string PicturePath() const { return (m_dir / "eye.png").string(); }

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

 private:
  TempDir m_dir;
};

}  // namespace qs::test

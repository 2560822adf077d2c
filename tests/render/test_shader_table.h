// A shader table a test writes itself, or a copy of the embedded one with some sources changed.
#pragma once

#include "render/Shader.h"

#include <string>
#include <utility>
#include <vector>

namespace qs::test {

struct TestShaderTable {
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<ShaderSource> records;

  static TestShaderTable CopyOfEmbedded() {
    TestShaderTable table;
    for (const ShaderSource& s : ShaderTable) table.files.emplace_back(std::string(s.Name()), std::string(s.Text()));
    return table;
  }
  std::string& Text(const std::string& name) {
    for (auto& [n, text] : files)
      if (n == name) return text;
    files.emplace_back(name, "");
    return files.back().second;
  }
  // The records; valid until the files change.
  ShaderLibrary Library() {
    records.clear();
    for (auto& [name, text] : files) records.push_back({name.data(), name.size(), text.data(), text.size()});
    return records;
  }
};

}  // namespace qs::test

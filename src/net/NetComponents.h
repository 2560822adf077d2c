// The networking component record that the level importer fills: a replicated entity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qs {

struct Replicated {
  int32_t net_id = 0;  // 0: not yet assigned
  std::string name;
  std::vector<int32_t> list;  // empty at import; the network fills it
  uint8_t flag = false;
};

}  // namespace qs

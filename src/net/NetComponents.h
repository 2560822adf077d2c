// The networking component record that the level importer fills: a replicated entity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scene/Registry.h"

namespace qs {

struct Replicated {
  uint32_t net_id = 0;        // 0 until numbered
  std::string source;         // what a client builds the object from: an object name or "model:<path>"
  std::vector<Entity> parts;  // entities that replicate with it
  bool part = false;          // one of another object's parts
};

}  // namespace qs

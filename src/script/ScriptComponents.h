// The script component record: a Lua script attached to an entity by the level importer.
#pragma once

#include <string>

namespace qs {

struct Script {
  std::string name;    // display name
  std::string source;  // Lua text
};

}  // namespace qs

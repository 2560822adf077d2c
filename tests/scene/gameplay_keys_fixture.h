// The gameplay and physics key tests' fixture: the level fixture plus one level of cube nodes, each
// named for its case and carrying that case's extras, loaded in one go.
#pragma once

#include <string>
#include <vector>

#include "scene/level_fixture.h"

namespace qs::test {

class GameplayKeysTest : public LevelTest {
 protected:
  struct NodeCase {
    std::string name;
    std::string extras;  // JSON text
    bool mesh = true;
  };

  // Writes and loads a level with one node per case (a cube unless mesh is false).
  void LoadNodes(const std::vector<NodeCase>& nodes) {
    LevelBuilder level;
    const int cube = level.AddMesh({CubePrimitive()});
    for (const NodeCase& n : nodes) level.AddNode({.name = n.name, .mesh = n.mesh ? cube : -1, .extras = n.extras});
    ASSERT_TRUE(LoadLevel(level));
  }
};

}  // namespace qs::test

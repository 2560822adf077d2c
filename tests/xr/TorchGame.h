// A copy of the game in its own folder whose player body holds a torch in its right hand, for the
// runs that check held items going from the body to the VR hands and back.
#pragma once

#include <filesystem>
#include <string>

#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace qs::test {

// The player copied to game/"emberwell_player" with the torch body beside it; false when a file
// can't be written.
inline bool WriteTorchGame(const std::filesystem::path& game) {
  std::filesystem::create_directories(game / "assets");
  std::filesystem::copy_file(PlayerPath(), game / "emberwell_player");
  LevelBuilder body;
  const int cube = body.AddMesh({CubePrimitive(0.5f)});
  const int root = body.AddNode({.name = "Body"});
  for (const char* side : {"Left", "Right"}) {
    const float x = side[0] == 'L' ? -0.2f : 0.2f;
    const int arm = body.AddNode({.name = std::string(side) + "Arm", .parent = root, .translation = {x, 1.4f, 0}});
    const int fore = body.AddNode({.name = std::string(side) + "ForeArm", .parent = arm, .translation = {x, -0.3f, 0}});
    const int hand = body.AddNode({.name = std::string(side) + "Hand", .parent = fore, .translation = {0, -0.25f, 0}});
    if (side[0] == 'R')
      body.AddNode({.name = "Torch", .mesh = cube, .parent = hand, .translation = {0, -0.1f, 0},
                    .scale = {0.05f, 0.4f, 0.05f}});
  }
  // The body reads the game folder's player.glb, remote players' bodies the assets folder's.
  return body.Write(game / "player.glb") && body.Write(game / "assets" / "player.glb");
}

}  // namespace qs::test

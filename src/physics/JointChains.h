// Chains of point joints held at their length after each step: a rope's pins and links. The
// solver's passes start cold every step, so a long chain never carries its weight with them alone
// and stretches; a chain is a line of joints, so its joints' equations can be solved at once, in
// one sweep down the chain and one back.
#pragma once

#include <vector>

#include <LinearMath/btVector3.h>

class btRigidBody;

namespace qs {

// One joint of a chain: its left body is the previous joint's right body. Anchors are in each
// body's centre-of-mass frame; a body with no inverse mass (the world, a static body) stays put.
struct ChainJoint {
  btRigidBody* left = nullptr;
  btRigidBody* right = nullptr;
  btVector3 pivotLeft{0, 0, 0};
  btVector3 pivotRight{0, 0, 0};
  btVector3 impulse{0, 0, 0};  // out: what the velocity pass added on the right body, N s
};

// Moves and turns the chain's bodies until every joint's anchors meet (a few Newton passes), then
// takes out every anchor's velocity apart from its partner. A chain whose bodies sleep is left alone.
void HoldChain(std::vector<ChainJoint>& chain);

}  // namespace qs

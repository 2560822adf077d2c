// The chain solve: the joints' effective-mass matrix of a chain is block tridiagonal (each joint
// shares one body with each neighbour), so the joint impulses that close every gap at once come
// from a block Thomas sweep. Used for the positions (as position impulses) and then the velocities.
#include "physics/JointChains.h"

#include <algorithm>

#include <btBulletDynamicsCommon.h>

namespace qs {

namespace {

// Newton passes, until the gaps close: a step's stretch spread along a long chain turns its links
// by degrees, so one linear pass leaves a tenth of the gap, and a chain of 100 links or more pinned
// at both ends (or nearly taut) left with three passes' gaps stretches by half its length.
constexpr int kPositionPasses = 8;
// A chain free at one end takes up a step's stretch by swinging its free end: three passes hold it.
constexpr int kOpenChainPasses = 3;
constexpr btScalar kSoftness = 1e-6f;  // keeps a taut chain's redundant equations solvable
constexpr btScalar kClosed = 1e-5f;    // m: a gap this small is closed

bool Moves(const btRigidBody& body) { return body.getInvMass() > 0.0f; }

btMatrix3x3 Cross(const btVector3& v) {
  return btMatrix3x3(0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0);
}

// How the velocity of the body's point s answers an impulse at its point r (both from its centre).
btMatrix3x3 Response(const btRigidBody& body, const btVector3& s, const btVector3& r) {
  if (!Moves(body)) return btMatrix3x3(0, 0, 0, 0, 0, 0, 0, 0, 0);
  const btScalar m = body.getInvMass();
  const btMatrix3x3 linear(m, 0, 0, 0, m, 0, 0, 0, m);
  return linear - Cross(s) * body.getInvInertiaTensorWorld() * Cross(r);
}

struct Arms {
  btVector3 left, right;  // the anchors from each body's centre, world
  btVector3 gap;          // right anchor minus left anchor
};

Arms ArmsOf(const ChainJoint& j) {
  Arms a;
  const btVector3 pl = j.left->getCenterOfMassTransform() * j.pivotLeft;
  const btVector3 pr = j.right->getCenterOfMassTransform() * j.pivotRight;
  a.left = pl - j.left->getCenterOfMassPosition();
  a.right = pr - j.right->getCenterOfMassPosition();
  a.gap = pr - pl;
  return a;
}

btVector3 PointVelocity(const btRigidBody& body, const btVector3& r) {
  return Moves(body) ? body.getVelocityInLocalPoint(r) : btVector3(0, 0, 0);
}

// The impulses that change every joint's relative anchor velocity by `change` at once.
void Solve(const std::vector<ChainJoint>& chain, const std::vector<Arms>& arms, std::vector<btVector3>& change,
           std::vector<btVector3>& impulse) {
  const size_t n = chain.size();
  std::vector<btMatrix3x3> inverse(n), upper(n);
  for (size_t j = 0; j < n; ++j) {
    btMatrix3x3 diagonal = Response(*chain[j].right, arms[j].right, arms[j].right) +
                           Response(*chain[j].left, arms[j].left, arms[j].left);
    const btScalar scale = (diagonal[0][0] + diagonal[1][1] + diagonal[2][2]) * kSoftness + 1e-12f;
    diagonal += btMatrix3x3(scale, 0, 0, 0, scale, 0, 0, 0, scale);
    if (j > 0) {
      const btMatrix3x3 factor = upper[j - 1].transpose() * inverse[j - 1];
      diagonal -= factor * upper[j - 1];
      change[j] -= factor * change[j - 1];
    }
    inverse[j] = diagonal.inverse();
    // The next joint pulls the shared body back at its own anchor.
    if (j + 1 < n) upper[j] = Response(*chain[j].right, arms[j].right, arms[j + 1].left) * btScalar(-1);
  }
  impulse.resize(n);
  for (size_t j = n; j-- > 0;) {
    btVector3 rhs = change[j];
    if (j + 1 < n) rhs -= upper[j] * impulse[j + 1];
    impulse[j] = inverse[j] * rhs;
  }
}

// Moves the body as position impulses p at r and q at s would, at once.
void Shift(btRigidBody& body, const btVector3& r, const btVector3& p, const btVector3& s, const btVector3& q) {
  if (!Moves(body)) return;
  btTransform t = body.getCenterOfMassTransform();
  t.setOrigin(t.getOrigin() + (p + q) * body.getLinearFactor() * body.getInvMass());
  const btVector3 turn = (body.getInvInertiaTensorWorld() * (r.cross(p) + s.cross(q))) * body.getAngularFactor();
  btQuaternion rotation = t.getRotation();
  rotation += (btQuaternion(turn.x(), turn.y(), turn.z(), 0.0f) * rotation) * btScalar(0.5);
  t.setRotation(rotation.normalized());
  body.setCenterOfMassTransform(t);
  body.updateInertiaTensor();
}

bool Awake(const std::vector<ChainJoint>& chain) {
  for (const ChainJoint& j : chain) {
    for (const btRigidBody* b : {j.left, j.right}) {
      if (Moves(*b) && b->isActive()) return true;
    }
  }
  return false;
}

}  // namespace

void HoldChain(std::vector<ChainJoint>& chain) {
  for (ChainJoint& j : chain) j.impulse.setZero();
  if (chain.empty() || !Awake(chain)) return;
  const size_t n = chain.size();
  std::vector<Arms> arms(n);
  std::vector<btVector3> change(n), shift;
  const btVector3 none(0, 0, 0);
  const bool closed = !Moves(*chain.front().left) && !Moves(*chain.back().right);
  const int passes = closed ? kPositionPasses : kOpenChainPasses;
  for (int pass = 0; pass < passes; ++pass) {
    btScalar widest = 0.0f;
    for (size_t j = 0; j < n; ++j) {
      arms[j] = ArmsOf(chain[j]);
      change[j] = -arms[j].gap;
      widest = std::max(widest, arms[j].gap.length2());
    }
    if (widest < kClosed * kClosed) break;
    Solve(chain, arms, change, shift);
    // Each body once: the first joint's left end, then every joint's right end with the next
    // joint's pull on the same body.
    Shift(*chain[0].left, arms[0].left, -shift[0], none, none);
    for (size_t j = 0; j < n; ++j) {
      if (j + 1 < n) {
        Shift(*chain[j].right, arms[j].right, shift[j], arms[j + 1].left, -shift[j + 1]);
      } else {
        Shift(*chain[j].right, arms[j].right, shift[j], none, none);
      }
    }
  }
  for (size_t j = 0; j < n; ++j) {
    arms[j] = ArmsOf(chain[j]);
    change[j] = PointVelocity(*chain[j].left, arms[j].left) - PointVelocity(*chain[j].right, arms[j].right);
  }
  std::vector<btVector3> impulse;
  Solve(chain, arms, change, impulse);
  for (size_t j = 0; j < n; ++j) {
    ChainJoint& c = chain[j];
    if (Moves(*c.right)) c.right->applyImpulse(impulse[j], arms[j].right);
    if (Moves(*c.left)) c.left->applyImpulse(-impulse[j], arms[j].left);
    c.impulse = impulse[j];
  }
}

}  // namespace qs

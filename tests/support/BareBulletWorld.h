// A Bullet dynamics world with the library's default parts and nothing of ours, for tests and
// benchmarks that compare against Bullet itself.
#pragma once

#include <btBulletDynamicsCommon.h>

namespace qs::test {

struct BareBulletWorld {
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &config};
};

}  // namespace qs::test

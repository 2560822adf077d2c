// The navigation object: its state's life, the per-frame step and the queries about the mesh.
#include "nav/NavigationImpl.h"

namespace qs {

// Owns the life of the Detour objects and answers simple questions about the mesh. Clear and the
// destructor both release through FreeLibraryObjects, which leaves null pointers, and IsReady and
// IsPolyClosed test those.
Navigation::Impl::Impl() = default;

Navigation::Impl::~Impl() { FreeLibraryObjects(); }

// The crowd and query refer to the mesh, so it goes last. Nulling each pointer lets this run again
// after Clear.
void Navigation::Impl::FreeLibraryObjects() {
  dtFreeCrowd(crowd);
  crowd = nullptr;
  dtFreeNavMeshQuery(query);
  query = nullptr;
  dtFreeTileCache(tileCache);
  tileCache = nullptr;
  dtFreeNavMesh(navMesh);
  navMesh = nullptr;
}

Navigation::Navigation() : impl(std::make_unique<Impl>()) {}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
Navigation::~Navigation() = default;

void Navigation::Clear() {
  impl->FreeLibraryObjects();
  impl->bodyObstacles.clear();
  // Otherwise new tiles could start with closed areas from the previous level.
  impl->closedByArea.fill(0);
  impl->obstacles.clear();
  edges.clear();
  polygonCount = 0;
}

bool Navigation::IsReady() const { return impl->navMesh && impl->query; }

bool Navigation::IsPolyClosed(uint64_t poly) const {
  unsigned short flags = 0;
  // A stale reference fails the lookup and reads as not closed.
  return impl->navMesh && dtStatusSucceed(impl->navMesh->getPolyFlags(static_cast<dtPolyRef>(poly), &flags)) &&
         (flags & kPolyClosed) != 0;
}

size_t Navigation::ObstacleCount() const { return impl->obstacles.size(); }

uint32_t Navigation::ClosedObstacleCount() const {
  uint32_t closed = 0;
  for (const NavObstacle& obstacle : impl->obstacles) closed += obstacle.closed ? 1 : 0;
  return closed;
}

}  // namespace qs

// World streaming: a large world is one main level plus cell files ("cell_X_Y" squares of a ground
// grid) listed in the level's `qs_stream`. The cells near the focus points are kept loaded and the
// far ones unloaded; a far proxy of the main level stands in for a cell exactly while it is absent.
//
//   qs::WorldStreaming streaming{scripts.StreamingCellLoader()};  // the engine's loader
//   streaming.Init(scene, spawnPoint);            // level start: the cells around it, at once
//   streaming.Update(scene, {camera});            // every frame: at most one cell in, one out
//   for (const qs::Aabb& area : streaming.TakeChangedAreas()) navigation.Rebuild(area);
//
// Loading is decided against the load distance R (the world settings' distance), removal against
// R + cell size / 2. Cells are prepared on at most two background tasks (files only, never the
// scene); taking results, instantiating and removing happen on the main thread, which waits only
// for a cell a focus point stands in, in Init and in the destructor. Main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Aabb.h"
#include "scene/Registry.h"

namespace qs {

class Scene;
struct PreparedGltf;

// A cell file read and decoded, or why it couldn't be.
struct PreparedCell {
  std::shared_ptr<const PreparedGltf> file;  // null when it couldn't be read
  std::string failure;                       // the reason, in words, when file is null
};

// One cell of the `qs_stream` list.
struct StreamCell {
  Aabb listed_box;            // as listed (Y-up)
  Aabb grid_box;              // from the "cell_X_Y" file name and the cell size; else the listed box
  Entity root = NullEntity;   // root of the instantiated objects; null while not loaded
  Entity far_proxy = NullEntity;
  std::future<PreparedCell> preparation;  // none when not valid()
  bool deferred = false;      // the preparation runs on the main thread when its result is taken
  // Its file failed to load: not tried again until the level starts again or the file's
  // last-write time moves from failed_stamp.
  bool failed = false;
  int64_t failed_stamp = 0;
};

// How cells are read and placed. The engine's own is the script host's StreamingCellLoader
// (script/ScriptSystem.h), which starts a placed cell's scripts; tests give their own.
struct CellLoader {
  // Reads and decodes a cell file; null, with the reason in failure, when it can't. Runs on
  // background tasks: files only.
  std::function<std::shared_ptr<const PreparedGltf>(const std::string& path, std::string& failure)> prepare;
  // Loads a cell file under the root at once; false, with the reason in failure, when that made no
  // entity. Main thread.
  std::function<bool(Scene& scene, const std::string& path, Entity root, std::string& failure)> load;
  // A new root named `name`, tagged as a cell root, with the prepared cell under it and its
  // scripts started; the null entity when nothing was made. Main thread.
  std::function<Entity(Scene& scene, std::shared_ptr<const PreparedGltf> cell, const std::string& name)> instantiate;
  // Destroys an entity with its descendants, bodies and scripts. Main thread.
  std::function<void(Scene& scene, Entity entity)> destroy;
};

// The file side of the engine's cell loader: prepare is qs::PrepareGltf and load is
// qs::Scene::LoadGltf; instantiate and destroy are left empty for the script host to fill.
CellLoader FileCellLoader();

class WorldStreaming {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WorldStreaming(CellLoader loader);
  // Waits for every preparation still running, then frees the table.
  ~WorldStreaming();
  WorldStreaming(const WorldStreaming&) = delete;
  WorldStreaming& operator=(const WorldStreaming&) = delete;

  // Builds the cell table of the scene's level and loads the cells within R of the start point
  // at once; logs "World streaming: %zu cells, %d loaded around the start" (nothing for a level
  // without cells) and "World streaming: could not load %s: %s" with the reason for each cell file
  // that made nothing.
  void Init(Scene& scene, glm::vec3 start);
  // One frame: takes at most one prepared cell in (every cell a focus point stands in, at once)
  // and removes at most one far cell; true when a cell was removed. A cell whose file fails is
  // warned about as in Init, once, and left until its file changes or the level starts again.
  // Nothing, false, without cells or focus points.
  bool Update(Scene& scene, const std::vector<glm::vec3>& focus);
  // Shows each live far proxy's own renderer exactly while its cell is not loaded.
  void UpdateFarVisibility(Scene& scene);

  // The smallest ground-plane (x-z) distance from a focus point to the cell's listed box; 0 inside
  // it, 1e30 without focus points.
  static float DistanceTo(const StreamCell& cell, const std::vector<glm::vec3>& focus);
  // Cells whose root is set.
  unsigned LoadedCount() const;
  // Cells holding a preparation whose result was not yet taken (finished or not).
  unsigned LoadingCount() const;
  // Cells with a far proxy and no root.
  unsigned FarCount() const;
  // Indices of the loaded cells, ascending.
  std::vector<size_t> LoadedCells() const;
  // True when the grid box of a loaded cell overlaps the box on the ground plane (strictly).
  bool IsAreaLoaded(glm::vec3 min, glm::vec3 max) const;
  // The union of both boxes of every cell; false when there are no cells.
  bool Bounds(glm::vec3& min, glm::vec3& max) const;
  // The boxes of the cells added or removed since the last call; the list is empty afterwards.
  std::vector<Aabb> TakeChangedAreas();

  // Logs "World streaming: %s %s in %.1f ms" when more than 8 ms passed since `start`.
  static void LogTiming(const char* action, const std::string& cellPath, Clock::time_point start);
  // "Cell " and the stem of the cell file's name ("Cell cell_3_-2").
  static std::string CellName(const std::string& cellPath);

  const std::vector<StreamCell>& Cells() const { return m_cells; }
  const std::vector<std::string>& CellPaths() const { return m_paths; }
  float LoadDistance() const { return m_loadDistance; }
  float UnloadDistance() const { return m_unloadDistance; }

 private:
  void WaitForPreparations();
  void SetLightmapOffset(Scene& scene, size_t cell) const;
  PreparedCell TakePreparation(size_t cell);
  // Warns about a cell file that failed and leaves the cell until the file changes.
  void MarkFailed(size_t cell, const std::string& failure);
  // False for a failed cell whose file hasn't changed since; a changed one is free to try again.
  bool MayTry(size_t cell);
  void AddPrepared(Scene& scene, size_t cell, std::shared_ptr<const PreparedGltf> prepared);
  void Remove(Scene& scene, size_t cell);

  CellLoader m_loader;
  std::vector<StreamCell> m_cells;
  std::vector<std::string> m_paths;
  std::vector<Aabb> m_changedAreas;
  float m_loadDistance = 150.0f;
  float m_unloadDistance = 182.0f;
};

}  // namespace qs

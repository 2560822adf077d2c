// The cell table, the per-frame streaming decisions and the background preparations.
#include "scene/WorldStreaming.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/core/Log.h"
#include "scene/PreparedGltf.h"
#include "scene/Scene.h"

namespace qs {
namespace {

// Streams the cells of a large world in and out around a set of focus points. Init builds the cell
// table from the scene's settings and loads nearby cells directly; Update later takes a cell from
// a preparation, held as a future in its StreamCell, through TakePreparation and AddPrepared into
// the scene, and Remove takes it out again. One index names the same cell in m_cells, m_paths and
// the settings' list, so that list must keep its order after Init. A non-null root means loaded,
// and the areas that Update changes gather in m_changedAreas until TakeChangedAreas.
std::string Stem(const std::string& path) { return std::filesystem::path(path).stem().string(); }

// The square of the ground grid a "cell_X_Y" file covers; other names keep the listed box.
Aabb GridBox(const std::string& path, const Aabb& listed, float cellSize) {
  // Grid y grows towards negative z, so the z bounds are negated and swap roles. With a cell size
  // of 100, "cell_3_-2" covers x 300 to 400 and z 100 to 200. The heights come from the listed
  // box, as the name holds none.
  int x = 0, y = 0;
  if (std::sscanf(Stem(path).c_str(), "cell_%d_%d", &x, &y) != 2) return listed;
  Aabb grid;
  grid.min = glm::vec3(static_cast<float>(x) * cellSize, listed.min.y, -static_cast<float>(y + 1) * cellSize);
  grid.max = glm::vec3(static_cast<float>(x + 1) * cellSize, listed.max.y, -static_cast<float>(y) * cellSize);
  return grid;
}

Aabb Union(const Aabb& a, const Aabb& b) {
  Aabb out;
  out.min = glm::min(a.min, b.min);
  out.max = glm::max(a.max, b.max);
  return out;
}

// Each axis gives how far the point lies outside the box, or 0 between its sides; height is
// ignored. For a box from 0 to 100 on both axes, the point x 130, z 140 gives 30 and 40, so 50.
float GroundDistance(glm::vec3 p, const Aabb& box) {
  const float dx = std::max({p.x - box.max.x, box.min.x - p.x, 0.0f});
  const float dz = std::max({p.z - box.max.z, box.min.z - p.z, 0.0f});
  return std::sqrt(dx * dx + dz * dz);
}

// The file's last-write time, or a value no file has when it can't be read.
int64_t FileStamp(const std::string& path) {
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(path, ec);
  return ec ? INT64_MIN : static_cast<int64_t>(time.time_since_epoch().count());
}

// The order of the tests matters: wait_for needs a valid future, and a deferred one never reports
// ready, as it runs only when its result is asked for.
bool Finished(const StreamCell& cell) {
  return cell.preparation.valid() && !cell.deferred &&
         cell.preparation.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

CellLoader FileCellLoader() {
  CellLoader loader;
  loader.prepare = [](const std::string& path, std::string& failure) -> std::shared_ptr<const PreparedGltf> {
    GltfParse parse = GltfParse::Ok;
    std::string why;
    std::shared_ptr<const PreparedGltf> prepared = PrepareGltf(path, &parse, &why);
    if (!prepared) failure = DescribeGltfFailure(parse, why);
    return prepared;
  };
  loader.load = [](Scene& scene, const std::string& path, Entity root, std::string& failure) {
    return !scene.LoadGltf(path, root, nullptr, &failure).empty();
  };
  return loader;
}

WorldStreaming::WorldStreaming(CellLoader loader) : m_loader(std::move(loader)) {}

WorldStreaming::~WorldStreaming() { WaitForPreparations(); }

// Deferred preparations are left out because waiting on one would run it here, on the calling
// thread, for a result nobody takes.
void WorldStreaming::WaitForPreparations() {
  for (StreamCell& cell : m_cells) {
    if (cell.preparation.valid() && !cell.deferred) cell.preparation.wait();
  }
}

void WorldStreaming::Init(Scene& scene, glm::vec3 start) {
  // Running tasks are waited for before the table that holds their futures is cleared, so a
  // restarted level begins with no preparation under way.
  WaitForPreparations();
  m_cells.clear();
  m_paths.clear();
  m_changedAreas.clear();

  const WorldSettings& settings = scene.settings;
  m_loadDistance = settings.stream_distance;
  // The gap between the two distances keeps a cell from being loaded and removed in turn when a
  // focus point moves about the border. With a distance of 150 and a cell size of 64, a cell comes
  // in at 150 and goes out beyond 182.
  m_unloadDistance = m_loadDistance + settings.cell_size * 0.5f;
  m_cells.reserve(settings.cells.size());
  for (const StreamCellEntry& entry : settings.cells) {
    m_paths.push_back(entry.file);
    StreamCell cell;
    cell.listed_box.min = entry.box_min;
    cell.listed_box.max = entry.box_max;
    cell.grid_box = GridBox(entry.file, cell.listed_box, settings.cell_size);
    m_cells.push_back(std::move(cell));
  }
  if (m_cells.empty()) return;

  // Proxies are matched to cells by the stem of the cell file's name. When two proxies name the
  // same cell, the later one in the storage is kept.
  if (Storage<StreamFar>* proxies = scene.registry.FindStorage<StreamFar>()) {
    for (size_t p = 0; p < proxies->Size(); ++p) {
      for (size_t i = 0; i < m_cells.size(); ++i) {
        if (Stem(m_paths[i]) == proxies->At(p).cell_name) m_cells[i].far_proxy = proxies->Data()[p];
      }
    }
  }

  int loaded = 0;
  const std::vector<glm::vec3> startPoint{start};
  for (size_t i = 0; i < m_cells.size(); ++i) {
    if (DistanceTo(m_cells[i], startPoint) > m_loadDistance) continue;
    const Entity root = scene.CreateEntity(CellName(m_paths[i]));
    scene.registry.Emplace<StreamCellRoot>(root);
    SetLightmapOffset(scene, i);
    // This text stays as the reason when the loader has no load function, since the call is then
    // skipped.
    std::string failure = "no loader";
    const bool made = m_loader.load && m_loader.load(scene, m_paths[i], root, failure);
    // The offset is reset right after the load, whether it worked or not, so it does not carry
    // over to whatever is made next.
    scene.lightmap_offset = glm::vec2(0.0f);
    if (!made) {
      MarkFailed(i, failure);
      // The root was made before the load, so a failed load must take it away again; the cell's
      // own root stays null and the cell counts as not loaded.
      scene.registry.Destroy(root);
      continue;
    }
    m_cells[i].root = root;
    ++loaded;
  }
  UpdateFarVisibility(scene);
  Log("info ", "World streaming: %zu cells, %d loaded around the start", m_cells.size(), loaded);
}

// Cells with a lightmap get offsets two units apart on each axis; the others get zero. With grid
// minimums of 0, the cell at 3, 2 gets (8, 4). The + 1 gives the smallest column x = 2, which
// keeps its cells apart from the zero offset.
void WorldStreaming::SetLightmapOffset(Scene& scene, size_t cell) const {
  scene.lightmap_offset = glm::vec2(0.0f);
  const WorldSettings& settings = scene.settings;
  if (cell >= settings.cells.size() || settings.cells[cell].lightmap.empty()) return;
  const StreamCellEntry& entry = settings.cells[cell];
  scene.lightmap_offset = glm::vec2(2.0f * static_cast<float>(entry.grid_x - settings.grid_min_x + 1),
                                    2.0f * static_cast<float>(entry.grid_y - settings.grid_min_y));
}

PreparedCell WorldStreaming::TakePreparation(size_t cell) {
  StreamCell& c = m_cells[cell];
  // Moving the future out leaves the cell without a preparation, even when get throws, which frees
  // its place in LoadingCount. The caller must make sure that there is a preparation to take.
  std::future<PreparedCell> preparation = std::move(c.preparation);
  c.deferred = false;
  try {
    return preparation.get();  // waits for a running one, runs a deferred one
  } catch (const std::exception& e) {
    return {nullptr, e.what()};  // a preparation that failed is a cell that could not be read
  }
}

void WorldStreaming::MarkFailed(size_t cell, const std::string& failure) {
  Log("warn ", "World streaming: could not load %s: %s", m_paths[cell].c_str(), failure.c_str());
  m_cells[cell].failed = true;
  // An unreadable time is stored as INT64_MIN, so a missing file stays failed until it appears and
  // its time can be read.
  m_cells[cell].failed_stamp = FileStamp(m_paths[cell]);
}

bool WorldStreaming::MayTry(size_t cell) {
  StreamCell& c = m_cells[cell];
  // The file's time is read only for cells already marked failed, so ordinary cells cost no disk
  // access here.
  if (c.failed && FileStamp(m_paths[cell]) == c.failed_stamp) return false;
  c.failed = false;
  return true;
}

bool WorldStreaming::Update(Scene& scene, const std::vector<glm::vec3>& focus) {
  if (m_cells.empty() || focus.empty()) return false;
  // Finished results that were not yet taken count too, so they hold a place until they are added
  // or dropped.
  unsigned pending = LoadingCount();

  std::vector<std::pair<float, size_t>> order;
  order.reserve(m_cells.size());
  for (size_t i = 0; i < m_cells.size(); ++i) order.emplace_back(DistanceTo(m_cells[i], focus), i);
  // The nearest cells come first and so get the preparation places and the single add of the
  // frame; equal distances fall back to the lower index.
  std::sort(order.begin(), order.end());

  // The lambda holds its own copy of the prepare function, and std::async copies the path, so a
  // background task reads no member of this object.
  auto prepare = [prepare = m_loader.prepare](const std::string& path) {
    PreparedCell cell;
    cell.failure = "no loader";
    if (prepare) cell.file = prepare(path, cell.failure);
    return cell;
  };
  bool added = false, removed = false;
  for (const auto& [distance, i] : order) {
    StreamCell& cell = m_cells[i];
    if (cell.root != NullEntity) {
      // Between the load and unload distances a loaded cell simply stays. Once one cell was
      // removed, further far ones wait for later frames, which spreads the cost.
      if (distance <= m_unloadDistance || removed) continue;
      Remove(scene, i);
      removed = true;
      continue;
    }

    if (distance > m_loadDistance) {
      // The result is dropped unused. A preparation still running is left alone, as taking it
      // would block the frame.
      if (Finished(cell)) TakePreparation(i);  // it left the range while being prepared
      continue;
    }
    if (!MayTry(i)) continue;
    // This case runs on to TakePreparation below, which waits for a background task already
    // started or runs the deferred one on this thread.
    if (distance <= 0.0f) {
      // A focus point stands in the cell: it comes now, prepared here when nothing is under way.
      if (!cell.preparation.valid()) {
        cell.preparation = std::async(std::launch::deferred, prepare, m_paths[i]);
        cell.deferred = true;
        ++pending;
      }
    } else if (!cell.preparation.valid()) {
      // At most one other preparation may be held when a new one starts, which keeps background
      // work at two. The cell is looked at again in a later frame.
      if (pending <= 1) {
        try {
          cell.preparation = std::async(std::launch::async, prepare, m_paths[i]);
          ++pending;
        } catch (const std::system_error&) {
          // No thread to be had this frame; the cell is tried again on a later one.
        }
      }
      continue;
    } else if (!cell.deferred && !Finished(cell)) {
      continue;
    }

    // Cells at distance 0 sort first and are exempt from the limit. If one was added, a finished
    // neighbour keeps its result for a later frame.
    if (added && distance > 0.0f) continue;
    PreparedCell prepared = TakePreparation(i);
    --pending;
    if (!prepared.file) {
      MarkFailed(i, prepared.failure);
      // A failure does not set added, so the next finished cell can still come in during this
      // frame.
      continue;
    }
    AddPrepared(scene, i, std::move(prepared.file));
    added = true;
  }

  if (added || removed) UpdateFarVisibility(scene);
  return removed;
}

void WorldStreaming::AddPrepared(Scene& scene, size_t i, std::shared_ptr<const PreparedGltf> prepared) {
  const Clock::time_point start = Clock::now();
  SetLightmapOffset(scene, i);
  const Entity root =
      m_loader.instantiate ? m_loader.instantiate(scene, std::move(prepared), CellName(m_paths[i])) : NullEntity;
  scene.lightmap_offset = glm::vec2(0.0f);
  StreamCell& cell = m_cells[i];
  cell.root = root;
  LogTiming("added", m_paths[i], start);
  // Both boxes are joined because the listed box may reach beyond the grid square or cover only
  // part of it.
  m_changedAreas.push_back(Union(cell.listed_box, cell.grid_box));
}

void WorldStreaming::Remove(Scene& scene, size_t i) {
  const Clock::time_point start = Clock::now();
  StreamCell& cell = m_cells[i];
  // The members are collected first, so the walk over the storage is over before destroy starts
  // changing the registry.
  std::vector<Entity> detached;
  if (const Storage<CellMember>* members = scene.registry.FindStorage<CellMember>()) {
    for (size_t m = 0; m < members->Size(); ++m) {
      if (members->Get(members->Data()[m]).cell_root == cell.root) detached.push_back(members->Data()[m]);
    }
  }
  if (m_loader.destroy) {
    for (Entity e : detached) m_loader.destroy(scene, e);
    // The root is checked again because destroying the members may already have taken it away.
    if (scene.registry.Valid(cell.root)) m_loader.destroy(scene, cell.root);
  }
  LogTiming("removed", m_paths[i], start);
  // A null root makes the cell absent again, so Update may prepare it anew and its far proxy is
  // shown.
  cell.root = NullEntity;
  m_changedAreas.push_back(Union(cell.listed_box, cell.grid_box));
}

void WorldStreaming::UpdateFarVisibility(Scene& scene) {
  for (const StreamCell& cell : m_cells) {
    if (!scene.registry.Valid(cell.far_proxy)) continue;
    if (MeshRenderer* renderer = scene.registry.TryGet<MeshRenderer>(cell.far_proxy)) {
      renderer->visible = cell.root == NullEntity;
    }
  }
}

float WorldStreaming::DistanceTo(const StreamCell& cell, const std::vector<glm::vec3>& focus) {
  float nearest = 1e30f;
  // The listed box decides the distance, while IsAreaLoaded tests the grid box.
  for (const glm::vec3& p : focus) nearest = std::min(nearest, GroundDistance(p, cell.listed_box));
  return nearest;
}

unsigned WorldStreaming::LoadedCount() const {
  return static_cast<unsigned>(std::count_if(m_cells.begin(), m_cells.end(),
                                             [](const StreamCell& c) { return c.root != NullEntity; }));
}

unsigned WorldStreaming::LoadingCount() const {
  return static_cast<unsigned>(std::count_if(m_cells.begin(), m_cells.end(),
                                             [](const StreamCell& c) { return c.preparation.valid(); }));
}

unsigned WorldStreaming::FarCount() const {
  return static_cast<unsigned>(std::count_if(m_cells.begin(), m_cells.end(), [](const StreamCell& c) {
    return c.far_proxy != NullEntity && c.root == NullEntity;
  }));
}

std::vector<size_t> WorldStreaming::LoadedCells() const {
  std::vector<size_t> out;
  for (size_t i = 0; i < m_cells.size(); ++i)
    if (m_cells[i].root != NullEntity) out.push_back(i);
  return out;
}

bool WorldStreaming::IsAreaLoaded(glm::vec3 min, glm::vec3 max) const {
  for (const StreamCell& cell : m_cells) {
    if (cell.root == NullEntity) continue;
    const Aabb& g = cell.grid_box;
    // Boxes that only touch do not overlap: a loaded square from x 300 to 400 does not match an
    // area starting at x 400.
    if (min.x < g.max.x && max.x > g.min.x && min.z < g.max.z && max.z > g.min.z) return true;
  }
  return false;
}

bool WorldStreaming::Bounds(glm::vec3& min, glm::vec3& max) const {
  // With no cells, min and max keep the caller's values.
  if (m_cells.empty()) return false;
  Aabb all;
  for (const StreamCell& cell : m_cells) all = Union(all, Union(cell.listed_box, cell.grid_box));
  min = all.min;
  max = all.max;
  return true;
}

std::vector<Aabb> WorldStreaming::TakeChangedAreas() { return std::exchange(m_changedAreas, {}); }

void WorldStreaming::LogTiming(const char* action, const std::string& cellPath, Clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (ms > 8.0) Log("info ", "World streaming: %s %s in %.1f ms", CellName(cellPath).c_str(), action, ms);
}

std::string WorldStreaming::CellName(const std::string& cellPath) { return "Cell " + Stem(cellPath); }

}  // namespace qs

// A stand-in for the files of a streamed world: a recording cell loader whose cell files are
// named in a table (readable or not), whose preparations can be held back until a test lets them
// finish, and which builds one "Crate" under each cell root it places.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "scene/PreparedGltf.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"

namespace qs::test {

class FakeCells {
 public:
  // Files that exist; anything else can't be read.
  std::set<std::string> readable;
  // Files whose preparation waits until Release.
  std::set<std::string> held;
  // What happened, in order, for the test to read.
  static constexpr const char* kUnreadable = "not one of the readable files";
  std::vector<std::string> prepared;      // every preparation that ran, by path
  std::vector<std::string> loaded;        // every load at once (the start's), by path
  std::vector<std::string> instantiated;  // cell names placed by instantiate
  std::vector<glm::vec2> offsets;         // the scene's lightmap offset at each load or instantiation
  bool instantiateMakesNothing = false;   // as while the script host has no running state

  CellLoader Loader() {
    CellLoader loader;
    loader.prepare = [this](const std::string& path, std::string& failure) -> std::shared_ptr<const PreparedGltf> {
      std::unique_lock<std::mutex> lock(m_lock);
      m_released.wait_for(lock, std::chrono::seconds(10), [&] { return held.count(path) == 0; });
      prepared.push_back(path);
      if (!readable.count(path)) {
        failure = kUnreadable;
        return nullptr;
      }
      auto file = std::make_shared<PreparedGltf>();  // no document: only this loader reads it
      file->path = path;
      return file;
    };
    loader.load = [this](Scene& scene, const std::string& path, Entity root, std::string& failure) {
      offsets.push_back(scene.lightmap_offset);
      loaded.push_back(path);
      if (!readable.count(path)) {
        failure = kUnreadable;
        return false;
      }
      AddCrate(scene, root);
      return true;
    };
    loader.instantiate = [this](Scene& scene, std::shared_ptr<const PreparedGltf> cell, const std::string& name) {
      offsets.push_back(scene.lightmap_offset);
      EXPECT_TRUE(cell && name == WorldStreaming::CellName(cell->path));
      if (instantiateMakesNothing) return NullEntity;
      const Entity root = scene.CreateEntity(name);
      scene.registry.Emplace<StreamCellRoot>(root);
      AddCrate(scene, root);
      instantiated.push_back(name);
      return root;
    };
    loader.destroy = [](Scene& scene, Entity entity) { DestroyTree(scene, entity); };
    return loader;
  }

  // Lets a held preparation finish.
  void Release(const std::string& path) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      held.erase(path);
    }
    m_released.notify_all();
  }
  void ReleaseAll() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      held.clear();
    }
    m_released.notify_all();
  }
  size_t PreparedCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return prepared.size();
  }

  static void DestroyTree(Scene& scene, Entity entity) {
    std::vector<Entity> children;
    scene.registry.View<Parent>().Each([&](Entity e, Parent& p) {
      if (p.parent == entity) children.push_back(e);
    });
    for (Entity child : children) DestroyTree(scene, child);
    scene.registry.Destroy(entity);
  }

 private:
  static void AddCrate(Scene& scene, Entity root) {
    const Entity crate = scene.CreateEntity("Crate");
    scene.registry.Emplace<Parent>(crate, root);
  }

  std::mutex m_lock;
  std::condition_variable m_released;
};

// A main level with a list of cells and the streaming that serves it.
struct StreamedWorld {
  Scene scene;
  FakeCells files;
  WorldStreaming streaming{files.Loader()};

  ~StreamedWorld() { files.ReleaseAll(); }

  // Lists a cell file with its box on the ground (y from 0 to 10); readable unless told.
  void AddCell(const std::string& path, glm::vec2 minXZ, glm::vec2 maxXZ, bool readable = true) {
    StreamCellEntry entry;
    entry.file = path;
    entry.box_min = glm::vec3(minXZ.x, 0.0f, minXZ.y);
    entry.box_max = glm::vec3(maxXZ.x, 10.0f, maxXZ.y);
    scene.settings.cells.push_back(entry);
    if (readable) files.readable.insert(path);
  }
  // A cell on the grid square X, Y of the default 64 m cells.
  void AddGridCell(int x, int y, bool readable = true) {
    const float s = scene.settings.cell_size;
    AddCell("/world/level.cells/cell_" + std::to_string(x) + "_" + std::to_string(y) + ".glb",
            glm::vec2(x * s, -(y + 1) * s), glm::vec2((x + 1) * s, -y * s), readable);
  }

  // Runs frames at the focus points until the loaded set is `loaded` (at most 500 frames, each
  // waiting briefly for the background preparations); true when it got there.
  bool UpdateUntil(const std::vector<glm::vec3>& focus, const std::vector<size_t>& loaded) {
    for (int frame = 0; frame < 500; ++frame) {
      if (streaming.LoadedCells() == loaded) return true;
      WaitForPreparations(std::chrono::milliseconds(20));
      streaming.Update(scene, focus);
    }
    return streaming.LoadedCells() == loaded;
  }
  void WaitForPreparations(std::chrono::milliseconds limit) {
    for (const StreamCell& cell : streaming.Cells())
      if (cell.preparation.valid() && !cell.deferred) cell.preparation.wait_for(limit);
  }

  Entity Named(const std::string& name) { return scene.FindByName(name); }
};

}  // namespace qs::test

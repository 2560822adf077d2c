// The sun's virtual shadow maps: a clipmap of 10 levels around the camera in the sun's space, each a
// virtual 4096 x 4096 depth map of 32 x 32 pages of 128 texels, of which only the pages the picture
// asks for live in one physical depth pool. This is the CPU side (page keys and windows, the marks'
// read-back, caster tracking, allocation and eviction, the page table and the level matrices); it
// makes no Vulkan call, so it runs without a device. The renderer's VkVirtualShadowsGpu.cpp owns the
// images, buffers and passes. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "vk/Context.h"

namespace qs {

constexpr uint32_t kVsmTexels = 4096;  // a level's width in texels
constexpr uint32_t kVsmPage = 128;     // a page's width in texels
constexpr uint32_t kVsmPages = 32;     // pages across a level's window
constexpr int kVsmLevels = 10;
constexpr float kVsmLevel0 = 16.0f;       // level 0's width in metres
constexpr float kVsmDepthRange = 16384.0f;  // metres along the sun
constexpr uint32_t kVsmMaxAllocations = 96;  // new pages a frame
constexpr uint32_t kVsmEvictAge = 4;         // frames a page stays unrequested before it may go
constexpr uint32_t kVsmTableWidth = 32, kVsmTableHeight = 322;
constexpr uint64_t kVsmTableBytes = uint64_t(kVsmTableWidth) * kVsmTableHeight * 4;  // 41216
constexpr uint32_t kVsmRequestWords = 320;
constexpr uint64_t kVsmRequestBytes = kVsmRequestWords * 4;  // 1280
constexpr uint64_t kVsmFreeKey = ~0ull;
constexpr uint64_t kVsmExtraCasterBit = 0x80000000ull;  // an extra caster's key, never a draw item's

// A page's key: the level in bits 60-63, the column (30-bit two's complement) in 30-59, the row in 0-29.
uint64_t VsmKey(int level, int32_t column, int32_t row);
int VsmKeyLevel(uint64_t key);
int32_t VsmKeyColumn(uint64_t key);
int32_t VsmKeyRow(uint64_t key);
// Level l's page width in metres: 0.5 x 2^l.
float VsmPageSize(int level);
// The pool's width from QS_VSM_POOL (null: unset) and the device's largest 2-D image and viewport
// bound: a multiple of 128, with room for a page's 4096-wide viewport past its edge; below 128 when
// the device can't hold one page.
uint32_t VsmPoolSize(const char* poolSwitch, uint32_t maxImage2D, float maxViewportBound);

// One shadow caster of the frame: a stable key, its bounding sphere and whether it moves.
struct VsmCaster {
  uint64_t key = 0;
  glm::vec3 centre{0.0f};
  float radius = 0.0f;
  bool moving = false;
};

// A page to draw this frame: its physical page, its level and its place inside the level's window.
struct VsmPageDraw {
  uint32_t page = 0, level = 0;
  int32_t column = 0, row = 0;
};

// What one enabled frame hands the CPU side.
struct VsmFrame {
  int slot = 0;                // the frame slot being recorded
  glm::vec3 camera{0.0f};
  glm::vec3 sunDirection{0.0f, -1.0f, 0.0f};  // the way the light travels
  bool ortho = false;
  float maxDistance = 0.0f;   // as far as the cascades reach
  float pixel = 0.0f;         // a screen pixel's size per metre of distance (orthographic: its size)
  float bias = 0.0f;          // level bias
  const uint32_t* marks = nullptr;  // the slot's read-back words (kVsmRequestWords), or null
  std::vector<VsmCaster> casters;
};

// The statistics of one update.
struct VsmCounts {
  uint32_t pages = 0, drawn = 0, requested = 0, waiting = 0;
};

class VirtualShadowMaps {
 public:
  struct Sphere {
    glm::vec3 centre{0.0f};
    float radius = 0.0f;
  };
  using Windows = std::array<glm::ivec2, kVsmLevels>;
  // What each frame slot owns.
  struct SlotState {
    vk::Buffer staging, requests, readBack;
    Windows windows{};
    uint32_t generation = 0;  // 0: nothing to read
  };

  // ---- the steps of an update ----
  // Step 1: a new frame, an empty draw list.
  void BeginFrame();
  // Step 2, the maps off this frame: true when the table was on last frame and a zeroed one must go up.
  bool TurnOff(int slot);
  // The CPU part of the first enabled frame: every page free, handed out from 0 upward.
  void CreatePages(uint32_t poolSize);
  // Steps 5 to 11 and 13: the sun space, the windows, the marks, casters, allocation, the draw list
  // and the level matrices. The caller then writes the table (FillTable).
  VsmCounts Update(const VsmFrame& frame);
  // Step 12: the page table's 32 x 322 texels.
  void FillTable(const VsmFrame& frame, float* texels) const;

  // ---- the pieces ----
  // The sun's space for a direction and camera; true when it reset (every page dropped).
  bool UpdateSunSpace(const glm::vec3& direction, const glm::vec3& camera);
  void UpdateWindows(const glm::vec3& camera);
  // The marks of a slot's last frame (ignored when made before a reset); the number of bits set.
  uint32_t ReadMarks(int slot, const uint32_t* words);
  // Step 9 for a frame's casters.
  void TrackCasters(const std::vector<VsmCaster>& casters);
  void TrackCaster(uint64_t key, const glm::vec3& centre, float radius, bool moving);
  // Adds the resident pages under a sphere (within the windows) to this frame's redraw set.
  void InvalidateSphere(const glm::vec3& centre, float radius);
  // Step 10; step 11.
  void Allocate();
  void BuildDrawList();
  void ReleasePage(uint32_t page);
  // Level l's view-projection (column-major, clip depth -1..1).
  glm::mat4 LevelMatrix(int level) const;
  // The key lies inside its level's current window.
  bool InWindow(uint64_t key) const;
  // Back to the state before any frame (R, U, D the axes, generation 1), keeping nothing.
  void Reset();

  // ---- state ----
  bool created = false, sunValid = false, failed = false;
  vk::Image pool, table;
  uint32_t poolSize = 0, perRow = 0;
  std::vector<uint64_t> pageKeys;
  std::vector<uint32_t> lastUsed;
  std::vector<uint32_t> freePages;  // a stack: the back is handed out next
  std::unordered_map<uint64_t, uint32_t> resident;
  std::unordered_set<uint64_t> pending;
  glm::vec3 R{1.0f, 0.0f, 0.0f}, U{0.0f, 1.0f, 0.0f}, D{0.0f, 0.0f, 1.0f};
  float zMin = 0.0f;
  Windows windows{};
  uint32_t generation = 1;
  SlotState slots[2];
  std::unordered_map<uint64_t, Sphere> casters;
  std::unordered_set<uint32_t> redraw;  // physical pages
  std::vector<VsmPageDraw> drawList;
  std::array<glm::mat4, kVsmLevels> levels{};
  uint32_t frame = 0;
  bool active = false;
  bool onThisFrame = false;  // the frame's shadow passes and lamp matrices use the maps
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
  VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
  VkPipeline markPipeline = VK_NULL_HANDLE;

 private:
  struct NewCaster {
    Sphere sphere;
    bool moving = false;
  };
  std::unordered_map<uint64_t, NewCaster> m_newCasters;  // this frame's, merged
};

}  // namespace qs

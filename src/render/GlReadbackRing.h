// Small compute results moved from the GPU to the CPU without stalls: each submission copies the
// source buffer into one of six persistently mapped slots guarded by a fence; a consumer reads a
// slot once its fence has signalled and then frees it. Main thread, with the OpenGL context current.
#pragma once

#include <array>
#include <cstdint>

struct __GLsync;

namespace qs {

class GlDdgi;

class GlReadbackRing {
 public:
  static constexpr int kSlots = 6;

  struct Slot {
    uint32_t buffer = 0;
    void* mapped = nullptr;
    uint64_t capacity = 0;
    __GLsync* fence = nullptr;  // the pending copy; null when the slot is free
    uint64_t serial = 0;
  };
  struct Source {
    uint32_t buffer = 0;
    uint64_t capacity = 0;
    uint64_t size = 0;
    uint64_t serial = 0;
  };

  GlReadbackRing() = default;
  ~GlReadbackRing() { Destroy(); }
  GlReadbackRing(const GlReadbackRing&) = delete;
  GlReadbackRing& operator=(const GlReadbackRing&) = delete;

  // The first free slot, grown to hold `size` bytes, with the source grown too and its first bytes
  // cleared; -1 when every slot still waits for its copy (the caller skips its read-back).
  int Acquire(uint64_t size);
  // Queues the copy of the source into the slot and fences it.
  void Submit(int slot);
  // True when the slot's copy has finished (polled, never waited for).
  bool Ready(int slot) const;
  // The mapped bytes of a slot; read them only once Ready.
  const void* Data(int slot) const { return slots[slot].mapped; }
  // Deletes the slot's fence, which frees it.
  void Free(int slot);
  // The ready slot with the newest submission, or -1.
  int NewestReady() const;
  // Frees every finished slot; the newest of them gives the volume its probes moved and off
  // (the first two u32). Pending slots stay; nothing changes when none has finished.
  void Collect(GlDdgi& volume);
  // Frees every slot; copies still in flight are never read.
  void DropFences();
  // Deletes the fences, the slot buffers and the source; a second call does nothing.
  void Destroy();

  std::array<Slot, kSlots> slots{};
  Source source;
};

}  // namespace qs

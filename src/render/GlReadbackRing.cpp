/*
 * Carries small shader results back to the CPU some frames later, without waiting for the GPU. A
 * caller acquires a slot, lets its shader write the shared source buffer, and submits, which
 * copies the source into the slot and sets a fence. Later it polls, reads the mapped bytes and
 * frees the slot. The fence alone marks a slot as taken, and the serial numbers tell which
 * finished copy is newest.
 */
#include "render/GlReadbackRing.h"

#include "app/core/GlLoader.h"
#include "render/GlDdgi.h"

#include <algorithm>

namespace qs {
namespace {

// Small requests share this size, so a slot first used for 4 bytes can later take 256 without a
// new buffer.
constexpr uint64_t kMinimumBytes = 256;
// Persistent mapping lets the pointer stay valid while the GPU copies into the buffer, and
// coherent mapping shows finished writes without mapping again. The storage must be created with
// the flags the mapping uses.
constexpr GLbitfield kMapFlags = GL_MAP_READ_BIT | GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;

}  // namespace

// Nothing is reserved until Submit sets the fence: two calls in a row return the same slot, and
// the second clears the source again. Each Acquire should therefore be followed by its own
// dispatch and Submit.
int GlReadbackRing::Acquire(uint64_t size) {
  int index = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].fence == nullptr) {
      index = i;
      break;
    }
  }
  if (index < 0) return -1;
  Slot& slot = slots[index];
  if (slot.capacity < size || slot.buffer == 0) {
    // Buffer storage is immutable, so growing means unmapping and deleting the old buffer;
    // pointers taken from Data before that become invalid.
    if (slot.buffer != 0) {
      glBindBuffer(GL_COPY_WRITE_BUFFER, slot.buffer);
      glUnmapBuffer(GL_COPY_WRITE_BUFFER);
      glDeleteBuffers(1, &slot.buffer);
    }
    slot.capacity = std::max(size, kMinimumBytes);
    glGenBuffers(1, &slot.buffer);
    glBindBuffer(GL_COPY_WRITE_BUFFER, slot.buffer);
    glBufferStorage(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(slot.capacity), nullptr, kMapFlags);
    slot.mapped = glMapBufferRange(GL_COPY_WRITE_BUFFER, 0, static_cast<GLsizeiptr>(slot.capacity), kMapFlags);
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
  }
  if (source.capacity < size || source.buffer == 0) {
    if (source.buffer != 0) glDeleteBuffers(1, &source.buffer);
    source.capacity = std::max(size, kMinimumBytes);
    glGenBuffers(1, &source.buffer);
    glBindBuffer(GL_COPY_WRITE_BUFFER, source.buffer);
    glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(source.capacity), nullptr, GL_DYNAMIC_COPY);
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
  }
  uint64_t cleared = (size + 3) & ~uint64_t{3};
  if (cleared > 0) {
    const GLuint zero = 0;
    glBindBuffer(GL_COPY_WRITE_BUFFER, source.buffer);
    glClearBufferSubData(GL_COPY_WRITE_BUFFER, GL_R32UI, 0, static_cast<GLsizeiptr>(cleared), GL_RED_INTEGER,
                         GL_UNSIGNED_INT, &zero);
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
  }
  // Submit copies this many bytes, not the whole capacity.
  source.size = size;
  return index;
}

void GlReadbackRing::Submit(int index) {
  if (index < 0 || index >= kSlots) return;
  Slot& slot = slots[index];
  // The copy must see what the shader wrote to the source, which isn't guaranteed without this
  // barrier.
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  glBindBuffer(GL_COPY_READ_BUFFER, source.buffer);
  glBindBuffer(GL_COPY_WRITE_BUFFER, slot.buffer);
  glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, static_cast<GLsizeiptr>(source.size));
  glBindBuffer(GL_COPY_READ_BUFFER, 0);
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
  glMemoryBarrier(GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT);
  if (slot.fence != nullptr) glDeleteSync(slot.fence);
  // Placed after the copy and the barrier in the command stream, so its signal means that both are
  // done.
  slot.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  ++source.serial;
  slot.serial = source.serial;
}

// The zero timeout makes this a poll; an expired or failed wait counts as not ready. No flush is
// requested, so the fence signals only once the commands have been flushed elsewhere.
bool GlReadbackRing::Ready(int index) const {
  if (index < 0 || index >= kSlots || slots[index].fence == nullptr) return false;
  GLenum state = glClientWaitSync(slots[index].fence, 0, 0);
  return state == GL_ALREADY_SIGNALED || state == GL_CONDITION_SATISFIED;
}

void GlReadbackRing::Free(int index) {
  if (index < 0 || index >= kSlots || slots[index].fence == nullptr) return;
  glDeleteSync(slots[index].fence);
  slots[index].fence = nullptr;
}

// Frees nothing, so the caller must release the slot, and any older finished ones, after reading.
int GlReadbackRing::NewestReady() const {
  int newest = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (Ready(i) && (newest < 0 || slots[i].serial > slots[newest].serial)) newest = i;
  }
  return newest;
}

// One pass keeps the newest finished slot and frees the others. With serials 7, 9 and 8 ready, 7
// is held until 9 turns up, 8 is freed at once, and 9 is read and then freed.
void GlReadbackRing::Collect(GlDdgi& volume) {
  int newest = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (!Ready(i)) continue;
    if (newest < 0 || slots[i].serial > slots[newest].serial) {
      if (newest >= 0) Free(newest);
      newest = i;
    } else {
      Free(i);
    }
  }
  if (newest < 0) return;
  const auto* counts = static_cast<const uint32_t*>(slots[newest].mapped);
  volume.probes_moved = counts[0];
  volume.probes_off = counts[1];
  Free(newest);
}

// The buffers and their mappings stay for reuse; only the results are given up.
void GlReadbackRing::DropFences() {
  for (int i = 0; i < kSlots; ++i) Free(i);
}

void GlReadbackRing::Destroy() {
  // Every name is 0 in a run that never had an OpenGL context, so nothing here calls OpenGL then.
  for (Slot& slot : slots) {
    if (slot.fence != nullptr) glDeleteSync(slot.fence);
    if (slot.buffer != 0) {
      glBindBuffer(GL_COPY_WRITE_BUFFER, slot.buffer);
      glUnmapBuffer(GL_COPY_WRITE_BUFFER);
      glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
      glDeleteBuffers(1, &slot.buffer);
    }
    // Zeroing the slot is what makes a second Destroy, or the destructor after it, find nothing to
    // delete.
    slot = Slot{};
  }
  if (source.buffer != 0) glDeleteBuffers(1, &source.buffer);
  source = Source{};
}

}  // namespace qs

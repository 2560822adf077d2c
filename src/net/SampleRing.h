// The received states of a player or an object, kept in order and played back a little late.
// Main thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

namespace qs {

// Samples oldest first in a fixed ring with room for one beyond the buffer's limit, so taking
// one in allocates at most once. The items live in storage of the ring's own or in a column an
// index lends it (item k at k x stride), where one snapshot's samples of many objects lie side by
// side; a copy always has storage of its own.
template <class Sample>
class SampleRing {
 public:
  static constexpr size_t kCapacity = 33;
  SampleRing() = default;
  SampleRing(const SampleRing& other) { *this = other; }
  SampleRing& operator=(const SampleRing& other);
  bool empty() const { return m_count == 0; }
  size_t size() const { return m_count; }
  const Sample& operator[](size_t i) const { return Item(Wrap(m_head + i)); }
  const Sample& front() const { return Item(m_head); }
  const Sample& back() const { return (*this)[m_count - 1]; }
  // The time of the newest sample, without reaching for it; only while not empty.
  float newest() const { return m_newest; }
  // The place of a new newest sample with that time, to be filled in whole; the oldest is
  // dropped to keep at most `limit` (below kCapacity).
  Sample& PlaceNewest(float time, size_t limit) {
    if (!m_items) [[unlikely]] Own();
    Sample& sample = Item(Wrap(m_head + m_count));
    if (m_count < limit) {
      ++m_count;
    } else {
      m_head = Wrap(m_head + 1);
    }
    m_newest = time;
    return sample;
  }
  void pop_front() {
    m_head = Wrap(m_head + 1);
    --m_count;
  }
  void clear() { m_head = m_count = 0; }
  // Moves the items, each to the same place, into a column of kCapacity items `stride` apart, or
  // into storage of its own when the column is null.
  void MoveTo(Sample* column, size_t stride);
  // Whether its items live in the storage from `begin` to `end`.
  bool Within(const Sample* begin, const Sample* end) const;

 private:
  static size_t Wrap(size_t i) { return i >= kCapacity ? i - kCapacity : i; }  // i < 2 x kCapacity
  Sample& Item(size_t k) const { return m_items[k * m_stride]; }
  void Own();
  std::unique_ptr<Sample[]> m_own;
  Sample* m_items = nullptr;  // null until the first sample
  size_t m_stride = 1;
  size_t m_head = 0;
  size_t m_count = 0;
  float m_newest = 0.0f;
};

// Received states played back 0.1 s late, blended between the two around the playback clock
// (T::Blend).
template <class T>
struct SampleBuffer {
  static constexpr float kDelay = 0.1f;
  static constexpr float kDriftWindow = 0.25f;
  static constexpr size_t kMaxSamples = 32;
  static_assert(kMaxSamples < SampleRing<T>::kCapacity);
  // Keeps a sample newer than the newest (older or equal ones are dropped), at most 32.
  void Push(const T& sample) {
    if (T* kept = Take(sample.time)) *kept = sample;
  }
  // Push's place for a sample of that time, to be filled in whole; null when it is not kept.
  T* Take(float time) {
    if (!samples.empty()) [[likely]] {
      if (!(time > samples.newest())) return nullptr;
    } else {
      clock = time - kDelay;
    }
    return &samples.PlaceNewest(time, kMaxSamples);
  }
  // Advances the playback clock by dt and gives the state there; none while empty.
  std::optional<T> Sample(float dt);
  SampleRing<T> samples;  // oldest first
  float clock = 0.0f;          // in the sender's time base
};

}  // namespace qs

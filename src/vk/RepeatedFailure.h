// Failures that could repeat every frame are logged for their first three occurrences in a run.
#pragma once

#include <atomic>

namespace qs::vk {

// One kind of repeatable failure: true for its first three occurrences.
class RepeatedFailure {
 public:
  bool ShouldLog() { return m_count.fetch_add(1) < 3; }

 private:
  std::atomic<int> m_count{0};
};

}  // namespace qs::vk

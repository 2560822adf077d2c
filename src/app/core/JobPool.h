// The process-wide parallel-for: a fixed set of worker threads that, with the calling thread,
// run one index range split into chunks. One job at a time; the caller works too, so a job ends
// even when every worker is busy elsewhere. QS_JOBS="0" runs every job inline on the caller.
//
//   qs::JobPool::Instance().ParallelFor(count, 64, [&](size_t begin, size_t end) { ... });
//
// ParallelFor is called from one thread at a time, and a job's callable must not call it again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace qs {

class JobPool {
 public:
  // The pool, made on the first call (thread-safe); QS_JOBS is read then, once.
  static JobPool& Instance();

  // A pool of its own with that many workers (at least 1); parallel false runs every job inline.
  JobPool(size_t workers, bool parallel);
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Runs fn(begin, end) over chunks covering [0, count), each index exactly once; returns when
  // all are done. Inline as fn(0, count) when serial, without workers, or count <= min_chunk.
  template <typename Fn>
  void ParallelFor(size_t count, size_t min_chunk, Fn&& fn) {
    using Callable = std::remove_reference_t<Fn>;
    Run(count, min_chunk, [](void* ctx, size_t b, size_t e) { (*static_cast<Callable*>(ctx))(b, e); },
        const_cast<void*>(static_cast<const void*>(&fn)));
  }

  size_t WorkerCount() const { return m_workers.size(); }
  bool Parallel() const { return m_parallel; }

  // Items per claim for a job of count items on this many workers.
  static size_t ChunkSize(size_t count, size_t min_chunk, size_t workers);
  // The worker count for this many hardware threads: max(threads - 1, 1).
  static size_t WorkersFor(unsigned hardware_threads);
  // The CPUs this process may run on now: its affinity mask (as taskset or a container's CPU set
  // leaves it), else the machine's thread count; at least 1. The pool is sized by it, not by the
  // machine, so a process held to two cores doesn't start a worker for every core it can't use.
  static unsigned UsableCpus();
  // Whether a QS_JOBS value (null when unset) leaves the pool parallel: only exactly "0" doesn't.
  static bool ParallelFromEnv(const char* qs_jobs);

 private:
  using JobFn = void (*)(void* ctx, size_t begin, size_t end);

  void Run(size_t count, size_t min_chunk, JobFn fn, void* ctx);
  void StartWorker();
  void WorkerLoop();
  bool RunChunk();

  bool m_parallel = true;
  std::vector<std::thread> m_workers;
  std::mutex m_mutex;
  std::condition_variable m_workReady;
  std::condition_variable m_workDone;
  uint64_t m_generation = 0;  // under m_mutex
  JobFn m_job = nullptr;      // null between jobs
  void* m_jobCtx = nullptr;
  uint64_t m_jobSize = 0;
  uint64_t m_chunk = 1;
  std::atomic<uint64_t> m_next{0};
  std::atomic<uint64_t> m_done{0};
  uint32_t m_busy = 0;  // under m_mutex
  bool m_stop = false;  // under m_mutex
};

}  // namespace qs

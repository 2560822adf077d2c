// The worker pool: job hand-over under one mutex, chunks claimed lock-free.
#include "app/core/JobPool.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qs {

// Run publishes one job under m_mutex, bumps m_generation and wakes the workers; the caller and
// the workers then claim ranges from m_next through RunChunk and add the finished items to m_done.
// Run returns once m_done has reached the job size and m_busy is back to zero, so no worker is
// still reading the job fields when the next job overwrites them.
JobPool& JobPool::Instance() {
  static JobPool pool(WorkersFor(UsableCpus()),
                      ParallelFromEnv(std::getenv("QS_JOBS")));
  return pool;
}

size_t JobPool::WorkersFor(unsigned hardware_threads) {
  return hardware_threads > 2 ? hardware_threads - 1 : 1;
}

unsigned JobPool::UsableCpus() {
  // the mask may be wider than cpu_set_t on machines of many CPUs: EINVAL asks for a larger one
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const bool read = sched_getaffinity(0, size, set) == 0;
    const int count = read ? CPU_COUNT_S(size, set) : 0;
    // errno is saved first, since CPU_FREE may change it.
    const int error = errno;
    CPU_FREE(set);
    if (read) return count > 0 ? static_cast<unsigned>(count) : 1u;
    if (error != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

bool JobPool::ParallelFromEnv(const char* qs_jobs) { return !(qs_jobs && std::strcmp(qs_jobs, "0") == 0); }

size_t JobPool::ChunkSize(size_t count, size_t min_chunk, size_t workers) {
  // Aims at about four claims per thread, counting the caller. With 1000 items and 3 workers, 1000
  // / 16 + 1 gives 63, which a min_chunk of 64 raises to 64.
  return std::max(std::max<size_t>(min_chunk, 1), count / (workers * 4 + 4) + 1);
}

JobPool::JobPool(size_t workers, bool parallel) : m_parallel(parallel) {
  workers = std::max<size_t>(workers, 1);
  m_workers.reserve(workers);
  for (size_t i = 0; i < workers; ++i) StartWorker();
}

JobPool::~JobPool() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_workReady.notify_all();
  for (std::thread& t : m_workers) t.join();
}

void JobPool::StartWorker() {
  m_workers.emplace_back([this] { WorkerLoop(); });
}

void JobPool::Run(size_t count, size_t min_chunk, JobFn fn, void* ctx) {
  if (count == 0) return;
  if (min_chunk == 0) min_chunk = 1;
  if (!m_parallel || m_workers.empty() || count <= min_chunk) {
    fn(ctx, 0, count);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    const size_t chunk = ChunkSize(count, min_chunk, m_workers.size());
    // workers still leaving the previous job must not claim from this one with stale sizes
    m_workDone.wait(lock, [this] { return m_busy == 0; });
    m_job = fn;
    m_jobCtx = ctx;
    m_jobSize = count;
    m_chunk = chunk;
    m_next.exchange(0);
    m_done.exchange(0);
    // Changed under the mutex, so a worker testing its wait condition can't miss the new job.
    ++m_generation;
  }
  m_workReady.notify_all();
  while (RunChunk()) {
  }
  std::unique_lock<std::mutex> lock(m_mutex);
  m_workDone.wait(lock, [this] { return m_done.load() == m_jobSize && m_busy == 0; });
  m_job = nullptr;
  m_jobCtx = nullptr;
}

bool JobPool::RunChunk() {
  // The claim may pass the end harmlessly: with size 100 and chunk 40 the claims begin at 0, 40
  // and 80, the last is cut to 20 items, and a claim at 120 finds nothing.
  const uint64_t begin = m_next.fetch_add(m_chunk);
  if (begin >= m_jobSize) return false;
  const uint64_t end = std::min(m_jobSize, begin + m_chunk);
  m_job(m_jobCtx, begin, end);
  const uint64_t d = m_done.fetch_add(end - begin);
  if (d + (end - begin) == m_jobSize) {
    // Taking the mutex keeps this wake-up from falling between Run's test of its condition and its
    // sleep.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_workDone.notify_all();
  }
  return true;
}

void JobPool::WorkerLoop() {
  uint64_t seen = 0;  // generations start at 1, so 0 is "none seen"
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_workReady.wait(lock, [&] { return m_stop || m_generation != seen; });
      if (m_stop) return;
      seen = m_generation;
      ++m_busy;
    }
    while (RunChunk()) {
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      --m_busy;
    }
    m_workDone.notify_all();
  }
}

}  // namespace qs

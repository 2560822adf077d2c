// The worker pool: chunk sizes, inline runs, QS_JOBS, the CPUs it sizes itself by, and every index
// run exactly once.
#include "app/core/JobPool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using qs::JobPool;

using Chunk = std::pair<size_t, size_t>;

// Checks a pool of worker threads by recording what ParallelFor hands out: the ranges, the threads
// they ran on and how often an index was hit. Record fills a Recorded under its mutex and then
// sorts the ranges, so a test can compare them with an expected layout although chunks may finish
// in any order. Tests that need a given worker count build their own pool. Those about the shared
// Instance run in a child process, because the environment or CPU mask has to be set before its
// first use.
struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<size_t, size_t>> chunks;
  std::vector<std::thread::id> threads;
};

void Record(JobPool& pool, size_t count, size_t minChunk, Recorded& out) {
  pool.ParallelFor(count, minChunk, [&](size_t begin, size_t end) {
    std::lock_guard<std::mutex> lock(out.mutex);
    out.chunks.push_back({begin, end});
    out.threads.push_back(std::this_thread::get_id());
  });
  // Sorting without the lock relies on ParallelFor returning only after the last call of the body
  // has ended. The threads list is not reordered with the ranges, so threads[i] need not match
  // chunks[i]; it is read only where a single chunk is expected.
  std::sort(out.chunks.begin(), out.chunks.end());
}

TEST(JobPool, WorkerCountIsHardwareThreadsLessOneAndAtLeastOne) {
  // A hardware thread count of 0 is what the standard library reports when it can't tell. Taking
  // one off must not wrap around to a huge unsigned number.
  EXPECT_EQ(JobPool::WorkersFor(0), 1u);
  EXPECT_EQ(JobPool::WorkersFor(1), 1u);
  EXPECT_EQ(JobPool::WorkersFor(2), 1u);
  EXPECT_EQ(JobPool::WorkersFor(8), 7u);
  EXPECT_EQ(JobPool(0, true).WorkerCount(), 1u);
}

TEST(JobPool, OnlyAJobsValueOfExactlyZeroMakesThePoolSerial) {
  EXPECT_FALSE(JobPool::ParallelFromEnv("0"));
  // The whole text is compared, not a parsed number, so "00" still leaves the pool parallel.
  EXPECT_TRUE(JobPool::ParallelFromEnv("00"));
  EXPECT_TRUE(JobPool::ParallelFromEnv("false"));
  EXPECT_TRUE(JobPool::ParallelFromEnv(""));
  EXPECT_TRUE(JobPool::ParallelFromEnv(nullptr));
}

TEST(JobPool, ThousandItemsOnSevenWorkersGoInChunksOf32) {
  EXPECT_EQ(JobPool::ChunkSize(1000, 1, 7), 32u);
  EXPECT_EQ(JobPool::ChunkSize(1000, 100, 7), 100u) << "never below the minimum chunk";
  EXPECT_EQ(JobPool::ChunkSize(1000, 0, 7), 32u);

  JobPool pool(7, true);
  Recorded r;
  Record(pool, 1000, 1, r);
  // 31 full chunks of 32 cover 992 items and a last one takes the remaining 8, which makes 32
  // chunks.
  ASSERT_EQ(r.chunks.size(), 32u);
  size_t expectedBegin = 0;
  for (size_t i = 0; i < r.chunks.size(); ++i) {
    // Each range has to begin where the one before ended, so a gap or an overlap shows up here.
    EXPECT_EQ(r.chunks[i].first, expectedBegin);
    const size_t size = r.chunks[i].second - r.chunks[i].first;
    EXPECT_EQ(size, i + 1 < r.chunks.size() ? 32u : 1000u - 31u * 32u) << "chunk " << i;
    expectedBegin = r.chunks[i].second;
  }
  EXPECT_EQ(expectedBegin, 1000u);
}

TEST(JobPool, SmallOrSerialJobsRunInlineAsOneCall) {
  struct Case {
    size_t count, minChunk;
    bool parallel;
  };
  // Ten items are fewer than the minimum chunk and sixteen just equal it, so neither is split. The
  // thousand would be split, but that pool is serial.
  for (const Case& c : {Case{10, 16, true}, Case{16, 16, true}, Case{1000, 1, false}}) {
    JobPool pool(7, c.parallel);
    Recorded r;
    Record(pool, c.count, c.minChunk, r);
    ASSERT_EQ(r.chunks.size(), 1u) << c.count << " items, min chunk " << c.minChunk;
    EXPECT_EQ(r.chunks[0], Chunk(0, c.count));
    EXPECT_EQ(r.threads[0], std::this_thread::get_id()) << "on the calling thread";
  }
  JobPool pool(3, true);
  Recorded none;
  // With no items the body must not be called at all, not even once with an empty range.
  Record(pool, 0, 1, none);
  EXPECT_TRUE(none.chunks.empty());
}

// Run in a fresh process: sets QS_JOBS before the process pool exists, exits 0 when the job ran inline.
void RunProcessPoolWithJobsZero() {
  setenv("QS_JOBS", "0", 1);
  JobPool& pool = JobPool::Instance();
  Recorded r;
  Record(pool, 100000, 1, r);
  // A parallel pool would split 100000 items with a minimum chunk of 1, so a single range shows
  // that the variable was obeyed. The size is tested before the [0] reads, which the short circuit
  // then guards.
  const bool inlineRun = !pool.Parallel() && r.chunks.size() == 1 && r.chunks[0] == Chunk(0, 100000) &&
                         r.threads[0] == std::this_thread::get_id() && &JobPool::Instance() == &pool;
  std::exit(inlineRun ? 0 : 1);
}

TEST(JobPool, QsJobsZeroRunsEveryJobOfTheProcessPoolInline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes the test binary: a pool of its own
  EXPECT_EXIT(RunProcessPoolWithJobsZero(), testing::ExitedWithCode(0), "");
}

// The CPUs the calling thread may run on, in order.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // Pid 0 means the calling thread. A failed call gives an empty list, which the caller has to
  // check for.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// Holds the calling thread (and the threads it starts) to some CPUs, as taskset would; the old
// mask comes back when it goes.
class AffinityHold {
 public:
  // The old mask is saved before it is replaced, since the destructor writes it back. A refused
  // mask doesn't throw, so callers must ask Held().
  explicit AffinityHold(const std::vector<int>& cpus) {
    sched_getaffinity(0, sizeof m_old, &m_old);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    m_held = sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~AffinityHold() { sched_setaffinity(0, sizeof m_old, &m_old); }
  bool Held() const { return m_held; }

 private:
  cpu_set_t m_old;
  bool m_held = false;
};

size_t ThreadCount() {
  size_t n = 0;
  // Linux lists one entry here for each thread of the process, so the loop only has to count them.
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(JobPool, UsableCpusFollowTheAffinityMaskAndComeBackWithIt) {
  const std::vector<int> allowed = AllowedCpus();
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(JobPool::UsableCpus(), allowed.size());
  for (size_t count : {size_t{1}, size_t{2}, size_t{3}}) {
    // A machine with two allowed CPUs checks 1 and 2 and skips 3.
    if (count > allowed.size()) break;
    AffinityHold hold({allowed.begin(), allowed.begin() + static_cast<std::ptrdiff_t>(count)});
    ASSERT_TRUE(hold.Held());
    EXPECT_EQ(JobPool::UsableCpus(), count) << "held to " << count << " CPUs";
  }
  EXPECT_EQ(JobPool::UsableCpus(), allowed.size()) << "the whole mask again once the hold is gone";
}

// Run in a fresh process: holds it to at most three CPUs before the process pool exists, then
// checks the threads the pool started and where its work ran; exits 0 when they follow the mask.
void RunProcessPoolOnFewCpus() {
  const std::vector<int> allowed = AllowedCpus();
  const std::vector<int> held(allowed.begin(), allowed.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(3, allowed.size())));
  AffinityHold hold(held);
  // Counted after the mask is narrowed and before the first Instance call, so the difference is
  // the threads the pool itself started, and they inherit the narrowed mask.
  const size_t before = ThreadCount();
  JobPool& pool = JobPool::Instance();
  const size_t started = ThreadCount() - before;
  std::mutex mutex;
  std::set<int> ranOn;
  pool.ParallelFor(100000, 1, [&](size_t, size_t) {
    const int cpu = sched_getcpu();
    std::lock_guard<std::mutex> lock(mutex);
    ranOn.insert(cpu);
  });
  const size_t expected = JobPool::WorkersFor(static_cast<unsigned>(held.size()));
  bool onHeld = true;
  for (int cpu : ranOn) onHeld = onHeld && std::find(held.begin(), held.end(), cpu) != held.end();
  std::fprintf(stderr, "held to %zu CPUs: %zu workers, %zu threads started, work on %s CPUs\n", held.size(),
               pool.WorkerCount(), started, onHeld ? "the held" : "other");
  // std::exit doesn't unwind this function, so the hold is never undone; the mask ends with the
  // child process.
  std::exit(hold.Held() && pool.WorkerCount() == expected && started == expected && onHeld ? 0 : 1);
}

TEST(JobPool, TheProcessPoolStartsWorkersForTheCpusItMayUseNotForTheMachine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes the test binary: a pool of its own
  EXPECT_EXIT(RunProcessPoolOnFewCpus(), testing::ExitedWithCode(0), "");
}

TEST(JobPool, EveryIndexRunsExactlyOnceOverManyJobs) {
  JobPool pool(5, true);
  std::vector<std::atomic<int>> hits(10007);
  for (int job = 0; job < 200; ++job) {
    // Counts stay within 1 to 10007: job 10 gives 9971, and job 11 wraps round to 961.
    const size_t count = 1 + (job * 997) % hits.size();  // rarely a multiple of the chunk
    // Counters past this job's count are cleared too, so that an index run beyond the end is
    // caught below.
    for (auto& h : hits) h.store(0);
    std::atomic<size_t> calls{0};
    pool.ParallelFor(count, job % 7, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
      calls.fetch_add(1);
    });
    for (size_t i = 0; i < hits.size(); ++i) {
      ASSERT_EQ(hits[i].load(), i < count ? 1 : 0) << "job " << job << " index " << i;
    }
  }
}

TEST(JobPool, TheCallerFinishesAJobEvenWhenEveryWorkerIsSlow) {
  JobPool pool(2, true);
  std::atomic<size_t> onCaller{0};
  std::atomic<size_t> done{0};
  const auto caller = std::this_thread::get_id();
  // Workers sleep in each chunk they take, which leaves the caller time to claim some itself. The
  // total of 64 also shows that ParallelFor waits for the sleeping workers' chunks.
  pool.ParallelFor(64, 1, [&](size_t begin, size_t end) {
    if (std::this_thread::get_id() == caller) {
      onCaller += end - begin;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done += end - begin;
  });
  EXPECT_EQ(done.load(), 64u);
  EXPECT_GT(onCaller.load(), 0u) << "the caller claims chunks too";
}

}  // namespace

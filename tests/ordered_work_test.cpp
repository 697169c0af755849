// The ordered worker pool under stress: many jobs of random length on several
// threads, the results taken strictly in job order out of a ring of `ahead`
// slots, failures met out of order, a caller that gives up half-way, jobs
// produced as they go, and posted tasks.
#include "ordered_work.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvex {
namespace {

constexpr uint64_t empty_slot = ~uint64_t{0};

// A job's failure, by the job that threw it.
struct job_failure : std::runtime_error {
  explicit job_failure(uint64_t k) : std::runtime_error("job " + std::to_string(k)), job(k) {}
  uint64_t job;
};

// Sleeps a random few tens of microseconds (seeded by the job), so that jobs
// finish out of order.
void random_pause(uint64_t k, int most_us = 60) {
  std::minstd_rand r(static_cast<uint32_t>(k * 7919 + 1));
  std::this_thread::sleep_for(std::chrono::microseconds(r() % static_cast<uint32_t>(most_us)));
}

struct stress_case {
  unsigned threads;
  uint64_t jobs;
  size_t ahead, near;
  bool caller_jobs;  // the caller runs jobs too while it waits
  uint64_t fail_at;  // this job fails after a long pause and every later one at once; empty_slot: none
};

// Runs a case: each job writes its number into its ring slot (which must be
// empty then: its slot was released); the caller checks each result in turn
// and empties the slot. Returns the jobs taken and the failure met.
struct stress_run {
  std::vector<uint64_t> taken;
  uint64_t failed = empty_slot;
  uint64_t started_past_failure = 0;
};

stress_run run_case(const stress_case& c) {
  std::vector<std::atomic<uint64_t>> ring(std::max<size_t>(c.ahead, 1));
  for (auto& s : ring) s = empty_slot;
  std::atomic<uint64_t> overlaps{0}, past{0};
  stress_run out;
  {
    ordered_work pool(
        c.threads, c.jobs, {c.ahead, c.near},
        [&](uint64_t k, unsigned worker) -> size_t {
          EXPECT_LE(worker, c.threads);
          if (worker == c.threads) {
            EXPECT_TRUE(c.caller_jobs);
          }
          if (c.fail_at != empty_slot && k > c.fail_at) {
            ++past;
            throw job_failure(k);  // later jobs fail sooner
          }
          random_pause(k, k == c.fail_at ? 2000 : 60);
          if (k == c.fail_at) throw job_failure(k);
          uint64_t expected = empty_slot;
          if (!ring[k % ring.size()].compare_exchange_strong(expected, k)) ++overlaps;
          return 1;
        },
        c.caller_jobs);
    pool.start();
    try {
      for (uint64_t k = 0; pool.take(k); ++k) {
        out.taken.push_back(k);
        EXPECT_EQ(ring[k % ring.size()].exchange(empty_slot), k);
        pool.release();
      }
    } catch (const job_failure& e) {
      out.failed = e.job;
    }
  }
  EXPECT_EQ(overlaps, 0u) << "a job started before its slot was released";
  out.started_past_failure = past;
  return out;
}

TEST(OrderedWork, TakesResultsInJobOrderAndTheFirstFailureInThatOrderWins) {
  const stress_case cases[] = {
      {4, 2000, 8, 4, false, empty_slot},  // many jobs, several threads
      {6, 3000, 12, 6, true, empty_slot},  // the caller runs jobs too
      {1, 500, 2, 1, false, empty_slot},   // one thread
      {1, 500, 3, 2, true, empty_slot},    // one thread and the caller
      {3, 300, 1, 1, true, empty_slot},    // one slot
      {4, 0, 8, 4, false, empty_slot},     // no job
      {5, 1000, 10, 5, false, 37},         // a failure met after later ones
      {5, 1000, 10, 5, true, 37},          // the same with the caller's jobs
      {3, 500, 6, 3, true, 0},             // the first job fails
      {8, 400, 16, 8, false, 399},         // the last job fails
  };
  for (const stress_case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.jobs << " jobs, fail at " << c.fail_at);
    const stress_run r = run_case(c);
    const uint64_t good = c.fail_at == empty_slot ? c.jobs : c.fail_at;
    ASSERT_EQ(r.taken.size(), good);
    for (uint64_t k = 0; k < good; ++k) ASSERT_EQ(r.taken[k], k);
    EXPECT_EQ(r.failed, c.fail_at);
    // Jobs after a failed one start only while it is still under way.
    EXPECT_LE(r.started_past_failure, c.ahead);
  }
}

TEST(OrderedWork, StopsAndJoinsWhenTheCallerGivesUpOrWorkersAreStillBusy) {
  for (const unsigned threads : {1u, 4u}) {
    std::atomic<uint64_t> running{0};
    try {
      ordered_work pool(threads, 10000, {8, 4}, [&](uint64_t k, unsigned) -> size_t {
        ++running;
        random_pause(k, 200);
        --running;
        return 0;
      });
      pool.start();
      for (uint64_t k = 0; pool.take(k); ++k) {
        if (k == 50) throw std::runtime_error("caller gives up");
        pool.release();
      }
      FAIL() << "the caller's exception was lost";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "caller gives up");
    }
    EXPECT_EQ(running, 0u) << "a job outlived the pool";
  }
}

// Jobs produced as they go: each reads the next item of a shared sequence in
// its turn (a plain counter: the turns must order the reads), and the job
// that finds the sequence ended says where the jobs end.
TEST(OrderedWork, JobsReadASequenceInTurnUntilOneEndsIt) {
  struct seq_case {
    unsigned threads;
    uint64_t items, fail_at;
  };
  for (const seq_case c :
       {seq_case{4, 700, empty_slot}, seq_case{3, 0, empty_slot}, seq_case{6, 500, 123}, seq_case{1, 50, empty_slot}}) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.items << " items");
    uint64_t cursor = 0;  // the sequence's reading position
    std::vector<uint64_t> item(5, empty_slot);
    std::vector<uint64_t> taken;
    uint64_t failed = empty_slot;
    {
      ordered_work pool(c.threads, ordered_work::unknown, {5, 5}, [&](uint64_t k, unsigned) -> size_t {
        uint64_t got = empty_slot;
        if (!pool.in_turn(k, [&] {
              if (cursor == c.fail_at) throw job_failure(k);
              if (cursor == c.items) return pool.end_at(k);
              got = cursor++ * 10;
            }))
          return 0;
        random_pause(k);
        if (got != empty_slot) item[k % item.size()] = got;
        return 0;
      });
      pool.start();
      try {
        for (uint64_t k = 0; pool.take(k); ++k) {
          EXPECT_EQ(item[k % item.size()], k * 10);
          item[k % item.size()] = empty_slot;
          taken.push_back(k);
          pool.release();
        }
      } catch (const job_failure& e) {
        failed = e.job;
      }
    }
    EXPECT_EQ(taken.size(), c.fail_at == empty_slot ? c.items : c.fail_at);
    EXPECT_EQ(failed, c.fail_at);
  }
}

// Posted tasks run on the workers (or on the caller while it waits); their
// done comes back to the caller's thread; a task's failure comes out first, before a failed job not yet taken.
TEST(OrderedWork, PostedTasksReportToTheCallerAndTheirFailureComesFirst) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> ran{0};
  int done = 0;  // only on the caller's thread
  {
    ordered_work pool(3, 100, {4, 4}, [](uint64_t k, unsigned) -> size_t { return k; });
    pool.start();
    for (uint64_t k = 0; pool.take(k); ++k) {
      pool.post([&] { ++ran; },
                [&] {
                  EXPECT_EQ(std::this_thread::get_id(), caller);
                  ++done;
                });
      pool.release();
    }
    pool.settle();
  }
  EXPECT_EQ(ran, 100);
  EXPECT_EQ(done, 100);

  bool task_failure_first = false;
  try {
    ordered_work pool(3, 100, {4, 4}, [](uint64_t k, unsigned) -> size_t {
      if (k == 1) throw job_failure(k);
      return 0;
    });
    pool.start();
    ASSERT_TRUE(pool.take(0));
    pool.post(
        [] {
          random_pause(1, 2000);
          throw std::runtime_error("task");
        },
        [] {});
    pool.release();
    pool.take(1);
  } catch (const std::runtime_error& e) {
    task_failure_first = std::string(e.what()) == "task";
  }
  EXPECT_TRUE(task_failure_first);
}

// Past `near` jobs, a job starts only while the results waiting hold fewer
// than the bytes bound.
TEST(OrderedWork, HeldBytesKeepJobsPastNearWaiting) {
  std::atomic<uint64_t> started{0};
  ordered_work pool(1, 4, {4, 1, 100}, [&](uint64_t, unsigned) -> size_t {
    ++started;
    return 100;
  });
  pool.start();
  ASSERT_TRUE(pool.take(0));
  for (int i = 0; i < 200; ++i) std::this_thread::yield();
  EXPECT_EQ(started, 1u);  // job 0 holds 100 bytes: job 1 waits for its release
  pool.release();
  for (uint64_t k = 1; pool.take(k); ++k) pool.release();
  EXPECT_EQ(started, 4u);
}

// Under a bound that only the next job to be taken may pass, jobs of very
// uneven size (some alone past the bound) all run once and come out in
// order; no other job starts while the finished ones waiting hold the bound's
// bytes.
TEST(OrderedWork, UnevenJobsUnderAByteBoundComeOutInOrder) {
  constexpr size_t bound = 1000, largest = 5000;
  constexpr uint64_t jobs = 400;
  auto size_of = [](uint64_t k) -> size_t { return k % 37 == 5 ? largest : k % 5 == 0 ? 900 : 1 + k % 7; };
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    std::mutex m;
    size_t waiting = 0;  // finished, not yet taken
    uint64_t taken = 0, started_past_bound = 0;
    std::vector<int> runs(jobs, 0);
    ordered_work pool(threads, jobs, {64, 1, bound}, [&](uint64_t k, unsigned) -> size_t {
      {
        std::lock_guard<std::mutex> lock(m);
        // (Two jobs may stand between counting themselves here and the pool.)
        if (k != taken && waiting >= bound + 2 * largest) ++started_past_bound;
        ++runs[k];
      }
      random_pause(k, 40);
      std::lock_guard<std::mutex> lock(m);
      waiting += size_of(k);
      return size_of(k);
    });
    pool.start();
    for (uint64_t k = 0; pool.take(k); ++k) {
      random_pause(k + jobs, 40);  // a slow caller: without the bound, 64 jobs would wait
      std::lock_guard<std::mutex> lock(m);
      waiting -= size_of(k);
      taken = k + 1;
      pool.release();
    }
    EXPECT_EQ(taken, jobs);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), static_cast<std::ptrdiff_t>(jobs));
    EXPECT_EQ(started_past_bound, 0u);
  }
}

}  // namespace
}  // namespace corvex

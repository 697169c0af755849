#pragma once
// Jobs 0, 1, 2, ... run on worker threads, and the caller takes their
// results strictly in job order. What it guarantees:
// - job k starts only once job k - ahead has been released, so the caller
//   keeps the results in a ring of `ahead` slots (job k's in slot k % ahead);
//   of the jobs past the oldest unreleased one, the first `near` start at
//   once and the others only while the finished, unreleased results hold
//   fewer than `bytes` bytes (what each job returns);
// - the caller gets the first failure in job order, as the exception the job
//   threw, once it has taken every job before it; no job after a failed one
//   starts (those under way finish and are dropped); an exception never
//   leaves the thread that ran the job;
// - tasks posted by the caller run before any new job, on a worker or on the
//   calling thread while it waits in take or settle; each one's `done` runs
//   on the calling thread; a failed task's exception comes out of the next
//   take or settle and wins over any job not yet taken;
// - with caller_jobs, take() also runs jobs on the calling thread while it
//   waits, but only when no posted task is outstanding (so that it is never
//   away long from what only it does);
// - destruction stops the work and joins every thread, also while an
//   exception from the caller goes by.
// Threads: one calling thread uses the object; the jobs and the posted tasks
// run on the workers and on that thread; in_turn() and end_at() are called
// from jobs.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace corvex {

class ordered_work {
 public:
  // Runs job k on worker `worker` (0 to threads - 1; `threads` for the
  // calling thread) and returns the bytes its result holds.
  using job_fn = std::function<size_t(uint64_t k, unsigned worker)>;
  static constexpr uint64_t unknown = std::numeric_limits<uint64_t>::max();

  struct bounds {
    size_t ahead;  // jobs started or finished past the last released one (at least 1)
    size_t near;   // of those, the ones that start whatever the bytes held
    size_t bytes = std::numeric_limits<size_t>::max();
  };

  // Jobs 0 to jobs - 1 (unknown: until a job calls end_at) for `threads`
  // workers (at least 1), and with caller_jobs for the calling thread too.
  ordered_work(unsigned threads, uint64_t jobs, bounds b, job_fn job, bool caller_jobs = false);
  ordered_work(const ordered_work&) = delete;
  ordered_work& operator=(const ordered_work&) = delete;
  ~ordered_work();

  // Starts the workers (apart from construction, so that a job may reach
  // the object through whatever owns it). Throws std::system_error when a
  // thread cannot start, after joining those that did.
  void start();

  // Waits for job k, the one after the last taken; true once it has
  // finished, false when there is no job k. Raises its failure, once every
  // posted task has settled (a task's failure comes first).
  bool take(uint64_t k);
  // The oldest taken result is done with: its slot may take a new job.
  void release();

  // Runs task on a worker (or here) before any new job; then done here.
  void post(std::function<void()> task, std::function<void()> done);
  // Waits until every posted task has finished and its done has run.
  void settle();

  // For job k: runs fn once every job before k has run its own, and returns
  // true; false (without running fn) when job k is past the end, after a
  // failure, or the work stops. Every job that calls it must call it first
  // thing, once.
  bool in_turn(uint64_t k, const std::function<void()>& fn);
  // For a job: there are k jobs in all.
  void end_at(uint64_t k);

  // Stops the workers after the job or task each runs, and joins them
  // (destruction does it too).
  void finish();

 private:
  struct slot_t {
    uint64_t job = unknown;
    bool finished = false;
    size_t bytes = 0;
    std::exception_ptr failure;
  };
  struct task_t {
    std::function<void()> run, done;
    std::exception_ptr failure;
  };

  bool can_start() const;
  // Runs one posted task or (jobs true) one job with lock held, as worker w.
  // False when there is nothing to run.
  bool run_one(std::unique_lock<std::mutex>& lock, unsigned w, bool jobs);
  // Runs the done of every finished task; raises a task's failure.
  void complete(std::unique_lock<std::mutex>& lock);
  void worker(unsigned w);
  void stop_and_join();

  const unsigned threads_;
  const bounds bounds_;
  const job_fn job_;
  const bool caller_jobs_;
  std::mutex mutex_;
  std::condition_variable work_;         // for idle workers: a job may start, a task came, stop
  std::condition_variable turn_passed_;  // for jobs waiting in in_turn: a turn passed, a failure, the end, stop
  std::condition_variable caller_;       // for the caller (alone): a job or a task finished, the end is known
  std::vector<slot_t> slots_;
  std::deque<task_t> tasks_;        // posted, not started
  std::deque<task_t> completions_;  // finished, their done not run
  size_t outstanding_ = 0;          // posted tasks whose done has not run
  uint64_t total_;
  uint64_t next_ = 0;      // the next job to start
  uint64_t released_ = 0;  // jobs released
  uint64_t turn_ = 0;      // the job whose in_turn runs next
  uint64_t first_failure_ = unknown;
  size_t held_bytes_ = 0;  // of the finished jobs not yet released
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace corvex

/*
 * Runs numbered jobs on worker threads while a caller takes their results in number order and may
 * post side tasks. Jobs start in order into a ring of slots; take(k) waits for job k, and release
 * gives up the oldest slot, so the caller takes and releases 0, 1, 2 and so on. mutex_ guards the
 * shared state and is let go while a job, a task or a callback runs. A task runs on whichever
 * thread picks it up, but its done callback runs inside take or settle.
 */
#include "ordered_work.hpp"

#include <algorithm>
#include <utility>

namespace corvex {

// ahead is raised to at least 1, because job numbers are taken modulo the number of slots.
ordered_work::ordered_work(unsigned threads, uint64_t jobs, bounds b, job_fn job, bool caller_jobs)
    : threads_(threads),
      bounds_{std::max<size_t>(b.ahead, 1), std::min(b.near, std::max<size_t>(b.ahead, 1)), b.bytes},
      job_(std::move(job)),
      caller_jobs_(caller_jobs),
      slots_(bounds_.ahead),
      total_(jobs) {}

void ordered_work::start() {
  try {
    workers_.reserve(threads_);
    for (unsigned w = 0; w < threads_; ++w) workers_.emplace_back([this, w] { worker(w); });
  } catch (...) {
    stop_and_join();
    throw;
  }
}

ordered_work::~ordered_work() { stop_and_join(); }

void ordered_work::finish() { stop_and_join(); }

void ordered_work::stop_and_join() {
  {
    // Set under the lock, so that a worker between testing stop_ and waiting cannot miss the
    // wake-up. Running work is finished before the join, but tasks still queued are not started.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  turn_passed_.notify_all();
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
}

// With released_ 10, near 2 and ahead 8, jobs 10 and 11 may start whatever the bytes held, 12 to
// 17 only while held_bytes_ is under the bound, and 18 must wait for a release.
bool ordered_work::can_start() const {
  if (stop_ || next_ >= total_ || next_ > first_failure_ || next_ >= released_ + bounds_.ahead) return false;
  return next_ < released_ + bounds_.near || held_bytes_ < bounds_.bytes;
}

// Enters and returns with the lock held but frees it for the work itself, so callers must test
// their conditions again afterwards.
bool ordered_work::run_one(std::unique_lock<std::mutex>& lock, unsigned w, bool jobs) {
  if (!tasks_.empty()) {
    task_t t = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      t.run();
    } catch (...) {
      t.failure = std::current_exception();
    }
    lock.lock();
    completions_.push_back(std::move(t));
    caller_.notify_one();
    return true;
  }
  if (!jobs || !can_start()) return false;
  const uint64_t k = next_++;
  // The reference stays good while unlocked: can_start lets no later job into this slot before job
  // k is released.
  slot_t& s = slots_[k % slots_.size()];
  s = slot_t{k, false, 0, nullptr};
  lock.unlock();
  size_t bytes = 0;
  std::exception_ptr failure;
  try {
    bytes = job_(k, w);
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  s.finished = true;
  if (failure) {
    s.failure = failure;
    first_failure_ = std::min(first_failure_, k);
    turn_passed_.notify_all();  // jobs waiting for their turn behind it give up
  } else {
    s.bytes = bytes;
    held_bytes_ += bytes;
  }
  caller_.notify_one();
  return true;
}

void ordered_work::worker(unsigned w) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_)
    if (!run_one(lock, w, true)) work_.wait(lock);
}

void ordered_work::complete(std::unique_lock<std::mutex>& lock) {
  while (!completions_.empty()) {
    task_t t = std::move(completions_.front());
    completions_.pop_front();
    // Counted off before a failure is raised, so a later settle does not wait for this task.
    --outstanding_;
    if (t.failure) std::rethrow_exception(t.failure);
    // done runs unlocked and may therefore call post.
    lock.unlock();
    t.done();
    lock.lock();
  }
}

bool ordered_work::take(uint64_t k) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    complete(lock);
    if (k >= total_) return false;
    const slot_t& s = slots_[k % slots_.size()];
    // The slot may still hold an earlier job: with 4 slots, job 6 shares one with job 2.
    if (s.job == k && s.finished) {
      if (s.failure) {
        const std::exception_ptr failure = s.failure;
        lock.unlock();
        // Outstanding tasks end before the failure is raised; if one of them failed, settle raises
        // that failure instead.
        settle();
        std::rethrow_exception(failure);
      }
      return true;
    }
    // The caller works as number threads_, one past the workers' own numbers, and takes a job only
    // when no task is outstanding.
    if (run_one(lock, threads_, caller_jobs_ && outstanding_ == 0)) continue;
    caller_.wait(lock);
  }
}

void ordered_work::release() {
  bool more = false;  // past the bytes bound before: more than one job may start now
  {
    std::lock_guard<std::mutex> lock(mutex_);
    more = held_bytes_ >= bounds_.bytes;
    held_bytes_ -= slots_[released_ % slots_.size()].bytes;
    ++released_;
  }
  if (more) {
    work_.notify_all();
  } else {
    work_.notify_one();
  }
}

void ordered_work::post(std::function<void()> task, std::function<void()> done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(task_t{std::move(task), std::move(done), nullptr});
    ++outstanding_;
  }
  work_.notify_one();
}

void ordered_work::settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    complete(lock);
    if (outstanding_ == 0) return;
    // Number 0 is never used here, since only jobs receive it and they are ruled out.
    if (run_one(lock, 0, false)) continue;
    caller_.wait(lock);
  }
}

// Runs fn for jobs strictly in number order. False means fn was not run, because of a stop, the
// end of the jobs or an earlier failure.
bool ordered_work::in_turn(uint64_t k, const std::function<void()>& fn) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    turn_passed_.wait(lock, [&] { return stop_ || turn_ == k || k >= total_ || k > first_failure_; });
    if (stop_ || turn_ != k || k >= total_ || k > first_failure_) return false;
  }
  fn();  // a failure keeps the turn: the jobs after this one give up once it is recorded
  {
    std::lock_guard<std::mutex> lock(mutex_);
    turn_ = k + 1;
  }
  turn_passed_.notify_all();
  return true;
}

// The end can only move down. Jobs from k on that are already running are not interrupted, but
// in_turn and take return false for them.
void ordered_work::end_at(uint64_t k) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    total_ = std::min(total_, k);
  }
  turn_passed_.notify_all();
  caller_.notify_one();
}

}  // namespace corvex

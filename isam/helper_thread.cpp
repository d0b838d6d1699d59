/*
 * Hands one job at a time to a lasting thread; mutex_ guards job_, busy_ and stop_, and changed_
 * signals both a new job and its completion.
 */
#include "isam/helper_thread.h"

#include <utility>

namespace tvn {
namespace isam {

HelperThread::HelperThread() {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (...) {
    // No thread: start() runs each job itself.
  }
}

HelperThread::~HelperThread() {
  if (!thread_.joinable()) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void HelperThread::start(std::function<void()> job) {
  if (!thread_.joinable()) {
    job();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces a job not yet taken, so wait() must come between two starts.
    job_ = std::move(job);
    busy_ = true;
  }
  changed_.notify_all();
}

void HelperThread::wait() {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
}

void HelperThread::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || stop_; });
    if (stop_ && !busy_) return;
    std::function<void()> job = std::move(job_);
    // Unlocked while the job runs, so that wait() sleeps on changed_; busy_ stays true until the
    // job returns.
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace isam
}  // namespace tvn

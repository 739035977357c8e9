/*
 * Runs callers' jobs on a fixed set of threads. begin queues a job only if a thread is free for it
 * and otherwise returns false at once; end blocks until that job has run. One mutex guards the
 * queue, the idle count and each job's done flag.
 */
#include "vazed/side_work.h"

namespace vazed {

side_work_c::side_work_c(size_t threads) : _idle(threads) {
  for (size_t i = 0; i < threads; ++i) _threads.emplace_back([this] { serve(); });
}

side_work_c::~side_work_c() {
  {
    std::lock_guard<std::mutex> g(_mu);
    _stopping = true;
  }
  _work.notify_all();
  for (std::thread& t : _threads) t.join();
}

bool side_work_c::begin(job_s* j) {
  {
    std::lock_guard<std::mutex> g(_mu);
    if (_stopping || _idle == 0) return false;
    --_idle;
    j->done = false;
    _queue.push_back(j);
  }
  _work.notify_one();
  return true;
}

void side_work_c::end(job_s* j) {
  std::unique_lock<std::mutex> lock(_mu);
  _done.wait(lock, [&] { return j->done; });
}

void side_work_c::serve() {
  std::unique_lock<std::mutex> lock(_mu);
  for (;;) {
    // Jobs begun before the stop still run: their callers wait for them.
    _work.wait(lock, [&] { return _stopping || !_queue.empty(); });
    if (_queue.empty()) return;
    job_s* j = _queue.front();
    _queue.pop_front();
    lock.unlock();
    // Runs unlocked, so other jobs can begin and end meanwhile.
    j->run();
    lock.lock();
    j->done = true;
    ++_idle;
    // All waiters share _done, so each must wake to check its own job.
    _done.notify_all();
  }
}

}  // namespace vazed

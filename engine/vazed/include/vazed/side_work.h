// A few threads that run a job beside its caller, for work that overlaps the
// caller's own (a large write's record while the write is made). Never queues:
// with every thread busy, begin declines and the caller does the job itself,
// so a job never waits behind another one.
//
// Locks: _mu guards the queue and the idle count only; no job runs under it.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vazed {

class side_work_c {
 public:
  struct job_s {
    std::function<void()> run;
    bool done = false;  // under _mu
  };

  explicit side_work_c(size_t threads);
  ~side_work_c();
  side_work_c(const side_work_c&) = delete;
  side_work_c& operator=(const side_work_c&) = delete;

  // Hands j to an idle thread: true, and end(j) must follow; false when none
  // is idle (j is not run).
  bool begin(job_s* j);
  // Returns once the job begun is done.
  void end(job_s* j);

 private:
  void serve();
  std::mutex _mu;
  std::condition_variable _work;
  std::condition_variable _done;
  std::deque<job_s*> _queue;
  size_t _idle = 0;
  bool _stopping = false;
  std::vector<std::thread> _threads;
};

}  // namespace vazed

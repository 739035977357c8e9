// Reader-writer lock (readers take precedence, the writer is re-entrant), a
// re-entrant mutex with a scoped lock, and a condition bound to such a mutex.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "mtk/sync.h"

class CAPABILITY("mutex") single_writer_multi_reader_c {
 public:
  single_writer_multi_reader_c() = default;
  virtual ~single_writer_multi_reader_c() = default;
  single_writer_multi_reader_c(const single_writer_multi_reader_c&) = delete;
  single_writer_multi_reader_c& operator=(const single_writer_multi_reader_c&) = delete;

  int reader_count();
  // Threads blocked taking the lock.
  int waiting_count();

 protected:
  friend class single_writer_lock_c;
  friend class multi_reader_lock_c;
  void _set_read_lock() ACQUIRE_SHARED();
  void _read_unlock() RELEASE_SHARED();
  void _set_write_lock() ACQUIRE();
  void _write_unlock() RELEASE();

 private:
  std::mutex _m;
  std::condition_variable _cv;
  uint32_t _owner = 0;  // thread holding the mutex (the writer, or a reader while it counts)
  int _depth = 0;
  int _readers = 0;
  int _waiting = 0;  // threads blocked in a take
};

class SCOPED_CAPABILITY single_writer_lock_c {
 public:
  explicit single_writer_lock_c(single_writer_multi_reader_c& l) ACQUIRE(l) : _l(&l) { _l->_set_write_lock(); }
  virtual ~single_writer_lock_c() RELEASE() { _l->_write_unlock(); }
  single_writer_lock_c(const single_writer_lock_c&) = delete;
  single_writer_lock_c& operator=(const single_writer_lock_c&) = delete;

 private:
  single_writer_multi_reader_c* _l;
};

class SCOPED_CAPABILITY multi_reader_lock_c {
 public:
  explicit multi_reader_lock_c(single_writer_multi_reader_c& l) ACQUIRE_SHARED(l) : _l(&l) { _l->_set_read_lock(); }
  virtual ~multi_reader_lock_c() RELEASE() { _l->_read_unlock(); }
  multi_reader_lock_c(const multi_reader_lock_c&) = delete;
  multi_reader_lock_c& operator=(const multi_reader_lock_c&) = delete;

 private:
  single_writer_multi_reader_c* _l;
};

class mtk_condition_c;

// A re-entrant mutex owned by the thread that locks it.
class CAPABILITY("mutex") mtk_mutex_c {
 public:
  mtk_mutex_c() = default;
  virtual ~mtk_mutex_c() = default;
  mtk_mutex_c(const mtk_mutex_c&) = delete;
  mtk_mutex_c& operator=(const mtk_mutex_c&) = delete;

  virtual void lock() ACQUIRE();
  virtual void unlock() RELEASE();

 private:
  friend class mtk_condition_c;
  std::mutex _m;
  std::condition_variable _cv;
  uint32_t _owner = 0;
  int _depth = 0;
};

class SCOPED_CAPABILITY mtk_mutex_lock_c {
 public:
  explicit mtk_mutex_lock_c(mtk_mutex_c& m) ACQUIRE(m) : _m(&m) { _m->lock(); }
  ~mtk_mutex_lock_c() RELEASE() { _m->unlock(); }
  mtk_mutex_lock_c(const mtk_mutex_lock_c&) = delete;
  mtk_mutex_lock_c& operator=(const mtk_mutex_lock_c&) = delete;

 private:
  mtk_mutex_c* _m;
};

// A condition on a mutex: the waiter releases the mutex, then waits for the
// mutex and the signal together. A signal given while nobody waits stays
// pending until the next wait consumes it.
class mtk_condition_c {
 public:
  explicit mtk_condition_c(mtk_mutex_c& m) : _m(&m) {}
  virtual ~mtk_condition_c() = default;
  mtk_condition_c(const mtk_condition_c&) = delete;
  mtk_condition_c& operator=(const mtk_condition_c&) = delete;

  void signal();
  // Called with the mutex held. Signalled: the mutex is held again; time-out
  // or failure: it is not (which the analysis cannot express).
  mtk_event_err_t wait(int64_t timeout_ms) NO_THREAD_SAFETY_ANALYSIS;

 private:
  mtk_mutex_c* _m;
  bool _signaled = false;  // guarded by _m->_m
};

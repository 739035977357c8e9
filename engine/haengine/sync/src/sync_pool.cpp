/*
 * Keeps one thread pool for the whole process, built and started at the first request and given up
 * only when it has no executors left; one mutex guards the slot.
 */
#include "sync/sync_pool.h"

#include <mutex>

#include "utl/config.h"
#include "utl/thread_pool.h"

namespace {

std::mutex& pool_lock() {
  static std::mutex m;
  return m;
}
thread_pool_c*& pool_slot() {
  static thread_pool_c* pool = nullptr;
  return pool;
}

}  // namespace

thread_pool_c* get_sync_thread_pool() {
  std::lock_guard<std::mutex> hold(pool_lock());
  thread_pool_c*& pool = pool_slot();
  if (!pool) {
    cfg_value_c* v = cfg_find_value("TotalNumberSyncThreads", nullptr);
    uint64_t threads = v ? v->as_uint() : 30;
    if (threads == 0) threads = 30;
    pool = new thread_pool_c("Sync", threads);
    pool->run();
  }
  return pool;
}

thread_pool_c* sync_thread_pool_if_any() {
  std::lock_guard<std::mutex> hold(pool_lock());
  return pool_slot();
}

bool release_sync_thread_pool() {
  thread_pool_c* pool = nullptr;
  {
    std::lock_guard<std::mutex> hold(pool_lock());
    pool = pool_slot();
    if (!pool) return true;
    if (pool->curr_num_executors() != 0) return false;
    // Emptied under the lock but deleted outside it, so the teardown blocks no other caller and a
    // later request builds a new pool.
    pool_slot() = nullptr;
  }
  delete pool;
  return true;
}

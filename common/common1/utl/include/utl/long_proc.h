// The context handed to a routine that may run for minutes over large files
// (compression, decompression, directory snapshots, block synchronisation):
// the routine asks it between blocks whether to stop and reports its progress.
//
//   mtk_event_c stop;
//   stoppable_long_proc_c ctx(&stop);
//   zk.compress(path, &out);  // a zlib_zk_c made with &ctx
//   // another thread: stop.set();
//
// The context belongs to the thread that runs the operation; the stop event is
// set by another one. A null context means: never stop, report nothing.
#pragma once
#include <atomic>
#include <cstdint>

class mtk_event_c;

class long_proc_c {
 public:
  long_proc_c() = default;
  virtual ~long_proc_c() = default;
  long_proc_c(const long_proc_c&) = delete;
  long_proc_c& operator=(const long_proc_c&) = delete;

  // The item (file or volume path) the driver starts on; nothing here.
  virtual void start_item(const char* name) {}
  virtual const char* get_name() const { return ""; }
  virtual void set_user_data(void* data) { _user_data = data; }
  virtual void* get_user_data() const { return _user_data; }
  // add: progress += value; otherwise progress = value.
  virtual void set_progress(uint64_t value, bool add) {
    if (add)
      _progress.fetch_add(value, std::memory_order_relaxed);
    else
      _progress.store(value, std::memory_order_relaxed);
  }
  // Read for display only: may be one block behind the worker.
  virtual uint64_t get_progress() const { return _progress.load(std::memory_order_relaxed); }
  // True when the work must be abandoned; never blocks.
  virtual bool is_stopped() = 0;

 private:
  void* _user_data = nullptr;
  std::atomic<uint64_t> _progress{0};
};

// Stops when its event is set. The event is not owned and never touched by
// the destructor: it belongs to whoever signals the stop.
class stoppable_long_proc_c : public long_proc_c {
 public:
  explicit stoppable_long_proc_c(mtk_event_c* stop) : _stop(stop) {}
  bool is_stopped() override;

 private:
  mtk_event_c* _stop;
};

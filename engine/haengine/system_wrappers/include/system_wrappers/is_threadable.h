// The base of the wrapper library's own threads: one mtk thread made by
// start (nothing runs before, registered as every engine thread is) and a
// manual-reset stop event.
//
//   class scanner_c : public win32::thread::is_threadable {
//     uint32_t run() override { while (!stop_requested()) step(); return 0; }
//     is_threadable* runnable() override { return this; }
//    public:
//     ~scanner_c() override { stop_and_wait(); }   // before the members go
//   };
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "mtk/mutex.h"
#include "mtk/thread.h"
#include "system_wrappers/notifer.h"

namespace win32::thread {

class is_threadable {
 public:
  static constexpr uint32_t failed_exit_code = 0xFFFFFFFF;
  // What the destructor waits before it traces that the thread does not end.
  static constexpr uint32_t destroy_wait_ms = 10000;

  is_threadable() = default;
  // Asks for the stop and waits for the thread: 10 s, then an error trace,
  // then on until it ends (the thread must not outlive the object). A
  // subclass calls stop_and_wait in its own destructor, as its members are
  // gone by the time this runs.
  virtual ~is_threadable();
  is_threadable(const is_threadable&) = delete;
  is_threadable& operator=(const is_threadable&) = delete;

  // Starts the thread once; false (traced) when it was started before or
  // cannot be made.
  bool start();
  void request_stop() { _stop.set(); }
  bool stop_requested() const { return _stop.is_set(); }
  // True when the thread ended within timeout_ms; false for one never started.
  bool wait(uint32_t timeout_ms);
  bool finished() { return wait(0); }
  // run's result, failed_exit_code when it threw; 0 before the end.
  uint32_t exit_code();
  void stop_and_wait();
  std::string error_text();
  void set_error_text(const std::string& text);
  notifer stop_event() const { return _stop; }

 protected:
  virtual uint32_t run() = 0;
  // The object whose run the thread calls; every subclass answers itself.
  virtual is_threadable* runnable() = 0;

 private:
  static void _entry(void* self);
  void _body();
  mtk_thread_c* _started_thread();

  mtk_plain_mutex_c _m;
  bool _ended GUARDED_BY(_m) = false;
  uint32_t _exit_code GUARDED_BY(_m) = 0;
  std::string _error GUARDED_BY(_m);
  is_threadable* _target = nullptr;  // set before the thread starts
  notifer _stop;
  std::unique_ptr<mtk_thread_c> _thread GUARDED_BY(_m);
};

}  // namespace win32::thread

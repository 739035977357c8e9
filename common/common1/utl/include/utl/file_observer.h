// Watches the engine's folder and tells registered observers when the trace
// configuration file (the program's name with the suffix "tlog") changes; the
// trace observer then has the trace library re-read it.
//
//   windows_file_observer_subject_c subject;
//   tlog_file_observer_c tlog;
//   subject.add_observer(&tlog);
//   ...
//   subject.remove_observer(&tlog);
//
// Observers are called on the subject's "Trace monitor thread" under the
// observer list's lock; they must not add or remove observers from update().
#pragma once
#include <atomic>
#include <string>

#include "mtk/ptr_list.h"
#include "mtk/sync.h"

class mtk_thread_c;

class file_observer_c {
 public:
  virtual ~file_observer_c() = default;
  // The watched file changed.
  virtual void update() = 0;
};

class tlog_file_observer_c : public file_observer_c {
 public:
  void update() override;
};

class file_observer_subject_c {
 public:
  file_observer_subject_c() = default;
  // Forgets the observers without deleting them.
  virtual ~file_observer_subject_c();
  file_observer_subject_c(const file_observer_subject_c&) = delete;
  file_observer_subject_c& operator=(const file_observer_subject_c&) = delete;

  // Calls every observer's update().
  virtual void update_observers();
  void add_observer(file_observer_c* observer);
  void remove_observer(file_observer_c* observer);
  // The watching thread reads it while another switches it.
  void enable_notifications(bool on) { _enabled.store(on, std::memory_order_relaxed); }

 private:
  std::atomic<bool> _enabled{true};
  ptr_list_c _observers;
  mtk_crit_section_c _cs;
};

class windows_file_observer_subject_c : public file_observer_subject_c {
 public:
  // Watches the trace configuration file where the trace library reads it.
  windows_file_observer_subject_c();
  // Watches the file name in the folder.
  windows_file_observer_subject_c(const char* folder, const char* file_name);
  ~windows_file_observer_subject_c() override;

  // Whether the monitor thread runs.
  bool is_watching() const { return _thread != nullptr; }
  // The program's name with the text after its last '.' replaced by "tlog"
  // (".tlog" appended when it has no '.').
  static std::string watched_name(const std::string& program_name);

 private:
  void _start(const std::string& folder);
  static void _monitor(void* self);

  std::string _name;
  int _inotify = -1;  // the folder's change notification
  int _wake = -1;     // an eventfd that ends the wait on stop
  std::atomic<bool> _stop{false};
  mtk_thread_c* _thread = nullptr;
};

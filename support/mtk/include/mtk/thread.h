// Named threads with an application id, and the process-wide registry of the
// threads they start.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "mtk/sync.h"

// One registered thread.
struct thread_reg_entry_s {
  // "<name>; <appl id>", or the bare name when the application id is 0; the
  // block has room for the name plus 20 bytes.
  char* text;
  uint32_t thread_id;
  uint32_t appl_id;
  // Length of the name at the head of text; the id part is rewritten after it.
  size_t name_len;
};

class mtk_thread_c;

// The registry of the threads started through mtk_thread_c, plus the thread
// that loaded the library ("MAIN; 1").
class mtk_manager_c {
 public:
  mtk_manager_c();
  virtual ~mtk_manager_c();
  mtk_manager_c(const mtk_manager_c&) = delete;
  mtk_manager_c& operator=(const mtk_manager_c&) = delete;

 private:
  friend class mtk_thread_c;
  friend struct mtk_library_s;
  struct list_s;

  void _register(uint32_t thread_id, uint32_t appl_id, const char* name);
  void _unregister(uint32_t thread_id);
  bool _find(uint32_t thread_id, uint32_t* out_id, const char** out_text, uint32_t* out_appl);
  uint64_t _count(uint32_t appl_id);
  void _set_appl_id(uint32_t thread_id, uint32_t appl_id);

  list_s* _list;
};

// The one registry of the process: created when the library is loaded.
extern mtk_manager_c* mtk_man;

typedef void (*mtk_thread_func_t)(void*);

class mtk_thread_c {
 public:
  // Starts fn(arg) on a new thread named name (null: "Unknown"); appl_id 0
  // takes the caller's application id. Returns once the thread has
  // registered, or at once when it could not be started.
  mtk_thread_c(mtk_thread_func_t fn, void* arg, const char* name, uint32_t appl_id);
  // Neither stops nor waits for the thread.
  virtual ~mtk_thread_c();
  mtk_thread_c(const mtk_thread_c&) = delete;
  mtk_thread_c& operator=(const mtk_thread_c&) = delete;

  // True at once on the thread itself; otherwise whether the thread ends
  // within timeout_ms (4294967295: without limit).
  bool wait(uint32_t timeout_ms);
  bool alive();
  uint32_t thread_id() const { return _thread_id; }

  static uint32_t curr_thread_id();
  static bool is_same_thread(uint32_t thread_id);
  static bool are_same_threads(uint32_t a, uint32_t b);
  // For a registered caller: its id, registry text (owned by the registry,
  // valid while the caller is registered) and application id; any pointer may
  // be null. False, storing nothing, for an unregistered caller.
  static bool get_current_thread(uint32_t* thread_id, const char** text, uint32_t* appl_id);
  // Registered threads (0), or those registered under appl_id.
  static uint64_t num_threads(uint32_t appl_id);
  // All threads of the process, registered or not; recounted at most every 10 s.
  static uint64_t total_num_threads();
  // Moves the calling thread's registration to appl_id.
  static void set_appl_id(uint32_t appl_id);

  // Body of every started thread; the exit code is 0.
  static unsigned __thread_entry__(void* obj);

 protected:
  explicit mtk_thread_c(const char* name = "Unknown", uint32_t appl_id = 0);
  void _init(const char* name, uint32_t appl_id);
  void _run_thread(mtk_thread_func_t fn, void* arg);
  // Creates the system thread; leaves _has_handle false when that fails.
  virtual void _get_handle();

  mtk_event_c _started;
  thread_sync_event_c* _finished;  // shared with the running thread
  uint32_t _appl_id;
  pthread_t _handle{};
  bool _has_handle = false;
  uint32_t _thread_id;
  char* _name;
  mtk_thread_func_t _fn;
  void* _arg;
};

// A registered thread its owner joins: join(), or the destructor, returns
// once the system thread has ended, so that nothing of it outlives its owner
// (or main). From the thread itself join() only detaches it (an owner deleted
// on its own thread).
class mtk_joined_thread_c : public mtk_thread_c {
 public:
  mtk_joined_thread_c(mtk_thread_func_t fn, void* arg, const char* name, uint32_t appl_id);
  ~mtk_joined_thread_c() override;
  void join();

 protected:
  void _get_handle() override;
};

/*
 * Keeps a registry of running threads and starts threads that enter themselves in it. _run_thread
 * stores the function, makes the thread through _get_handle and blocks until the new thread has
 * copied what it needs from the object, which may be destroyed from then on. The end is announced
 * through a finished event that the object and the thread each hold on to separately. A global
 * object creates the registry at load and frees it at unload, and callers test mtk_man for null
 * around that time.
 */
#include "mtk/thread.h"
#include "mtk/mix.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/signal_stack.h"
#include "platform/thread_id.h"
#include "thread_gate.h"

// ---- event hand-over gate ----

namespace {
std::mutex g_event_gate;  // constant-initialised: usable during static initialisation
}  // namespace

namespace mtk_detail {

// The gate is held across set(), so a waiter that wakes while set() is still at work is stopped in
// pass_gate until it has returned. One gate serves all events.
void set_gated(mtk_event_c& e) {
  std::lock_guard<std::mutex> g(g_event_gate);
  e.set();
}

void pass_gate() { std::lock_guard<std::mutex> g(g_event_gate); }

}  // namespace mtk_detail

// ---- mtk_manager_c ----

mtk_manager_c* mtk_man = nullptr;

struct mtk_manager_c::list_s {
  mtk_crit_section_c cs;
  std::vector<thread_reg_entry_s*> entries;
};

namespace {

// The 20 spare characters hold the separator, up to 10 digits and the terminator, so _set_appl_id
// can later rewrite the number in place. The name Worker with 7 gives "Worker; 7" and a name_len
// of 6.
thread_reg_entry_s* make_entry(uint32_t thread_id, uint32_t appl_id, const char* name) {
  size_t len = std::strlen(name);
  auto* e = new thread_reg_entry_s;
  e->text = new char[len + 20];
  if (appl_id != 0)
    std::snprintf(e->text, len + 20, "%s; %u", name, appl_id);
  else
    std::snprintf(e->text, len + 20, "%s", name);
  e->thread_id = thread_id;
  e->appl_id = appl_id;
  e->name_len = len;
  return e;
}

void free_entry(thread_reg_entry_s* e) {
  delete[] e->text;
  delete e;
}

}  // namespace

mtk_manager_c::mtk_manager_c() : _list(new list_s) {
  uint32_t me = plat::current_thread_id();
  // The entry of the thread that loads the library. Its 1 is passed on to threads it creates with
  // an appl_id of 0.
  if (me != 0) _list->entries.push_back(make_entry(me, 1, "MAIN"));
}

mtk_manager_c::~mtk_manager_c() {
  {
    mtk_lock_c l(&_list->cs);
    for (thread_reg_entry_s* e : _list->entries) free_entry(e);
    _list->entries.clear();
  }
  delete _list;
}

void mtk_manager_c::_register(uint32_t thread_id, uint32_t appl_id, const char* name) {
  thread_reg_entry_s* e = make_entry(thread_id, appl_id, name ? name : "Unknown");
  mtk_lock_c l(&_list->cs);
  _list->entries.push_back(e);
}

void mtk_manager_c::_unregister(uint32_t thread_id) {
  thread_reg_entry_s* gone = nullptr;
  {
    mtk_lock_c l(&_list->cs);
    auto& v = _list->entries;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if ((*it)->thread_id == thread_id) {
        gone = *it;
        v.erase(it);
        break;
      }
    }
  }
  // Freed after the lock is given up; the entry has left the list, so no lookup can find it any
  // more.
  if (gone) free_entry(gone);
}

// Each output may be null, and none is written when the thread is not found. out_text points into
// the entry itself, so it is valid only until that thread is unregistered.
bool mtk_manager_c::_find(uint32_t thread_id, uint32_t* out_id, const char** out_text,
                          uint32_t* out_appl) {
  mtk_lock_c l(&_list->cs);
  for (thread_reg_entry_s* e : _list->entries) {
    if (e->thread_id != thread_id) continue;
    if (out_id) *out_id = e->thread_id;
    if (out_text) *out_text = e->text;
    if (out_appl) *out_appl = e->appl_id;
    return true;
  }
  return false;
}

// 0 counts all entries, the main thread's included.
uint64_t mtk_manager_c::_count(uint32_t appl_id) {
  mtk_lock_c l(&_list->cs);
  if (appl_id == 0) return _list->entries.size();
  uint64_t n = 0;
  for (thread_reg_entry_s* e : _list->entries)
    if (e->appl_id == appl_id) ++n;
  return n;
}

void mtk_manager_c::_set_appl_id(uint32_t thread_id, uint32_t appl_id) {
  mtk_lock_c l(&_list->cs);
  for (thread_reg_entry_s* e : _list->entries) {
    if (e->thread_id != thread_id) continue;
    if (e->appl_id != appl_id) {
      // With a name_len of 4, "Pump; 3" changed to 12 becomes "Pump; 12".
      e->appl_id = appl_id;
      // The id goes right after the name, so a ';' inside the name is kept.
      std::snprintf(e->text + e->name_len, 20, "; %u", appl_id);
    }
    return;
  }
}

// ---- library load and unload ----

// Loading the library registers the loading thread as the main thread and
// creates the time lock; unloading frees both only when no started thread is
// left in the registry, since such a thread may still use them.
struct mtk_library_s {
  mtk_library_s() {
    mix_n::_tm_cs = new mtk_crit_section_c(false);
    mtk_man = new mtk_manager_c();
  }
  ~mtk_library_s() {
    uint64_t n = mtk_man ? mtk_man->_count(0) : 0;
    // A detached thread that has handed back its work (a connection's
    // receiver) may still be on its way out: a moment for it to leave.
    for (int i = 0; n > 1 && i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      n = mtk_man->_count(0);
    }
    if (n <= 1) {
      delete mtk_man;
      mtk_man = nullptr;
      mtk_crit_section_c* cs = mix_n::_tm_cs;
      mix_n::_tm_cs = nullptr;
      delete cs;
      return;
    }
    // The main thread is not counted: 3 entries are reported as 2 threads. The registry and the
    // time lock stay allocated for them.
    int others = static_cast<int>(n - 1);
    std::fprintf(stderr, "Unable to delete MtkMan, %d thread%s active", others,
                 others == 1 ? " is" : "s are");
  }
};

namespace {
mtk_library_s g_mtk_library;
}  // namespace

// ---- mtk_thread_c ----

mtk_thread_c::mtk_thread_c(mtk_thread_func_t fn, void* arg, const char* name, uint32_t appl_id) {
  _init(name, appl_id);
  _run_thread(fn, arg);
}

mtk_thread_c::mtk_thread_c(const char* name, uint32_t appl_id) { _init(name, appl_id); }

mtk_thread_c::~mtk_thread_c() {
  // The running thread keeps its own use of the finished event.
  _finished->unuse();
  delete[] _name;
}

void mtk_thread_c::_init(const char* name, uint32_t appl_id) {
  _has_handle = false;
  _thread_id = 0;
  if (!name) name = "Unknown";
  size_t len = std::strlen(name);
  _name = new char[len + 1];
  std::memcpy(_name, name, len + 1);
  _finished = new thread_sync_event_c();
  _appl_id = appl_id;
  _fn = nullptr;
  _arg = nullptr;
  // 0 takes over the id of the creating thread, and stays 0 if that thread is not registered.
  if (_appl_id == 0) get_current_thread(nullptr, nullptr, &_appl_id);
}

// What the new thread reads must be stored before _get_handle, since the thread may run at once.
void mtk_thread_c::_run_thread(mtk_thread_func_t fn, void* arg) {
  _fn = fn;
  _arg = arg;
  _started.reset();
  _finished->reset();
  _get_handle();
  if (!_has_handle) {
    // No thread will come to set it, so it is set here: wait() then returns at once and alive() is
    // false.
    _finished->set();
    return;
  }
  _started.wait(mtk_event_c::Infinite);
  // The creator may destroy this object, and _started with it, right after returning, so the new
  // thread's set() must be over first.
  mtk_detail::pass_gate();
  _started.reset();
}

namespace {

void* thread_trampoline(void* obj) {
  mtk_thread_c::__thread_entry__(obj);
  return nullptr;
}
}  // namespace

void mtk_thread_c::_get_handle() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins: the end is announced through the finished event.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&_handle, &attr, thread_trampoline, this);
  pthread_attr_destroy(&attr);
  _has_handle = rc == 0;
  // pthread_create reports its error as the result and not in errno, so the result is what gets
  // translated.
  if (rc != 0) plat::set_last_error(plat::win_error_from_errno(rc));
}

unsigned mtk_thread_c::__thread_entry__(void* obj) {
  auto* self = static_cast<mtk_thread_c*>(obj);
  uint32_t me = plat::current_thread_id();
  self->_thread_id = me;
  // mtk_man is null before the library object is built and after it has freed the registry; the
  // thread then runs unregistered.
  if (mtk_man) mtk_man->_register(me, self->_appl_id, self->_name);

  // Copied out because self may be gone once _started is set.
  mtk_thread_func_t fn = self->_fn;
  void* arg = self->_arg;
  thread_sync_event_c* finished = self->_finished;
  // Must come before _started is set: the object's destructor gives up its own use, while the
  // thread still needs the event at its end.
  finished->use();
  // From here on the creator continues and may destroy the object.
  mtk_detail::set_gated(self->_started);

  // A fatal signal on a thread whose stack has run out still gets a stack of
  // its own to leave its crash record on.
  plat::signal_stack_c alt_stack;
  fn(arg);
  alt_stack.release();

  // Done before finished is set, so whoever waited for the end no longer finds this thread in the
  // registry.
  if (mtk_man) mtk_man->_unregister(me);
  finished->set();
  finished->unuse();
  return 0;
}

// ---- mtk_joined_thread_c ----

// The base's constructor would make the thread with its own (detached) handle.
mtk_joined_thread_c::mtk_joined_thread_c(mtk_thread_func_t fn, void* arg, const char* name, uint32_t appl_id)
    : mtk_thread_c(name, appl_id) {
  _run_thread(fn, arg);
}

// Joining waits until the thread has left completely, not just until the finished event is set.
mtk_joined_thread_c::~mtk_joined_thread_c() { join(); }

void mtk_joined_thread_c::_get_handle() {
  int rc = pthread_create(&_handle, nullptr, thread_trampoline, this);
  _has_handle = rc == 0;
  if (rc != 0) plat::set_last_error(plat::win_error_from_errno(rc));
}

void mtk_joined_thread_c::join() {
  if (!_has_handle) return;
  // Cleared first, so a second join, such as the destructor's after an explicit one, does nothing.
  _has_handle = false;
  // A thread cannot join itself; detached, it gives back its resources when it ends.
  if (pthread_equal(_handle, pthread_self()))
    pthread_detach(_handle);
  else
    pthread_join(_handle, nullptr);
}

// On the thread itself true comes at once, as the event is set only after its function has
// returned. A timeout gives false.
bool mtk_thread_c::wait(uint32_t timeout_ms) {
  if (_thread_id != 0 && is_same_thread(_thread_id)) return true;
  return _finished->wait(static_cast<int64_t>(timeout_ms)) == mtk_event_signaled;
}

bool mtk_thread_c::alive() { return !_finished->signaled(); }

uint32_t mtk_thread_c::curr_thread_id() { return plat::current_thread_id(); }

bool mtk_thread_c::is_same_thread(uint32_t thread_id) {
  return thread_id == plat::current_thread_id();
}

bool mtk_thread_c::are_same_threads(uint32_t a, uint32_t b) { return a == b; }

bool mtk_thread_c::get_current_thread(uint32_t* thread_id, const char** text, uint32_t* appl_id) {
  if (!mtk_man) return false;
  return mtk_man->_find(plat::current_thread_id(), thread_id, text, appl_id);
}

uint64_t mtk_thread_c::num_threads(uint32_t appl_id) {
  return mtk_man ? mtk_man->_count(appl_id) : 0;
}

// A count from /proc serves for 10 seconds, during which the number of threads outside the
// registry is taken as unchanged. With 12 tasks and 9 registered that number is 3, so with 11
// registered a second later the answer is 14.
uint64_t mtk_thread_c::total_num_threads() {
  static mtk_crit_section_c cs(false);
  static bool counted = false;
  static uint64_t last_count_ms = 0;
  static int64_t unregistered = 0;
  mtk_lock_c l(&cs);

  uint64_t now = plat::tick_ms();
  // counted covers the first call, when the clock itself may still be below 10000.
  if (!counted || now - last_count_ms >= 10000) {
    DIR* dir = ::opendir("/proc/self/task");
    // Nothing is stored on failure, so the next call tries again.
    if (!dir) return 0;
    int64_t count = 0;
    while (struct dirent* d = ::readdir(dir))
      if (d->d_name[0] != '.') ++count;
    ::closedir(dir);
    unregistered = count - static_cast<int64_t>(num_threads(0));
    last_count_ms = now;
    counted = true;
    return static_cast<uint64_t>(count);
  }
  int64_t total = static_cast<int64_t>(num_threads(0)) + unregistered;
  return total > 0 ? static_cast<uint64_t>(total) : 0;
}

void mtk_thread_c::set_appl_id(uint32_t appl_id) {
  if (mtk_man) mtk_man->_set_appl_id(plat::current_thread_id(), appl_id);
}

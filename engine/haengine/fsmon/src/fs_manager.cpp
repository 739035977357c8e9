/*
 * Runs the user-mode side of a file capture driver: it loads, connects and configures the driver,
 * keeps the registries of observers and volumes, and turns queued driver events into calls of the
 * _on_ handlers. Two threads fetch general and notification events through _event_loop; a third
 * rotates journals and watches for the loss of the driver, so the handlers run on these threads
 * and not on a caller's. Requests find their observer through the owner of a volume or through the
 * scenario pairs, so a volume must be added to an observer before add_root_dirs can start a
 * scenario on it. Where the observer lock nests with the volume, pair or resident lock, it is
 * taken first.
 */
#include "fsmon/fs_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "fsmon/fs_observer.h"
#include "fsmon/fs_revival.h"
#include "fsmon/fs_volume.h"
#include "mtk/thread.h"
#include "named_event/named_event.h"
#include "platform/byte_order.h"
#include "platform/capture_protocol.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/path.h"

namespace {

namespace capture = plat::capture;

constexpr plat::HRESULT already_running = plat::hresult_from_win32(plat::ERROR_SERVICE_ALREADY_RUNNING);
// _driver_detached counts this failure as a sign of life: a reply too long for the fixed buffer is
// still a reply.
constexpr plat::HRESULT insufficient_buffer = plat::hresult_from_win32(122);
constexpr uint32_t full_information_size = 32;
// Counted without the terminating zero: a path of 4095 characters is passed on, one of 4096 is
// dropped.
constexpr size_t max_journal_path = 4095;
// The longest an event thread goes without looking at its stop and pause events, and also the
// first step of its pause after a failed fetch.
constexpr uint32_t named_event_slice_ms = 100;

// The process-wide volume ids.
std::mutex g_volume_id_lock;
// Guarded by g_volume_id_lock and raised before use, so the first id handed out is 1 and 0 stays
// free to mean no volume.
uint16_t g_last_volume_id = 0;

// The scenario's driver state kind of a request kind.
uint32_t state_kind_of(uint32_t request_kind) {
  switch (request_kind) {
    case 1: return capture::state_suspend;
    case 2: return capture::state_freeze;
    case 3: return capture::state_notification;
    case 4: return capture::state_skip_write_data;
    case 5: return capture::state_deny_mount_point_rename;
    // Request kind 0 and all numbers above 5 end up here as well, so an unknown kind is sent as
    // state_stop.
    default: return capture::state_stop;
  }
}

// The zero-terminated text at offset within the first length bytes; false when it has no end there.
bool text_at(const unsigned char* data, size_t length, size_t offset, std::string* out) {
  // Keeps length - offset from wrapping below zero in the search that follows.
  if (offset >= length) return false;
  const void* end = std::memchr(data + offset, 0, length - offset);
  if (!end) return false;
  // The output is written only on success. With the bytes "ab", zero, "cd" and length 5, offset 0
  // gives "ab", while offset 3 fails because no zero follows within the length.
  out->assign(reinterpret_cast<const char*>(data + offset), static_cast<const unsigned char*>(end) - (data + offset));
  return true;
}

}  // namespace

// One worker with the events that steer it. A null thread means it was not created or has been
// joined; the events outlive the thread, so they must be put in order before a new one starts.
struct fs_manager_c::thread_s {
  mtk_thread_c* thread = nullptr;
  mtk_event_c pause;
  mtk_event_c stop;
  // Set by a resume and by the stop: a paused thread wakes on it at once.
  mtk_event_c wake;
};

// The volume takes the top 16 bits, the root directory the next 16 and the index the low 32:
// volume 1, root directory 2 and index 3 give 0x0001000200000003.
uint64_t make_sync_entry_id(uint16_t volume_id, uint16_t root_dir_id, uint32_t index) {
  return uint64_t(volume_id) << 48 | uint64_t(root_dir_id) << 32 | index;
}

// The inverse of make_sync_entry_id. The casts cut off the higher fields: shifting
// 0x0001000200000003 by 32 leaves 0x00010002, of which the 16-bit cast keeps 2. Null outputs are
// skipped.
void split_sync_entry_id(uint64_t id, uint16_t* volume_id, uint16_t* root_dir_id, uint32_t* index) {
  if (volume_id) *volume_id = static_cast<uint16_t>(id >> 48);
  if (root_dir_id) *root_dir_id = static_cast<uint16_t>(id >> 32);
  if (index) *index = static_cast<uint32_t>(id);
}

std::string to_slash_path(const std::string& text) {
  std::string s = text;
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// ---- resident check

bool fs_driver_resident_check_c::loaded(plat::filter_handle_t filter) {
  if (!filter) return false;
  unsigned char info[full_information_size] = {};
  uint32_t got = 0;
  // Only success counts here, not the content of the reply, so a driver that answers without being
  // attached to any volume still passes.
  return plat::FilterGetInformation(filter, plat::FilterFullInformation, info, sizeof(info), &got) >= 0;
}

// Stricter than loaded: the reply must also show a nonzero instance count, so a driver that
// answers but is attached nowhere counts as not there.
bool fs_driver_resident_check_c::loaded_with_instances(plat::filter_handle_t filter) {
  if (!filter) return false;
  unsigned char info[full_information_size] = {};
  uint32_t got = 0;
  if (plat::FilterGetInformation(filter, plat::FilterFullInformation, info, sizeof(info), &got) < 0) return false;
  return le_n::get32(info + plat::filter_full_information_instances_at) != 0;
}

// One buffer for each event thread, so the two fetches need no lock between them. The memory
// starts uninitialised; each handler clears its buffer before it fetches.
fs_manager_c::fsmon_buffer_mng_c::fsmon_buffer_mng_c()
    : _general(new unsigned char[capture::event_buffer_size]),
      _notification(new unsigned char[capture::event_buffer_size]) {}

// ---- construction

fs_manager_c::fs_manager_c()
    : _general(std::make_unique<thread_s>()),
      _notification(std::make_unique<thread_s>()),
      _rotation(std::make_unique<thread_s>()),
      _resident(std::make_unique<fs_driver_resident_check_c>()) {}

fs_manager_c::~fs_manager_c() {
  // The threads go first: the rotation thread takes the observer lock.
  _stop_threads();
  {
    single_writer_lock_c w(_observer_lock);
    _observers.clear();
  }
  {
    std::lock_guard<std::mutex> g(_db_lock);
    _volumes.clear();
  }
  _port.disconnect();
  // Takes the observer and resident locks itself, so it is called before the resident lock is
  // taken below.
  unload_driver();
  mtk_lock_c g(&_resident->lock);
  // A successful unload has already closed the handle and set it to null; this closes the one that
  // a failed unload leaves behind.
  if (_filter) plat::FilterClose(_filter);
  _filter = nullptr;
}

// ---- driver life

bool fs_manager_c::load_driver() {
  ZKTR_ENTRY("fs_manager_c::load_driver");
  // Without the privilege to load drivers the method gives up before it touches the driver or the
  // threads.
  plat::token_t token = nullptr;
  if (!plat::open_process_token(plat::TOKEN_ADJUST_PRIVILEGES, &token)) {
    const uint32_t err = plat::last_error();
    if (plat::win_error_has_text(err))
      ZKTR_PRINT(TR_WARNING, "Unable to open process with TOKEN_ADJUST_PRIVILEGES, error: %s %x.\n",
                 plat::win_error_text(err).c_str(), err);
    else
      ZKTR_PRINT(TR_WARNING, "Unable to open process with TOKEN_ADJUST_PRIVILEGES, error: %x.\n", err);
    return false;
  }
  plat::luid_t luid = 0;
  const bool privileged =
      plat::lookup_privilege_value(nullptr, u"SeLoadDriverPrivilege", &luid) && enable_privilege(token, luid);
  plat::close_token(token);
  if (!privileged) {
    ZKTR_PRINT(TR_WARNING, "Unable to set privilege.\n");
    return false;
  }
  plat::HRESULT hr = plat::FilterLoad(capture::filter_name16);
  // An instance that is already running is not reused: it is unloaded and loaded once more. The
  // second result is the one that decides, whatever the unload returned.
  if (hr == already_running) {
    const std::string text = fs_system_text(hr);
    if (!text.empty())
      ZKTR_PRINT(TR_WARNING, "First attempt to load driver failed, error: %s %x.\n", text.c_str(), unsigned(hr));
    else
      ZKTR_PRINT(TR_WARNING, "First attempt to load driver failed, error: %x.\n", unsigned(hr));
    unload_driver();
    hr = plat::FilterLoad(capture::filter_name16);
  }
  if (hr >= 0) {
    // Newly created threads start paused, and threads from an earlier load were paused by the
    // unload. The three calls below release them in both cases.
    _start_threads();
    suspend_rotation(false);
    _update_ge_thread(false);
    suspend_notifications(false);
  } else {
    fs_trace_filter_failure("Unable to load driver, error:", hr);
  }
  ZKTR_PRINT(TR_DEBUG, "load driver %s (%d)+++++\n", capture::filter_name, int(hr));
  return hr >= 0;
}

bool fs_manager_c::unload_driver() { return unload_tdx_driver(); }

bool fs_manager_c::unload_tdx_driver() {
  ZKTR_ENTRY("fs_manager_c::unload_tdx_driver");
  plat::token_t token = nullptr;
  if (plat::open_process_token(plat::TOKEN_ADJUST_PRIVILEGES, &token)) {
    plat::luid_t luid = 0;
    // Best effort: a missing privilege is not reported here, because the result of FilterUnload
    // decides.
    if (plat::lookup_privilege_value(nullptr, u"SeLoadDriverPrivilege", &luid)) enable_privilege(token, luid);
    plat::close_token(token);
  }
  // The driver forgets its groups: the observers start them again when next used.
  single_writer_lock_c w(_observer_lock);
  mtk_lock_c g(&_resident->lock);
  const plat::HRESULT hr = plat::FilterUnload(capture::filter_name16);
  // Not started, or no daemon to ask by an engine that never reached one: the driver is not
  // loaded, which is what the call is for. A daemon lost after it served is a failed unload.
  const bool not_loaded = hr == plat::hresult_from_win32(plat::ERROR_SERVICE_NOT_ACTIVE) ||
                          (hr == plat::hresult_from_win32(plat::ERROR_FILE_NOT_FOUND) && !_driver_connected);
  if (not_loaded) ZKTR_PRINT(TR_LOG, "The driver is not loaded (%x).\n", unsigned(hr));
  if (hr < 0 && !not_loaded) {
    const std::string text = fs_system_text(hr);
    if (!text.empty())
      ZKTR_PRINT(TR_ERROR, "Unable to unload driver, error: %s %x.\n", text.c_str(), unsigned(hr));
    else
      ZKTR_PRINT(TR_ERROR, "Unable to unload driver, error: %x.\n", unsigned(hr));
  } else {
    // Cleared only now, because the not_loaded test above still needs to know whether this engine
    // had reached the driver.
    _driver_connected = false;
    // The threads are paused and not joined: the rotation thread itself can get here through
    // _reattach_driver and connect_driver, and would then wait for its own end.
    suspend_threads(true);
    _port.disconnect();
    if (_filter) plat::FilterClose(_filter);
    _filter = nullptr;
    // With this flag down, _check_driver_resident does not report a wanted unload as a loss.
    // Clearing _lost likewise ends attempts to bring the driver back.
    _resident->resident = false;
    _lost = false;
    for (auto& [id, obs] : _observers) obs->forget_group();
  }
  ZKTR_PRINT(TR_DEBUG, "Unload driver %s (%d)-----\n", capture::filter_name, int(hr >= 0 || not_loaded));
  return hr >= 0 || not_loaded;
}

bool fs_manager_c::unload_cbt_driver() {
  // The registries below are emptied even when the unload fails; the result only tells how the
  // unload went. Observers and volumes have to be created again afterwards.
  const bool ok = unload_tdx_driver();
  {
    single_writer_lock_c w(_observer_lock);
    _observers.clear();
    // No scenario is served by an observer that is gone.
    mtk_lock_c p(&_pairs_lock);
    _pairs.clear();
  }
  std::lock_guard<std::mutex> g(_db_lock);
  _volumes.clear();
  return ok;
}

bool fs_manager_c::_configure_driver() {
  ZKTR_ENTRY("fs_manager_c::_configure_driver");
  // The one case that makes this method fail. A setting the driver rejects is logged, and the
  // remaining settings are still sent.
  if (!_port.is_connected()) {
    ZKTR_PRINT(TR_ERROR, "FS manager is not connected\n");
    return false;
  }
  // Ties a configuration name to the driver's parameter number. Booleans travel in the third
  // argument and numbers in the fourth: VazeSkipWriteData switched on is sent as (4, 1, 0),
  // VazeQueueSize of 500 as (0, 1, 500). The unit only completes the log line.
  struct key_s {
    const char* name;
    uint32_t kind;
    bool is_bool;
    const char* unit;
  };
  static const key_s keys[] = {
      {"VazeQueueSize", 0, false, ""},
      {"VazeSharingControl", 1, true, ""},
      {"VazeZeroUninitializedData", 2, true, ""},
      {"VazeFreezeModeInSystemTh", 3, true, ""},
      {"VazeSkipWriteData", 4, true, ""},
      {"VazeAccountCacheExpiredTime", 5, false, " seconds"},
      {"VazeAccountCacheMaxCount", 6, false, ""},
  };
  for (const auto& k : keys) {
    cfg_value_c* v = cfg_find_value(k.name, nullptr);
    // A setting without a current text is not sent, so the driver keeps the value it has.
    if (!v || !v->current_string()) continue;
    uint32_t value = 0;
    plat::HRESULT hr;
    if (k.is_bool) {
      value = v->as_bool() ? 1 : 0;
      hr = kernel_set_cfg_parameter(&_port, k.kind, static_cast<uint8_t>(value), 0);
    } else {
      value = v->as_uint();
      hr = kernel_set_cfg_parameter(&_port, k.kind, 1, value);
    }
    if (hr >= 0) {
      ZKTR_PRINT(TR_LOG, "%s was set to: %d%s\n", k.name, int(value), k.unit);
      continue;
    }
    const std::string text = fs_system_text(hr);
    if (!text.empty())
      ZKTR_PRINT(TR_ERROR, "%s set request failed: %s %x.\n", k.name, text.c_str(), unsigned(hr));
    else
      ZKTR_PRINT(TR_ERROR, "%s set request failed: %x.\n", k.name, unsigned(hr));
  }
  return true;
}

void fs_manager_c::create_all_threads() {
  ZKTR_ENTRY("fs_manager_c::create_all_threads");
  _start_threads();
  suspend_threads(false);
  ZKTR_PRINT(TR_LOG, "Create all threads.");
}

void fs_manager_c::_start_threads() {
  ZKTR_ENTRY("fs_manager_c::_configure_driver");
  // Each thread is created only if it is missing, so the method may be called again while some or
  // all of them run.
  if (!_general->thread) {
    ZKTR_PRINT(TR_DEBUG, "create GE thread\n");
    // _stop_thread leaves the stop event set; without this reset a new thread would leave its loop
    // at once.
    _general->stop.reset();
    // Pausing before the thread exists keeps it from fetching events until the caller resumes it.
    _update_ge_thread(true);
    _general->thread = new mtk_thread_c(_static_ge_thread_entry, this, nullptr, 0);
  }
  // In this mode there is neither a notification nor a rotation thread, so the watch for a lost
  // driver does not run either.
  if (_general_events_only) return;
  if (!_notification->thread) {
    _notification->stop.reset();
    _notification->pause.set();
    _notification->thread = new mtk_thread_c(_static_notify_thread_entry, this, nullptr, 0);
  }
  // Read on every call, also when the rotation thread is already running, so a later load takes
  // over a changed period. A negative number is logged and leaves the old period; one above 60 is
  // only warned about, so 90 gives 90000 ms.
  if (cfg_value_c* v = cfg_find_value("VazeRotateJournalTimeout", nullptr); v && v->current_string()) {
    const int seconds = v->as_int();
    if (seconds < 0) {
      ZKTR_PRINT(TR_ERROR, "Invalid VazeRotateJournalTimeout parameter.\n");
    } else {
      if (seconds > 60) ZKTR_PRINT(TR_WARNING, "VazeRotateJournalTimeout parameter is too big.\n");
      // Seconds beyond what a 32-bit period holds wait the longest period, never a wrapped short one.
      _rotation_ms = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(seconds) * 1000u, UINT32_MAX));
    }
  }
  if (!_rotation->thread) {
    _rotation->stop.reset();
    _rotation->pause.set();
    _rotation->thread = new mtk_thread_c(_static_rotation_thread_entry, this, nullptr, 0);
  }
}

void fs_manager_c::_stop_thread(thread_s& t) {
  if (!t.thread) return;
  // Stop is set before wake, so a paused thread that wakes finds the stop request and does not go
  // back to waiting.
  t.stop.set();
  t.wake.set();
  // The thread uses this manager and its events until it returns, so it must have ended before its
  // object is deleted. For the same reason a thread must not call this for itself.
  t.thread->wait(0xFFFFFFFFu);
  delete t.thread;
  t.thread = nullptr;
}

void fs_manager_c::_stop_threads() {
  // The rotation thread goes first because it can reach load_driver, whose _start_threads would
  // create the other two again after they were stopped.
  _stop_thread(*_rotation);
  _stop_thread(*_general);
  _stop_thread(*_notification);
}

void fs_manager_c::_update_ge_thread(bool suspend) {
  ZKTR_ENTRY("fs_manager_c::_update_ge_thread");
  ZKTR_PRINT(TR_LOG, "update GE thread (%s)\n", suspend ? "suspend" : "resume");
  _pause_thread(*_general, suspend);
}

// Only flips events and does not wait: after a suspend, a handler that is already running still
// finishes its event.
void fs_manager_c::_pause_thread(thread_s& t, bool suspend) {
  if (suspend) {
    t.pause.set();
  } else {
    // The pause is cleared before the wake is set; the other way round, a woken thread could still
    // see the pause and wait again.
    t.pause.reset();
    t.wake.set();
  }
}

void fs_manager_c::suspend_threads(bool suspend) {
  _update_ge_thread(suspend);
  if (_general_events_only) return;
  suspend_notifications(suspend);
  suspend_rotation(suspend);
}

void fs_manager_c::suspend_rotation(bool suspend) { _pause_thread(*_rotation, suspend); }
void fs_manager_c::suspend_notifications(bool suspend) { _pause_thread(*_notification, suspend); }

bool fs_manager_c::threads_exist(bool* general, bool* notification, bool* rotation) const {
  if (general) *general = _general->thread != nullptr;
  if (notification) *notification = _notification->thread != nullptr;
  if (rotation) *rotation = _rotation->thread != nullptr;
  return _general->thread || _notification->thread || _rotation->thread;
}

// Tells whether a pause is requested, not whether the thread has come to rest, and answers for
// threads that do not exist too.
void fs_manager_c::threads_paused(bool* general, bool* notification, bool* rotation) {
  if (general) *general = _general->pause.signaled();
  if (notification) *notification = _notification->pause.signaled();
  if (rotation) *rotation = _rotation->pause.signaled();
}

// Builds the observers again from the stored group records. Everything held in memory is dropped
// first, so pointers to observers or volumes from before the call are no longer valid.
bool fs_manager_c::recollect() {
  ZKTR_ENTRY("fs_manager_c::recollect");
  {
    single_writer_lock_c w(_observer_lock);
    _observers.clear();
  }
  {
    std::lock_guard<std::mutex> g(_db_lock);
    _volumes.clear();
  }
  fs_revival_c::set_in_use(true);
  fs_revival_c::set_recollecting(true);
  // Tries the cheapest way first: the open port, then a driver that is already loaded, and a load
  // last. load_driver would unload a running driver, and the driver forgets its groups then.
  bool connected = _port.is_connected() || _port.connect() || (load_driver() && _port.connect());
  if (connected) {
    connected = _configure_driver();
    mtk_lock_c g(&_resident->lock);
    if (connected && !_filter) {
      const plat::HRESULT hr = plat::FilterCreate(capture::filter_name16, &_filter);
      if (hr < 0) {
        // A missing filter handle is logged but does not fail the call; the port alone carries the
        // requests.
        ZKTR_PRINT(TR_ERROR, "Unable to create filter handle %d.\n", int(hr));
        _filter = nullptr;
      }
    }
  }
  if (!connected) {
    unload_driver();
    ZKTR_PRINT(TR_ERROR, "Unable connect to driver.\n");
    return false;
  }
  _driver_connected = true;
  bool ok = true;
  fs_revival_c walk;
  // One bad record does not end the walk: the groups after it are still restored, and the result
  // is false.
  while (fs_revival_c::in_use() && walk._foreach_reg_value(fs_revival_c::groups_key)) {
    auto obs = std::make_unique<fs_observer_c>();
    if (obs->recollect(walk.name().c_str(), walk.data().data(), walk.data().size())) {
      single_writer_lock_c w(_observer_lock);
      const uint16_t id = obs->get_id();
      _observers[id] = std::move(obs);
    } else {
      ZKTR_PRINT(TR_ERROR, "failed to recollect group %s.\n", walk.name().c_str());
      ok = false;
    }
  }
  return ok;
}

// ---- threads

// The pauses of the threads (an event that cannot be fetched, the rotation
// period): a wait on the thread's stop event, on the one clock. A paused
// thread waits for its resume instead.
void fs_manager_c::_pause(thread_s& t, uint32_t ms) { t.stop.wait(ms); }

// A paused thread wakes on its resume or its stop, not after a time: a Run
// resumes threads that have only just started paused. The idle limit keeps
// the rotation thread's look at the driver going while paused.
void fs_manager_c::_wait_paused(thread_s& t) {
  // The stop event is tested as well, so a thread that is told to end while paused does not sit
  // out the idle time first.
  if (t.pause.signaled() && !t.stop.signaled()) t.wake.wait(idle_ms, true);
}

void fs_manager_c::_static_ge_thread_entry(void* self) {
  auto* m = static_cast<fs_manager_c*>(self);
  m->_event_loop(*m->_general, capture::general_event_name, true);
}

void fs_manager_c::_static_notify_thread_entry(void* self) {
  auto* m = static_cast<fs_manager_c*>(self);
  m->_event_loop(*m->_notification, capture::notify_event_name, false);
}

void fs_manager_c::_static_rotation_thread_entry(void* self) { static_cast<fs_manager_c*>(self)->_rotation_loop(); }

void fs_manager_c::_event_loop(thread_s& t, const char* event_name, bool general) {
  plat::named_event_c queued;
  // The thread ends here when the event cannot be opened, and _stop_thread then joins a thread
  // that has already returned.
  if (!queued.open(event_name)) return;
  uint32_t failed_pause_ms = named_event_slice_ms;
  while (!t.stop.signaled()) {
    if (t.pause.signaled()) {
      _wait_paused(t);
      continue;
    }
    // The driver keeps the event set while its queue holds events; the stop
    // and pause events are looked at between short waits.
    bool set = false;
    // Waits up to idle_ms in slices of 100 ms, so a stop or pause is noticed within about one
    // slice instead of after the whole idle time.
    for (uint32_t waited = 0; waited < idle_ms && !set && !t.stop.signaled() && !t.pause.signaled();
         waited += named_event_slice_ms)
      set = queued.wait(named_event_slice_ms) == plat::WAIT_OBJECT_0;
    if (!set) continue;
    // True means that the event was taken from the queue, even if its content was dropped as
    // malformed; false sends the loop into the pause below.
    if (general ? _handle_next_general_event() : _handle_next_notify_event()) {
      failed_pause_ms = named_event_slice_ms;
      continue;
    }
    // A failed fetch (the daemon gone, or its queue emptied meanwhile) is
    // tried again after a pause that doubles with each failure in a row, up
    // to the idle pause: an event left set is not spun on, and a daemon back
    // is not kept waiting. The pause ends once the event is seen reset.
    for (uint32_t waited = 0;
         waited < failed_pause_ms && queued.is_set() && !t.stop.signaled() && !t.pause.signaled();
         waited += named_event_slice_ms)
      _pause(t, named_event_slice_ms);
    // Failures in a row pause for up to 100, 200, 400 ms and so on, until idle_ms caps the growth.
    // One success starts again at 100.
    failed_pause_ms = std::min(failed_pause_ms * 2, idle_ms);
  }
}

void fs_manager_c::_rotation_loop() {
  for (;;) {
    // Comes before the pause test, so a loss is also noticed while rotations are paused.
    _check_driver_resident();
    // Tested after the check because the check may take a whole reconnect, during which a stop can
    // arrive.
    if (_rotation->stop.signaled()) return;
    if (_rotation->pause.signaled()) {
      _wait_paused(*_rotation);
      continue;
    }
    _rotate_journals();
    // A period of 0 asks for rotations as often as they are worth a request,
    // never back to back: that spun a core here and in the driver.
    _pause(*_rotation, std::max<uint32_t>(_rotation_ms, min_rotation_pause_ms));
  }
}

bool fs_manager_c::_handle_next_general_event() {
  ZKTR_ENTRY("fs_manager_c::_handle_next_general_event");
  unsigned char* buf = _buffers.general();
  // The zeros serve as terminators: a text that ends exactly at its declared length still has a
  // zero after it, and nothing of the previous event can be read as part of this one.
  std::memset(buf, 0, capture::event_buffer_size);
  uint32_t got = 0;
  if (!kernel_get_general_event(&_port, buf, &got)) return false;
  // The header holds the kind in byte 0, the observer id in bytes 2 and 3 and the length of the
  // data in bytes 4 to 7, the numbers in little-endian order.
  const uint8_t kind = buf[0];
  const uint16_t observer_id = le_n::get16(buf + 2);
  const uint32_t declared = le_n::get32(buf + 4);
  const size_t room = capture::event_buffer_size - capture::general_event_header;
  // The declared length is cut to what the buffer can hold after the header, so the reads below
  // stay inside it.
  const size_t length = std::min<size_t>(declared, room);
  const unsigned char* data = buf + capture::general_event_header;
  std::string first;
  switch (kind) {
    case 0:
    case 1: {
      // The search may look one byte past the data, where the cleared buffer holds a zero. A name
      // of 5 characters declared as length 5 is found with a limit of 6. When the data fills the
      // buffer there is no such byte, and the text must bring its own zero.
      if (length == 0 || !text_at(data, length + (length < room ? 1 : 0), 0, &first)) return true;
      const std::string dir = get_collector_dir(observer_id);
      if (dir.empty()) {
        // No registered observer, no collector: never a path built from an empty directory.
        ZKTR_PRINT(TR_ERROR, "Journal %s of unknown observer %d is dropped.\n", first.c_str(), int(observer_id));
        return true;
      }
      // The journal lies in the collector itself; the monitor deletes it when done with it.
      if (first.find_first_of("/\\") != std::string::npos || first == "." || first == "..") {
        ZKTR_PRINT(TR_ERROR, "Journal name %s is not a file name; dropped.\n", first.c_str());
        return true;
      }
      // No separator is added, so the observer's directory text has to end with one.
      const std::string path = dir + first;
      if (path.size() > max_journal_path) {
        ZKTR_PRINT(TR_ERROR, "Journal path %s is too long; dropped.\n", path.c_str());
        return true;
      }
      // Reported before the directory is changed below, because the finished journal still lies in
      // the old one.
      _on_new_journal(path.c_str(), observer_id);
      std::string second;
      // Kind 1 carries the next directory as a second text behind the first: after a name of 5
      // characters, its zero is at offset 5 and the directory starts at 6.
      if (kind == 1 && text_at(data, length + (length < room ? 1 : 0), first.size() + 1, &second) && !second.empty()) {
        // The driver names the directory in its own form: the engine opens it as a volume GUID path.
        if (second.rfind("\\??\\", 0) == 0) second[1] = '\\';
        set_collector_dir(observer_id, second.c_str());
      }
      return true;
    }
    case 2: {
      if (length == 0 || !text_at(data, length + (length < room ? 1 : 0), 0, &first)) return true;
      message_c message(first.c_str());
      // The first text is the message's code and the ones after it are its arguments. An empty
      // text adds no argument but still moves the position past its zero, so the loop always
      // advances.
      for (size_t at = first.size() + 1; at < length;) {
        std::string text;
        if (!text_at(data, length + (length < room ? 1 : 0), at, &text)) break;
        if (!text.empty()) message << text.c_str();
        at += text.size() + 1;
      }
      _on_error(message, observer_id);
      return true;
    }
    case 3:
    case 4: {
      // The result is not needed: without a terminated text the string stays empty and an empty
      // line is logged.
      text_at(data, length + (length < room ? 1 : 0), 0, &first);
      // The line break is cut only if the terminator also lies within the declared length: "x"
      // with a line break is shortened at length 3 but not at length 2.
      if (first.size() < length && !first.empty() && first.back() == '\n') first.pop_back();
      if (kind == 3) {
        ZKTR_PRINT(TR_DEBUG, "[VAZE]%s\n", first.c_str());
      } else {
        ZKTR_PRINT(TR_ERROR, "[VAZE-err]%s\n", first.c_str());
        _on_driver_error();
      }
      return true;
    }
    case 5: {
      const size_t size = length + (length < room ? 1 : 0);
      text_at(data, size, 0, &first);
      ZKTR_PRINT(TR_ERROR, "[VAZE-lost]%s\n", first.c_str());
      // The files it may have been, one text each (the event's bytes bound them).
      std::vector<std::string> names;
      for (size_t at = first.size() + 1; at < length;) {
        std::string name;
        if (!text_at(data, size, at, &name)) break;
        // The position moves on before the name is moved into the list, since its size cannot be
        // relied on after that.
        at += name.size() + 1;
        if (!name.empty()) names.push_back(std::move(name));
      }
      _on_changes_lost(observer_id, first, names);
      return true;
    }
    default:
      // An unknown kind is treated like a failed fetch, so the event loop pauses before it tries
      // again.
      return false;
  }
}

bool fs_manager_c::_handle_next_notify_event() {
  unsigned char* buf = _buffers.notification();
  std::memset(buf, 0, capture::event_buffer_size);
  uint32_t got = 0;
  if (!kernel_get_notification_event(&_port, buf, &got)) return false;
  _on_notify_event(buf);
  // State 0 is a pending operation that wants an answer. The approval goes out after the handler
  // has returned, so the handler has seen the event first; confirmed and canceled events get no
  // answer.
  if (buf[9] == 0) kernel_approve_event(&_port, le_n::get64(buf));
  return true;
}

// The driver answers a rotation once the journal it closed is on disk: the
// observer lock is not held across that wait, or a slow disk would hold every
// change of the observers (a scenario's start, and what waits behind it).
void fs_manager_c::_rotate_journals() {
  // Shared pointers keep these observers alive after the lock is released, even if one is deleted
  // from the registry while its rotation waits.
  std::vector<std::pair<uint16_t, std::shared_ptr<fs_observer_c>>> started;
  {
    multi_reader_lock_c r(_observer_lock);
    for (auto& [id, obs] : _observers)
      if (obs->is_started()) started.emplace_back(id, obs);
  }
  for (auto& [id, obs] : started) {
    single_writer_lock_c w(obs->rotation_lock());
    // The result is not looked at: a failed rotation does not keep the other observers from
    // theirs, and the next period asks again.
    kernel_rotate_journal(obs->connection(), id, nullptr, 0, nullptr);
  }
}

void fs_manager_c::_check_driver_resident() {
  bool lost = false;
  {
    mtk_lock_c g(&_resident->lock);
    // The flag goes up once a scenario has its root directories, so there is no loss to report
    // before that. Lowering it under the same lock makes each loss be reported once.
    if (_resident->resident && !_resident->loaded_with_instances(_filter)) {
      _resident->resident = false;
      lost = true;
    }
  }
  if (lost) {
    _lost = true;
    // Called after the resident lock is released, so a handler that calls back into the manager
    // does not meet that lock held. Bringing the driver back is left to a later round.
    _on_error(message_c("ER03003"), 0);
    return;
  }
  if (_lost && _reattach_driver()) {
    _lost = false;
    _on_driver_back();
  }
}

// After a loss (the capture daemon ended while scenarios ran): once the
// driver answers again it is loaded, and every group that held root
// directories is made again with them, under the same ids.
bool fs_manager_c::_reattach_driver() {
  ZKTR_ENTRY("fs_manager_c::_reattach_driver");
  bool wanted = false;
  {
    multi_reader_lock_c r(_observer_lock);
    // A driver is worth bringing back only for observers with root directories; the others have
    // nothing to register again.
    for (auto& [id, obs] : _observers) wanted = wanted || obs->has_root_dirs();
  }
  if (!wanted) {
    _lost = false;  // nothing left to capture: the next scenario loads the driver itself
    return false;
  }
  {
    mtk_lock_c g(&_resident->lock);
    if (!_resident->loaded(_filter)) return false;  // not answering yet
  }
  // Called with neither the observer nor the resident lock held, because loading and unloading
  // take both themselves.
  if (!connect_driver()) return false;
  bool restored = true;
  {
    single_writer_lock_c w(_observer_lock);
    // One observer that cannot be restored does not stop the attempt for the others; the result is
    // true only if all of them came back.
    for (auto& [id, obs] : _observers)
      if (obs->has_root_dirs() && !obs->restore_group()) restored = false;
  }
  if (!restored) {
    ZKTR_PRINT(TR_ERROR, "The driver is back, but not every group could be made again; trying again.\n");
    return false;
  }
  mtk_lock_c g(&_resident->lock);
  // The watch for a loss resumes only after the groups exist again, so a half-restored driver is
  // not taken as resident.
  _resident->resident = true;
  ZKTR_PRINT(TR_LOG, "The driver is back; its groups and root directories are registered again.\n");
  return true;
}

// ---- what the monitor replaces

void fs_manager_c::_on_new_journal(const char* path, uint16_t observer_id) {
  std::printf("obs: %d: len: %d jour: %s \n", int(observer_id), int(std::strlen(path)), path);
  // Output to a pipe or file is buffered in blocks; the flush lets a reader see each line as it
  // happens.
  std::fflush(stdout);
}

void fs_manager_c::_on_error(const message_c& message, uint16_t observer_id) {
  std::printf("msg: %d %s\n", int(observer_id), message.text());
  std::fflush(stdout);
}

void fs_manager_c::_on_notify_event(unsigned char* record) {
  std::string path;
  // The search is limited to the path field, so a path without a terminator there is printed as
  // empty.
  text_at(record, capture::notification_paths_at + capture::notification_path_field, capture::notification_paths_at,
          &path);
  const uint8_t state = record[9];
  std::printf("renaming/removing: %s %s\n", path.c_str(), state == 1 ? "confirmed" : state ? "canceled" : "notified");
  std::fflush(stdout);
}

// ---- observers and volumes

uint16_t fs_manager_c::create_observer() {
  auto obs = std::make_unique<fs_observer_c>();
  const uint16_t id = obs->get_id();
  // An id of 0 means the observer got none; it is destroyed unregistered and the caller receives
  // the same 0.
  if (!id) return 0;
  single_writer_lock_c w(_observer_lock);
  // The registry takes shared ownership, which lets a rotation hold on to an observer that is
  // erased meanwhile.
  _observers[id] = std::move(obs);
  return id;
}

uint16_t fs_manager_c::first_observer_id() {
  single_writer_lock_c w(_observer_lock);
  // Answers 0 unless the restart records are in use, even when observers exist.
  if (!fs_revival_c::in_use() || _observers.empty()) return 0;
  return _observers.begin()->first;
}

// Takes no lock and returns a bare pointer, so the caller must hold _observer_lock for as long as
// it uses the result.
fs_observer_c* fs_manager_c::_find_observer(uint16_t observer_id) {
  const auto it = _observers.find(observer_id);
  return it == _observers.end() ? nullptr : it->second.get();
}

// The volumes stay in the registry with their ids and only lose their owner, so another observer
// can take them over under the same id.
void fs_manager_c::_release_observer_volumes(const std::vector<std::string>& guids) {
  std::lock_guard<std::mutex> g(_db_lock);
  for (const auto& guid : guids)
    if (auto it = _volumes.find(guid); it != _volumes.end()) it->second->observer_id = 0;
}

bool fs_manager_c::delete_observer(uint16_t observer_id) {
  ZKTR_ENTRY("fs_manager_c::delete_observer");
  std::vector<std::string> guids;
  {
    single_writer_lock_c w(_observer_lock);
    fs_observer_c* obs = _find_observer(observer_id);
    if (!obs) return false;
    // The names are copied while the observer still exists; they are needed after it has been
    // erased.
    obs->list_volumes(&guids);
    // An observer that still has root directories, or that fails to stop, stays registered and
    // keeps its volumes.
    if (obs->has_root_dirs() || !obs->stop()) return false;
    _observers.erase(observer_id);
  }
  _release_observer_volumes(guids);
  return true;
}

uint16_t fs_manager_c::_new_volume_id(const std::string& guid) {
  fs_revival_c::rv_dir_volume_s stored;
  const bool known = fs_revival_c::find_volume(guid, &stored) && stored.volume_id;
  std::lock_guard<std::mutex> g(g_volume_id_lock);
  // The counter moves on even when a stored id wins. With the last id at 4 and a stored 9, the
  // counter goes to 5 and then 9, 9 is returned and the next new volume gets 10. A stored 2 is
  // returned as 2 and leaves the counter at 5.
  uint16_t id = ++g_last_volume_id;
  if (known) {
    id = stored.volume_id;
    if (g_last_volume_id < id) g_last_volume_id = id;
  }
  return id;
}

fs_volume_info_s* fs_manager_c::_add_volume_to_db(uint16_t observer_id, const char* path) {
  ZKTR_ENTRY("fs_manager_c::_add_volume_to_db");
  if (!path) return nullptr;
  std::string drive, guid;
  if (!get_volume_names(path, &drive, &guid)) {
    ZKTR_PRINT(TR_ERROR, "failed to get GUID name of volume %s\n", path);
    return nullptr;
  }
  // The restart records are read before the database is locked.
  const uint16_t fresh_id = [&] {
    std::lock_guard<std::mutex> g(_db_lock);
    return _volumes.count(guid) ? uint16_t(0) : uint16_t(1);
  }() ? _new_volume_id(guid) : 0;
  std::lock_guard<std::mutex> g(_db_lock);
  // Looked up again because the lock was released since the first look and another thread may have
  // added the volume. An id drawn for nothing is simply not used.
  auto it = _volumes.find(guid);
  if (it != _volumes.end()) {
    // A volume has one owner at a time: a second observer is refused, while a free volume or one
    // already owned by the caller is accepted.
    if (it->second->observer_id && it->second->observer_id != observer_id) return nullptr;
    it->second->observer_id = observer_id;
    return it->second.get();
  }
  auto v = std::make_unique<fs_volume_info_s>();
  v->guid_path = guid;
  v->drive = drive;
  // True when the caller gave a bare drive such as "C:" or "C:/", not a longer path on it.
  v->by_drive = is_drive_path(path) && std::strlen(path) <= 3;
  // The second choice serves a volume that was registered at the first look and gone at the
  // second, for which no id was drawn yet.
  v->volume_id = fresh_id ? fresh_id : _new_volume_id(guid);
  v->observer_id = observer_id;
  // Saved before the pointer is moved away. The object stays at this address until its registry
  // entry is removed.
  fs_volume_info_s* raw = v.get();
  _volumes[guid] = std::move(v);
  return raw;
}

// The caller must hold _db_lock, also while it uses the result. A given path decides alone; the id
// is looked at only when the path is null.
fs_volume_info_s* fs_manager_c::_find_volume_locked(const char* path, uint16_t volume_id) {
  if (path) {
    std::string guid;
    if (!get_volume_names(path, nullptr, &guid)) return nullptr;
    const auto it = _volumes.find(guid);
    return it == _volumes.end() ? nullptr : it->second.get();
  }
  for (auto& [guid, v] : _volumes)
    if (v->volume_id == volume_id) return v.get();
  return nullptr;
}

// Takes the owner away and does not set a new one: the volume found by path, or by id when the
// path is null, goes back to observer 0.
void fs_manager_c::_assign_volume_to_observer(const char* path, uint16_t volume_id) {
  ZKTR_ENTRY("fs_manager_c::_assign_volume_to_observer");
  std::string guid;
  if (path && !get_volume_names(path, nullptr, &guid)) {
    ZKTR_PRINT(TR_ERROR, "failed to get GUID name of volume %s\n", path);
    return;
  }
  std::lock_guard<std::mutex> g(_db_lock);
  if (path) {
    if (auto it = _volumes.find(guid); it != _volumes.end()) it->second->observer_id = 0;
    return;
  }
  for (auto& [key, v] : _volumes)
    if (v->volume_id == volume_id) v->observer_id = 0;
}

uint16_t fs_manager_c::add_volume_to_observer(uint16_t observer_id, const char* path) {
  if (!path) return 0;
  multi_reader_lock_c r(_observer_lock);
  // The volume is claimed before the observer is looked up. The shared lock held across both steps
  // keeps the observer from being deleted in between.
  fs_volume_info_s* v = _add_volume_to_db(observer_id, path);
  if (!v) return 0;
  if (fs_observer_c* obs = _find_observer(observer_id)) {
    // Adding a volume twice leaves the observer unchanged and returns the same id.
    if (!obs->find_volume(v->volume_id)) obs->add_volume(v);
    return v->volume_id;
  }
  // Undoes the claim when there is no such observer, so the volume is not left with an owner that
  // does not exist.
  _assign_volume_to_observer(path, 0);
  return 0;
}

bool fs_manager_c::remove_volume(uint16_t observer_id, const char* path, uint16_t volume_id) {
  multi_reader_lock_c r(_observer_lock);
  fs_observer_c* obs = _find_observer(observer_id);
  // The observer has to let the volume go first; if it refuses, the registry keeps the owner.
  if (!obs || !obs->remove_volume(path, volume_id)) return false;
  _assign_volume_to_observer(path, volume_id);
  return true;
}

uint16_t fs_manager_c::get_volume_id(const char* path) {
  std::lock_guard<std::mutex> g(_db_lock);
  const fs_volume_info_s* v = path ? _find_volume_locked(path, 0) : nullptr;
  return v ? v->volume_id : 0;
}

uint16_t fs_manager_c::get_volume_observer_id(const char* path) {
  std::lock_guard<std::mutex> g(_db_lock);
  const fs_volume_info_s* v = path ? _find_volume_locked(path, 0) : nullptr;
  return v ? v->observer_id : 0;
}

uint16_t fs_manager_c::_get_observer_id(uint32_t id, bool by_scenario) {
  if (by_scenario) {
    mtk_lock_c g(&_pairs_lock);
    for (const auto& [scenario, obs] : _pairs)
      if (scenario == id) return obs;
    return 0;
  }
  std::lock_guard<std::mutex> g(_db_lock);
  const fs_volume_info_s* v = _find_volume_locked(nullptr, static_cast<uint16_t>(id));
  // An id of 0 gives no observer, whatever the search found.
  return v && id ? v->observer_id : 0;
}

bool fs_manager_c::set_collector_dir(uint16_t observer_id, const char* directory) {
  multi_reader_lock_c r(_observer_lock);
  fs_observer_c* obs = _find_observer(observer_id);
  return obs && obs->set_directory(directory);
}

std::string fs_manager_c::get_collector_dir(uint16_t observer_id) {
  multi_reader_lock_c r(_observer_lock);
  fs_observer_c* obs = _find_observer(observer_id);
  return obs ? obs->get_directory() : std::string();
}

bool fs_manager_c::set_observer_journal_directory(uint16_t observer_id, const char* directory) {
  multi_reader_lock_c r(_observer_lock);
  fs_observer_c* obs = _find_observer(observer_id);
  // Only the driver is asked here. The observer's own record changes when a kind 1 event brings a
  // directory, so journals finished before that are still looked for in the old one.
  return obs && kernel_change_journal_directory(obs->connection(), observer_id, directory);
}

bool fs_manager_c::set_observer_flags(uint16_t observer_id, uint32_t flags) {
  multi_reader_lock_c r(_observer_lock);
  fs_observer_c* obs = _find_observer(observer_id);
  return obs && obs->set_flags(flags);
}

uint32_t fs_manager_c::get_observer_flags(uint16_t observer_id) {
  multi_reader_lock_c r(_observer_lock);
  fs_observer_c* obs = _find_observer(observer_id);
  return obs ? obs->get_flags() : 0;
}

void fs_manager_c::list_observer_volumes(uint16_t observer_id, std::vector<std::string>* out) {
  multi_reader_lock_c r(_observer_lock);
  if (fs_observer_c* obs = _find_observer(observer_id)) obs->list_volumes(out);
}

bool fs_manager_c::list_volume_root_dirs(uint16_t volume_id, std::vector<std::string>* out) {
  const uint16_t observer_id = _get_observer_id(volume_id, false);
  multi_reader_lock_c r(_observer_lock);
  fs_observer_c* obs = _find_observer(observer_id);
  return obs && obs->list_root_dirs(volume_id, out);
}

// ---- scenarios

bool fs_manager_c::_driver_detached() {
  mtk_lock_c g(&_resident->lock);
  // Without an earlier connection or a filter handle there is nothing that could have been
  // detached.
  if (!_driver_connected || !_filter) return false;
  unsigned char info[full_information_size] = {};
  uint32_t got = 0;
  const plat::HRESULT hr =
      plat::FilterGetInformation(_filter, plat::FilterFullInformation, info, sizeof(info), &got);
  // The driver still counts as attached if it reports at least one instance or if its reply was
  // too long. An answer with no instances, or another failure, counts as detached.
  if (hr >= 0 ? le_n::get32(info + plat::filter_full_information_instances_at) != 0 : hr == insufficient_buffer)
    return false;
  // add_root_dirs goes by this flag and not by the return value: clearing it is what makes it
  // connect again.
  _driver_connected = false;
  suspend_threads(true);
  return true;
}

bool fs_manager_c::connect_driver() {
  ZKTR_ENTRY("fs_manager_c::connect_driver");
  if (!load_driver()) return false;
  {
    mtk_lock_c g(&_resident->lock);
    if (!_filter) {
      const plat::HRESULT hr = plat::FilterCreate(capture::filter_name16, &_filter);
      // Not fatal: the port below is what requests need, and only the checks on the driver's
      // presence use this handle.
      if (hr < 0) {
        ZKTR_PRINT(TR_ERROR, "Unable to create filter handle %d.\n", int(hr));
        _filter = nullptr;
      }
    }
  }
  // A port of the driver before this load is gone.
  _port.disconnect();
  if (!_port.connect()) {
    unload_driver();
    ZKTR_PRINT(TR_ERROR, "Unable connect to driver.\n");
    return false;
  }
  // The result can be ignored: it is false only for an unconnected port, and this one has just
  // been connected.
  _configure_driver();
  _driver_connected = true;
  return true;
}

bool fs_manager_c::add_root_dirs(const std::vector<fs_scenario_root_s>& roots, uint32_t flags, uint32_t scenario_id,
                                 uint32_t mode) {
  ZKTR_ENTRY("fs_manager_c::add_root_dirs");
  single_writer_lock_c w(_observer_lock);
  // The first root's volume decides the observer for the whole call, so all roots have to lie on
  // volumes of that observer.
  const uint16_t observer_id = roots.empty() ? 0 : _get_observer_id(roots.front().volume_id, false);
  if (!observer_id) {
    ZKTR_PRINT(TR_DEBUG, "Invalid observer id: %d.\n", int(observer_id));
    return false;
  }
  _driver_detached();
  // connect_driver can reach unload_driver, which takes the observer lock for writing again on
  // this thread, so this path depends on that lock admitting its own writer.
  if (!_driver_connected && !connect_driver()) return false;
  fs_observer_c* obs = _find_observer(observer_id);
  if (!obs) {
    ZKTR_PRINT(TR_DEBUG, "Observer not found, id: %d.\n", int(observer_id));
    return false;
  }
  // An observer works in one mode at a time. Mode 0 means none is set yet and accepts the
  // requested one.
  if (obs->get_mode() != 0 && obs->get_mode() != mode) return false;
  std::vector<fs_scenario_root_s> copy = roots;
  // Brings the roots of one volume together and keeps the caller's order within it: volumes 2, 1,
  // 2 become 1, 2, 2.
  std::stable_sort(copy.begin(), copy.end(),
                   [](const fs_scenario_root_s& a, const fs_scenario_root_s& b) { return a.volume_id < b.volume_id; });
  if (!obs->is_started() && !obs->start(mode)) return false;
  if (!obs->add_root_dirs(copy, scenario_id, flags)) return false;
  {
    mtk_lock_c g(&_pairs_lock);
    // A scenario may add roots in several calls but gets one pair, so the lookup by scenario has a
    // single answer.
    if (std::none_of(_pairs.begin(), _pairs.end(), [&](const auto& p) { return p.first == scenario_id; }))
      _pairs.emplace_back(scenario_id, observer_id);
  }
  mtk_lock_c g(&_resident->lock);
  // From here on the rotation thread treats a driver that stops answering as lost.
  _resident->resident = true;
  return true;
}

bool fs_manager_c::remove_scenario(uint32_t scenario_id) {
  const uint16_t observer_id = _get_observer_id(scenario_id, true);
  if (!observer_id) return false;
  multi_reader_lock_c r(_observer_lock);
  fs_observer_c* obs = _find_observer(observer_id);
  if (!obs || !obs->stop_scenario(scenario_id)) return false;
  // The group ends with its last root directory. The observer stays registered and add_root_dirs
  // can start it again.
  if (!obs->has_root_dirs()) obs->stop();
  mtk_lock_c g(&_pairs_lock);
  std::erase_if(_pairs, [&](const auto& p) { return p.first == scenario_id; });
  return true;
}

bool fs_manager_c::change_scenario_state(uint32_t scenario_id, uint32_t request_kind, bool value) {
  const uint16_t observer_id = _get_observer_id(scenario_id, true);
  if (!observer_id) return false;
  return kernel_change_scen_state(&_port, observer_id, scenario_id, state_kind_of(request_kind), value);
}

bool fs_manager_c::write_user_event(uint16_t observer_id, const char* text, uint32_t scenario_id, uint32_t kind,
                                    uint64_t* answer) {
  if (answer) *answer = 0;
  multi_reader_lock_c r(_observer_lock);
  fs_observer_c* obs = _find_observer(observer_id);
  // Starts as zeros, so a reply shorter than 8 bytes is read as if filled up with zeros.
  unsigned char reply[8] = {};
  uint32_t got = 0;
  if (!obs || !kernel_write_user_event(obs->connection(), observer_id, text, scenario_id, kind, reply, 8, &got))
    return false;
  if (answer) *answer = le_n::get64(reply);
  return true;
}

bool fs_manager_c::write_application_event(uint16_t observer_id, const char* first, const char* second,
                                           uint32_t scenario_id, uint32_t code, uint64_t value, uint64_t* answer) {
  if (answer) *answer = 0;
  multi_reader_lock_c r(_observer_lock);
  fs_observer_c* obs = _find_observer(observer_id);
  unsigned char reply[8] = {};
  uint32_t got = 0;
  if (!obs || !kernel_write_application_event(obs->connection(), observer_id, first, second, scenario_id, code, value,
                                              reply, 8, &got))
    return false;
  if (answer) *answer = le_n::get64(reply);
  return true;
}

bool fs_manager_c::rotate_now(uint16_t observer_id, uint64_t* value) {
  std::shared_ptr<fs_observer_c> obs;
  {
    // Not across the rotation's pauses and its wait for the driver (see _rotate_journals).
    multi_reader_lock_c r(_observer_lock);
    const auto it = _observers.find(observer_id);
    // The copy keeps the observer alive after the lock is released, even if it is deleted while
    // the journal rotates.
    if (it != _observers.end()) obs = it->second;
  }
  if (!obs || !obs->is_started()) return false;
  uint64_t v = 0;
  if (!obs->rotate_journal(&v)) return false;
  if (value) *value = v;
  return true;
}

bool fs_manager_c::inject(uint32_t scenario_id) {
  ZKTR_ENTRY("fs_manager_c::inject");
  // A failed allocation costs only the list of files: the request is still sent, with a null
  // buffer of size 0.
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[inject_buffer_size]);
  if (!buf) ZKTR_PRINT(TR_ERROR, "Inject buffer allocation failed\n");
  uint32_t got = 0;
  const bool ok =
      kernel_process_opened_files(&_port, scenario_id, buf.get(), buf ? inject_buffer_size : 0, &got);
  if (ok && buf && got) {
    ZKTR_PRINT(TR_LOG, "Injected files for scenario id: %u\n", unsigned(scenario_id));
    int total = 0;
    for (size_t at = 0; at < got;) {
      std::string path;
      // Each record is a path, its zero and a 4-byte process id. For "/a" at offset 0 the id lies
      // in bytes 3 to 6 and the next record starts at 7; a record cut off by the end of the reply
      // ends the list.
      if (!text_at(buf.get(), got, at, &path) || at + path.size() + 1 + 4 > got) break;
      const uint32_t pid = le_n::get32(buf.get() + at + path.size() + 1);
      at += path.size() + 1 + 4;
      char real[260] = {};
      int size = sizeof(real);
      const char* shown = path_n::realpath(path.c_str(), real, &size) ? real : path.c_str();
      ZKTR_PRINT(TR_LOG, "Injected file: %s PID: %d\n", shown, int(pid));
      ++total;
    }
    ZKTR_PRINT(TR_LOG, "Total number of injected files: %d\n", total);
  }
  return ok;
}

bool fs_manager_c::add_sync_table_entries(uint32_t scenario_id, std::vector<fs_sync_table_entry_base_s>& entries) {
  ZKTR_ENTRY("fs_manager_c::add_sync_table_entries");
  if (entries.empty()) return false;
  struct full_s {
    fs_sync_entry_s entry;
    // Points into the caller's vector, which must not grow or shrink during the call. It leads
    // each answer back to its entry after the sort.
    fs_sync_table_entry_base_s* base;
  };
  std::vector<full_s> full;
  {
    multi_reader_lock_c r(_observer_lock);
    for (auto& b : entries) {
      full_s f{{}, &b};
      f.entry.volume_id = b.volume_id;
      f.entry.path = to_slash_path(b.path);
      // An entry whose volume has no observer is still sent, without a root directory looked up
      // for it.
      f.entry.group_id = _get_observer_id(b.volume_id, false);
      if (fs_observer_c* obs = _find_observer(f.entry.group_id))
        f.entry.root_dir_id = obs->find_root_dir_id(b.volume_id, scenario_id, f.entry.path.c_str());
      full.push_back(std::move(f));
    }
  }
  // Sorting this copy by volume and then root directory leaves the caller's order untouched.
  std::stable_sort(full.begin(), full.end(), [](const full_s& a, const full_s& b) {
    return a.entry.volume_id != b.entry.volume_id ? a.entry.volume_id < b.entry.volume_id
                                                  : a.entry.root_dir_id < b.entry.root_dir_id;
  });
  std::vector<fs_sync_entry_s> sorted;
  for (const auto& f : full) sorted.push_back(f.entry);
  // The driver returns one 32-bit index for each entry, in sorted order, hence 4 bytes per element
  // in the request below.
  std::vector<uint32_t> answer(sorted.size(), 0);
  if (!kernel_add_synchronization(&_port, sorted, answer.data(), static_cast<uint32_t>(answer.size() * 4)))
    return false;
  for (size_t i = 0; i < full.size(); ++i) {
    // The ids are written only after the whole request succeeded, so a failure leaves the caller's
    // entries as they were.
    full[i].base->id = make_sync_entry_id(full[i].entry.volume_id, full[i].entry.root_dir_id, answer[i]);
    // The engine's standard output is no log: a service has none, and a console's user reads it.
    ZKTR_PRINT(TR_DEBUG, "sync entry: %s, %" PRId64 "\n", full[i].entry.path.c_str(), int64_t(full[i].base->id));
  }
  return true;
}

bool fs_manager_c::drop_sync_tables(uint32_t scenario_id) {
  const uint16_t observer_id = _get_observer_id(scenario_id, true);
  return observer_id && kernel_drop_sync_tables(&_port, observer_id, scenario_id);
}

bool fs_manager_c::set_sync_entry_offset(uint64_t sync_entry_id, int64_t offset) {
  uint16_t volume_id = 0, root_dir_id = 0;
  uint32_t index = 0;
  split_sync_entry_id(sync_entry_id, &volume_id, &root_dir_id, &index);
  // The id does not contain the observer; it is found through the volume's present owner.
  const uint16_t observer_id = _get_observer_id(volume_id, false);
  return observer_id &&
         kernel_move_sync_offset(&_port, observer_id, volume_id, root_dir_id, index, static_cast<uint64_t>(offset));
}

bool fs_manager_c::get_file_handle(const char* path, uint64_t* handle) {
  // A bare drive root such as "C:/" is refused: it has no part beneath the root to ask for.
  if (!path || std::strlen(path) <= 3) return false;
  std::string drive;
  const char* relative = nullptr;
  if (is_drive_path(path)) {
    drive.assign(path, 3);
    relative = path + 2;
    if (relative[1] == '\\' || relative[1] == '/') ++relative;  // a doubled separator counts once
  } else {
    char root[path_n::max_path] = {};
    if (!path_n::drive_name_from_path(path, root) || !*root || std::strlen(root) > std::strlen(path)) return false;
    drive = root;
    // The last character of the root serves as the leading separator: root "/data/" and path
    // "/data/a" give "/a". The length test above keeps this position inside the path.
    relative = path + std::strlen(root) - 1;
  }
  const uint16_t observer_id = get_volume_observer_id(drive.c_str());
  const uint16_t volume_id = get_volume_id(drive.c_str());
  if (!observer_id || !volume_id) return false;
  return kernel_get_file_handle(&_port, observer_id, volume_id, relative, handle);
}

bool fs_manager_c::del_file_handle(uint64_t handle, uint32_t process_id) {
  // This value stands for no handle, as in open_beneath_capture before a request.
  if (handle == UINT64_MAX) return false;
  return kernel_delete_file_handle(&_port, handle, process_id);
}

int fs_manager_c::open_beneath_capture(const std::string& dir) {
  ZKTR_ENTRY("fs_manager_c::open_beneath_capture");
  // A drive's own root ("C:/") is asked for as its "." entry: bare roots are refused.
  std::string path = dir;
  // "C:/" becomes "C:/.", which at 4 characters passes the length test in get_file_handle.
  if (is_drive_path(path.c_str()) && path.size() <= 3) path = path.substr(0, 2) + "/.";
  uint64_t handle = UINT64_MAX;
  if (!get_file_handle(path.c_str(), &handle)) {
    ZKTR_PRINT(TR_DEBUG, "No descriptor of %s beneath capture.\n", dir.c_str());
    return -1;
  }
  // The port's descriptor goes back with its handle; the caller keeps a copy of its own.
  const int fd = ::fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
  // Given back even if the duplication failed; the caller then receives -1 from fcntl.
  del_file_handle(handle, static_cast<uint32_t>(::getpid()));
  return fd;
}

bool fs_manager_c::set_extra_parameter(uint32_t value) {
  // Uses the next parameter number after the table in _configure_driver and the same byte form as
  // its booleans, so values from 0 to 255 arrive unchanged.
  return kernel_set_cfg_parameter(&_port, 7, static_cast<uint8_t>(value), 0) >= 0;
}

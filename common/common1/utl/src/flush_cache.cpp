#include "utl/flush_cache.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>

#include "mtk/mix.h"
#include "mtk/thread.h"
#include "platform/file_cache.h"
#include "platform/last_error.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

namespace {
// Any non-null token: the host's memory state is asked for, not waited on.
int low_memory_token;
}  // namespace

// --- the strategy over the host ---------------------------------------------------

bool flush_cache_c::strategy_c::get_cache_size(uint64_t* minimum, uint64_t* maximum, uint32_t* flags) {
  return plat::get_system_file_cache_size(minimum, maximum, flags);
}

bool flush_cache_c::strategy_c::set_cache_size(uint64_t minimum, uint64_t maximum, uint32_t flags) {
  return plat::set_system_file_cache_size(minimum, maximum, flags);
}

void* flush_cache_c::strategy_c::create_low_memory_notification() { return &low_memory_token; }

bool flush_cache_c::strategy_c::query_memory_notification(void* handle, bool* low) {
  if (!handle || !low) return false;
  *low = plat::is_memory_low();
  return true;
}

void flush_cache_c::strategy_c::sleep(uint32_t milliseconds) { mix_n::sleep(static_cast<int>(milliseconds)); }

// --- limiter -----------------------------------------------------------------------

flush_cache_c::flush_cache_c() : _strategy(new stategy_default_c()) {
  ZKTR_ENTRY("flush_cache_c::flush_cache_c");
  _physical_memory = plat::physical_memory_bytes();
  if (!_physical_memory) _give_up("get Physical Memory");
  _init();
}

flush_cache_c::flush_cache_c(strategy_c* strategy, uint64_t physical_memory)
    : _physical_memory(physical_memory), _strategy(strategy ? strategy : new stategy_default_c()) {
  _init();
}

void flush_cache_c::_init() {
  ZKTR_ENTRY("flush_cache_c::_init");
  ZKTR_PRINT(TR_DEBUG, "Total Physical Memory: %" PRIu64 " bytes", _physical_memory);
  _low_memory = _strategy->create_low_memory_notification();
  if (!_low_memory) _give_up("create low memory event");
  _thread = new mtk_thread_c(_monitor, this, "flush cache", 0);
}

void flush_cache_c::_give_up(const char* what) {
  ZKTR_ENTRY("flush_cache_c::_give_up");
  const int err = static_cast<int>(plat::last_error());
  utl_stream_c text;
  ZKTR_PRINT(TR_WARNING, "Fail to %s in flush_cache_c. last error %d<%s>", what, err,
             text.add_system_error_text(false, err));
  delete _strategy;
  throw err;
}

flush_cache_c::~flush_cache_c() {
  stop();
  delete _strategy;
}

void flush_cache_c::stop() {
  {
    std::lock_guard<std::mutex> lock(_lock);
    if (!_thread) return;
    _stop = true;
  }
  _wake.notify_all();
  _thread->wait(4294967295u);
  delete _thread;
  _thread = nullptr;
  _restore_backoff_memory();
}

void flush_cache_c::start() {
  _on_create();
  _limit_cache(_max_limit, _current_min);
  _max_limit = _current_max;
  {
    std::lock_guard<std::mutex> lock(_lock);
    _started = true;
  }
  _wake.notify_all();
}

void flush_cache_c::notify_settings_changed() {
  {
    std::lock_guard<std::mutex> lock(_lock);
    _settings_changed = true;
  }
  _wake.notify_all();
}

void flush_cache_c::_set_settings(const settings_s& s) {
  ZKTR_ENTRY("flush_cache_c::_set_settings");
  if (s.mask & has_min) {
    if (s.min) {
      _current_min = s.min * MiB < 100 * MiB ? 100 * MiB : s.min * MiB;
      ZKTR_PRINT(TR_DEBUG, "current_min_cache_size_bytes is set to %" PRIu64, _current_min);
    } else {
      _current_min = 100 * MiB;
      ZKTR_PRINT(TR_DEBUG, "current_min_cache_size_bytes is set to default 100M");
    }
  }
  if (s.mask & has_max) {
    if (s.max >= 100) {
      _max_limit = s.max <= 200 ? 200 * MiB : s.max * MiB;
      ZKTR_PRINT(TR_DEBUG, "max_cache_size_bytes_limit: %" PRIu64 " MBytes", _max_limit / MiB);
    } else if (s.max) {
      _max_limit = static_cast<uint64_t>(static_cast<double>(_physical_memory) * static_cast<double>(s.max) / 100.0);
      ZKTR_PRINT(TR_DEBUG, "max_cache_size_bytes_limit: %d%% of physical memory = %" PRIu64 " bytes",
                 static_cast<int>(s.max), _max_limit);
    } else {
      _max_limit = static_cast<uint64_t>(static_cast<double>(_physical_memory) * 0.9);
      if (_physical_memory > 300 * MiB && _max_limit > _physical_memory - 300 * MiB)
        _max_limit = _physical_memory - 300 * MiB;
      ZKTR_PRINT(TR_DEBUG,
                 "MaxSystemCacheMBytes is not set, defaulting to 90%% of physical RAM (with an upper limit of "
                 "physical RAM - 300 MBytes): %" PRIu64 " bytes",
                 _max_limit);
    }
    _current_max = _max_limit;
  }
  if (s.mask & has_interval) {
    if (s.interval) {
      _sample_interval = s.interval * 1000;
      ZKTR_PRINT(TR_DEBUG, "Sample Interval: %u (msecs)", _sample_interval);
    } else {
      ZKTR_PRINT(TR_DEBUG, "Sample Interval is not set. Setting the cache limits only one time");
    }
  }
  if (s.mask & has_backoff) {
    _backed_off = 0;
    _backoff_step = s.backoff * MiB;
    if (s.backoff)
      ZKTR_PRINT(TR_DEBUG, "backoff_bytes_on_low_memory_notification: %" PRIu64 " MBytes", s.backoff);
    else
      ZKTR_PRINT(TR_DEBUG, "backoff_bytes_on_low_memory_notification is not set. Will not back off on low memory events.");
  }
  if (s.mask & has_threshold) {
    if (s.threshold) {
      _update_threshold = s.threshold * MiB;
      ZKTR_PRINT(TR_DEBUG, "cache_update_threshold_bytes: %" PRIu64 " MBytes\n", s.threshold);
    } else {
      _update_threshold = 100 * MiB;
      ZKTR_PRINT(TR_DEBUG, "cache_update_threshold_bytes is not set.  Defaulting to 100 MBytes.\n");
    }
  }
}

void flush_cache_c::_limit_cache(uint64_t maximum, uint64_t minimum) {
  ZKTR_ENTRY("flush_cache_c::_limit_cache");
  uint32_t flags = 0;
  _strategy->get_cache_size(&_current_min, &_current_max, &flags);
  ZKTR_PRINT(TR_DEBUG, "Current System File Cache size in bytes: Max[%" PRIu64 "] Min[%" PRIu64 "]", _current_max,
             _current_min);
  ZKTR_PRINT(TR_DEBUG, "Attempting to set System File Cache in bytes to: Max[%" PRIu64 "] Min[%" PRIu64 "]", maximum,
             minimum);
  minimum -= minimum % MiB;
  maximum -= maximum % MiB;
  if (maximum < minimum + 100 * MiB) maximum = minimum + 100 * MiB;
  if (maximum > _max_limit) {
    maximum = _max_limit;
    ZKTR_PRINT(TR_DEBUG, "The attempted maximum System File Cache size exceeds limit.  Using the limit: %" PRIu64 " bytes",
               _max_limit);
  }
  if (maximum > _current_max + _update_threshold || _current_max > maximum + _update_threshold) {
    ZKTR_PRINT(TR_DEBUG, "Setting the System File Cache in bytes to: Max[%" PRIu64 "] Min[%" PRIu64 "]", maximum, minimum);
    if (_strategy->set_cache_size(minimum, maximum, 0x1 /* FILE_CACHE_MAX_HARD_ENABLE */)) {
      _strategy->get_cache_size(&_current_min, &_current_max, &flags);
    } else if (const uint32_t err = plat::last_error()) {
      ZKTR_PRINT(TR_DEBUG, "SetSystemFileCacheSize failed with error code %08X", err);
    }
  } else {
    ZKTR_PRINT(TR_DEBUG,
               "Not updating the System File Cache limits because they are within %" PRIu64
               " bytes of the current setting.",
               _update_threshold);
  }
}

void flush_cache_c::_give_back() {
  ZKTR_ENTRY("flush_cache_c::_give_back");
  ZKTR_PRINT(TR_DEBUG, "Low memory condition no longer exists, restoring maximum cache size.\n");
  ZKTR_PRINT(TR_DEBUG, "Current Backoff: %" PRIu64 " Bytes | System Cache Limit: %" PRIu64 " Bytes\n", _backed_off,
             _current_max);
  // A step of 0 (settings changed while backed off) gives everything back at once.
  uint64_t back = _backoff_step && _backoff_step < _backed_off ? _backoff_step : _backed_off;
  _current_max += back;
  _backed_off -= back;
}

void flush_cache_c::_backoff_for_low_memory() {
  ZKTR_ENTRY("flush_cache_c::_backoff_for_low_memory");
  bool low = false;
  _strategy->query_memory_notification(_low_memory, &low);
  if (low) {
    if (_backoff_step < _current_max) {
      _backed_off += _backoff_step;
      _current_max -= _backoff_step;
    } else if (_current_max - _current_min - 100 * MiB < _physical_memory) {
      _backed_off += _current_max - _current_min - 100 * MiB;
      _current_max = _current_min + 100 * MiB;
    }
    ZKTR_PRINT(TR_DEBUG, "Low memory threshold triggered, backing off cache %" PRIu64 " bytes\n", _backed_off);
    ZKTR_PRINT(TR_DEBUG, "Setting System Cache limit to: %" PRIu64 " bytes\n", _current_max);
  } else {
    _give_back();
  }
  _limit_cache(_current_max, _current_min);
}

void flush_cache_c::_restore_backoff_memory() {
  ZKTR_ENTRY("flush_cache_c::_restore_backoff_memory");
  while (_backed_off) {
    ZKTR_PRINT(TR_DEBUG, "Restore back off memory, remaining %" PRIu64 " bytes.", _backed_off);
    _give_back();
    _limit_cache(_current_max, _current_min);
  }
  ZKTR_PRINT(TR_DEBUG, "Restoring back off memory is completed.");
}

void flush_cache_c::_monitor(void* arg) {
  auto* self = static_cast<flush_cache_c*>(arg);
  std::unique_lock<std::mutex> lock(self->_lock);
  self->_wake.wait(lock, [self] { return self->_started || self->_stop; });
  auto last_sample = std::chrono::steady_clock::now();
  while (!self->_stop) {
    // Waits for stop or a settings change, asking for the memory state
    // between; the sample interval (when set) ends the wait as well.
    const uint32_t interval = self->_sample_interval;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(low_memory_poll_ms);
    const auto sample_due = last_sample + std::chrono::milliseconds(interval);
    if (interval && sample_due < until) until = sample_due;
    self->_wake.wait_until(lock, until, [self] { return self->_stop || self->_settings_changed; });
    if (self->_stop) break;
    if (self->_settings_changed) {
      self->_settings_changed = false;
      lock.unlock();
      {
        ZKTR_ENTRY("flush_cache_c::_monitor");
        ZKTR_PRINT(TR_DEBUG, "Settings changed, updating settings\n");
      }
      self->_on_settings_changed();
      lock.lock();
      continue;
    }
    lock.unlock();
    bool low = false;
    self->_strategy->query_memory_notification(self->_low_memory, &low);
    if (low) {
      {
        ZKTR_ENTRY("flush_cache_c::_monitor");
        ZKTR_PRINT(TR_DEBUG, "Low Memory Notification received.\n");
      }
      self->_backoff_for_low_memory();
      self->_strategy->sleep(10000);
      last_sample = std::chrono::steady_clock::now();
    } else if (interval && std::chrono::steady_clock::now() >= sample_due) {
      last_sample = std::chrono::steady_clock::now();
      if (self->_backed_off) self->_backoff_for_low_memory();
    }
    lock.lock();
  }
}

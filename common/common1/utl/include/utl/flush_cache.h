// Caps the system file cache and keeps a thread, "flush cache", that lowers
// the cap step by step while the host is low on memory and raises it again
// when the condition is gone. The system calls go through a replaceable
// strategy, so that the policy runs without them.
//
// Abstract: the owner derives, supplies the settings in _on_create (through
// _set_settings) and calls start(). Construction failures throw an int.
// A derived class calls stop() first thing in its destructor, so that the
// thread never calls into a part already destroyed.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

class mtk_thread_c;

class flush_cache_c {
 public:
  static constexpr uint64_t MiB = 1024ull * 1024;

  // Which members of settings_s are present.
  enum : uint32_t { has_max = 0x01, has_min = 0x02, has_backoff = 0x04, has_threshold = 0x08, has_interval = 0x10 };
  struct settings_s {
    uint64_t max = 0;        // 1-99: percent of physical memory; 100 and more: MB; 0: default
    uint64_t min = 0;        // MB
    uint64_t backoff = 0;    // MB
    uint64_t threshold = 0;  // MB
    uint32_t interval = 0;   // seconds
    uint32_t mask = 0;
  };

  class strategy_c {
   public:
    virtual bool get_cache_size(uint64_t* minimum, uint64_t* maximum, uint32_t* flags);
    virtual bool set_cache_size(uint64_t minimum, uint64_t maximum, uint32_t flags);
    virtual void* create_low_memory_notification();
    virtual bool query_memory_notification(void* handle, bool* low);
    virtual void sleep(uint32_t milliseconds);
    virtual ~strategy_c() = default;
  };

  flush_cache_c();
  // Takes over the strategy; physical memory in bytes as the host has it.
  flush_cache_c(strategy_c* strategy, uint64_t physical_memory);
  virtual ~flush_cache_c();
  flush_cache_c(const flush_cache_c&) = delete;
  flush_cache_c& operator=(const flush_cache_c&) = delete;

  virtual void _on_create() = 0;
  virtual void _on_settings_changed() = 0;

  void start();
  void notify_settings_changed();
  // Ends the thread (once); what was backed off is given back.
  void stop();

  void _set_settings(const settings_s& settings);
  void _limit_cache(uint64_t maximum, uint64_t minimum);
  void _backoff_for_low_memory();
  void _restore_backoff_memory();

  uint64_t max_limit() const { return _max_limit; }
  uint64_t current_max() const { return _current_max; }
  uint64_t current_min() const { return _current_min; }
  uint64_t backoff_step() const { return _backoff_step; }
  uint64_t backed_off() const { return _backed_off; }
  uint64_t update_threshold() const { return _update_threshold; }
  uint32_t sample_interval() const { return _sample_interval; }
  uint64_t physical_memory() const { return _physical_memory; }
  // How often the thread asks the low-memory notification between wake-ups.
  static constexpr uint32_t low_memory_poll_ms = 1000;

 private:
  void _init();
  // Traces the last error with what failed, drops the strategy and throws
  // the error: the limiter cannot work without that resource.
  [[noreturn]] void _give_up(const char* what);
  void _give_back();
  static void _monitor(void* self);

  uint64_t _max_limit = 0;
  uint64_t _current_max = 0;
  uint64_t _current_min = 0;
  uint64_t _backoff_step = 0;
  uint64_t _backed_off = 0;
  uint64_t _update_threshold = 0;
  uint32_t _sample_interval = 0;
  uint64_t _physical_memory = 0;
  // The stop and settings-changed events, and the started event.
  std::mutex _lock;
  std::condition_variable _wake;
  bool _stop = false;
  bool _settings_changed = false;
  bool _started = false;
  void* _low_memory = nullptr;
  mtk_thread_c* _thread = nullptr;
  strategy_c* _strategy = nullptr;
};

// The strategy over the system's calls.
class stategy_default_c : public flush_cache_c::strategy_c {};

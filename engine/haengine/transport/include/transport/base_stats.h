// The base of every statistics object of the engine: a critical section that
// guards the derived counters, and the operations every kind offers.
#pragma once
#include <cstdint>
#include <utility>

#include "mtk/sync.h"

class utl_stream_c;
class xml_item_c;

class base_stats_c {
 public:
  base_stats_c() = default;
  virtual ~base_stats_c();
  base_stats_c(const base_stats_c&) = delete;
  base_stats_c& operator=(const base_stats_c&) = delete;

  // Appends a one-line summary; most kinds have none.
  virtual void get_runtime_info(utl_stream_c& stream) { (void)stream; }
  // Writes the statistics into item (attributes and children).
  virtual bool to_xml(xml_item_c* item) = 0;
  // Reads them from item; false when required data are missing or out of range.
  virtual bool from_xml(xml_item_c* item) = 0;
  // Each kind first checks that other is of its own class (see _wrong_type).
  virtual bool copy(base_stats_c* other) = 0;
  // flag narrows the comparison where a kind uses it; handed on unchanged.
  virtual bool is_equal(base_stats_c* other, bool flag) = 0;

  mtk_crit_section_c& stats_lock() { return _cs; }

 protected:
  // The error trace of copy and is_equal handed another kind of statistics;
  // always false.
  static bool _wrong_type(const char* class_name);
  // The guard of every kind's copy and is_equal: null when the call is
  // answered already (*answer false without another object or for another
  // kind, which is traced; true for this object itself), else the other as
  // the caller's kind T.
  template <class T>
  T* _other_as(base_stats_c* other, const char* class_name, bool* answer) {
    *answer = other == this;
    if (!other || other == this) return nullptr;
    auto* o = dynamic_cast<T*>(other);
    if (!o) *answer = _wrong_type(class_name);
    return o;
  }

  // f(the other as T), unless _other_as answers the call itself.
  template <class T, class F>
  bool _with_other(base_stats_c* other, const char* class_name, F&& f) {
    bool answer;
    T* o = _other_as<T>(other, class_name, &answer);
    return o ? f(o) : answer;
  }

  // One field read or written under _cs: the one-line accessors of every kind.
  template <class T>
  T _get_locked(const T& field) {
    mtk_lock_c l(&_cs);
    return field;
  }
  template <class T, class V>
  void _set_locked(T& field, V&& value) {
    mtk_lock_c l(&_cs);
    field = std::forward<V>(value);
  }

  mtk_crit_section_c _cs;
};

// The getter and setter of one field under the statistics' section, defined
// out of the class that declares them.
#define HA_STATS_LOCKED_FIELD(cls, type, getter, setter, field) \
  type cls::getter() { return _get_locked(field); }             \
  void cls::setter(type value) { _set_locked(field, value); }

// Told by a connection after each file packet it sends.
class send_file_progress_c {
 public:
  virtual ~send_file_progress_c() = default;
  // name: the file being sent; packet_bytes: what went out; source_bytes:
  // what the packet consumed of the file.
  virtual void on_packet_sent(const char* name, uint64_t packet_bytes, uint64_t source_bytes) = 0;
};

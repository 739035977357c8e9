// The HA statistics of a scenario: the is-alive checking (active or
// suspended, and why), the last check, the switched-over VM, and the HA state
// shared by the forward and the backward scenario of one protected server
// through one process-wide, reference-counted host record.
//
//   ha_stats_c forward(5, 9), backward(9, 5);   // one host record
//   forward.set_ha_state();                      // backward reads 0
#pragma once
#include <cstddef>
#include <cstdint>

#include "stats/stats_clock.h"
#include "transport/base_stats.h"

class ha_host_stats_c : public base_stats_c {
 public:
  enum state_e : uint32_t { st_stable = 0, st_taking_over = 1, st_releasing = 2, st_no_record = 3 };

  // A listed record whose second id equals second or whose first id equals
  // first, with one more reference; else a new listed one.
  static ha_host_stats_c* create_host_stats(uint32_t first, uint32_t second);
  // The first listed record carrying id, with one more reference; null when none.
  static ha_host_stats_c* get_host_stats(uint32_t id);
  // Listed records, for tests.
  static size_t listed_count();

  // An unlisted record (ids 0), deleted by its owner, never released.
  ha_host_stats_c() = default;
  // Drops one reference of a listed record; the last one deletes it.
  void release();

  uint32_t get_state();
  void set_state(uint32_t state);
  uint32_t first_id() const { return _first; }
  uint32_t second_id() const { return _second; }

  bool to_xml(xml_item_c* item) override;
  bool from_xml(xml_item_c* item) override;
  bool copy(base_stats_c* other) override;
  bool is_equal(base_stats_c* other, bool flag) override;

 private:
  ha_host_stats_c(uint32_t first, uint32_t second) : _first(first), _second(second) {}
  // The listed record of either id, with one more reference; null when none.
  // Under the list's lock.
  static ha_host_stats_c* _referenced(uint32_t first, uint32_t second);
  int32_t _references = 1;  // under the list's lock
  uint32_t _first = 0;
  uint32_t _second = 0;
  uint32_t _state = st_stable;
};

class ha_stats_c : public base_stats_c {
 public:
  enum suspend_reason_e : uint32_t { susp_manual = 0, susp_auto = 1, susp_both = 2, susp_none = 3 };

  // With both ids non-zero the shared record of the pair; otherwise none.
  ha_stats_c(uint32_t first_id, uint32_t second_id);
  ~ha_stats_c() override;

  // The shared HA state, or 3 without a record.
  uint32_t get_ha_state();
  // Back to stable (0) when there is a record.
  void set_ha_state();
  ha_host_stats_c* host_stats();

  void suspend_is_alive(bool manual);
  void set_suspend_reason(uint32_t reason);
  void resume_is_alive();
  bool is_alive_active(uint32_t* reason = nullptr);
  int64_t get_last_good_check();
  void set_last_good_check(int64_t seconds);
  bool if_last_check_ok();
  void set_last_check_result(bool ok);
  bool is_switched_over_vm_running();
  void set_switched_over_vm_running(bool running);
  int64_t get_switchover_time();
  void set_switchover_time(int64_t time);

  bool to_xml(xml_item_c* item) override;
  bool from_xml(xml_item_c* item) override;
  bool copy(base_stats_c* other) override;
  bool is_equal(base_stats_c* other, bool flag) override;

 private:
  // An unlisted record of this object's own (from_xml, copy); the lock is held.
  ha_host_stats_c* _own_host();
  ha_host_stats_c* _host = nullptr;
  bool _listed = false;  // _host is a counted reference into the shared list
  bool _is_alive = false;
  uint32_t _suspend_reason = susp_none;
  int64_t _last_good_check = 0;
  bool _last_check_result = false;
  bool _vm_running = false;
  int64_t _switchover_time = 0;
};

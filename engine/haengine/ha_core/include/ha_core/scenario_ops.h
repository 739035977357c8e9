// The process-wide registry of running scenario operations: one operation at
// a time per (scenario id, host index). The scenario runtime registers its
// runs, the HA tasks theirs; a second operation on a held key is refused.
//
//   scenario_op_lock_c registration(12, 2, z_cmd::add_ha_resources);
//   if (!registration.registered_by_me(nullptr)) return false;   // refused
//   // ... the key is released when registration goes, on every road
#pragma once
#include <cstdint>
#include <utility>

using scenario_op_key_t = std::pair<uint32_t, uint64_t>;

class scenario_op_lock_c {
 public:
  // Registers code for the key unless the key is registered already (then
  // the operation is refused with "WM04500", unless quiet: the caller says it).
  scenario_op_lock_c(uint32_t scenario_id, uint64_t host_index, int32_t code, bool quiet = false);
  // Only the holder that inserted the key removes it.
  ~scenario_op_lock_c();
  scenario_op_lock_c(const scenario_op_lock_c&) = delete;
  scenario_op_lock_c& operator=(const scenario_op_lock_c&) = delete;
  // The code stored for the key and whether this holder inserted it.
  bool registered_by_me(int32_t* code) const;
  // The code that held the key when this holder was refused (0 otherwise).
  int32_t holder_code() const { return _holder; }
  void release();
  // The code registered for the key, 0 when none.
  static int32_t registered(uint32_t scenario_id, uint64_t host_index);
  // The message id of an operation's display name; null when it has none.
  static const char* display_message(int32_t code);

 private:
  scenario_op_key_t _key;
  int32_t _code;
  int32_t _holder = 0;
  bool _was_registered = false;
  bool _inserted = false;
};

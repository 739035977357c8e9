// What a witness keeps: one lease per HA pair (its forward scenario), held by
// one host's address until a moment of the witness's monotonic clock. The
// master renews its own; a replica takes it over only once it has lapsed,
// and never from a witness that has not yet been up for a lease's length
// (it forgot, at its start, whom it had granted). Everything lives in
// memory: a restarted witness begins with no lease.
//
//   lease_table_c table(clock.mono_ms());
//   z_command_c* answer = table.answer(pair, command, clock.mono_ms());   // HAWitnessLease's answer
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class z_command_c;

class lease_table_c {
 public:
  explicit lease_table_c(int64_t started_ms) : _started_ms(started_ms) {}

  struct verdict_s {
    bool granted = false;
    std::string holder;  // whose the lease is after the ask ("" for nobody's)
    int64_t left_ms = 0;
    bool changed = false;  // the holder is another than before
  };
  // One ask (witness_lease_n::renew, take_over or release) of holder for
  // lease_ms; values outside the bounds are refused.
  verdict_s ask(uint32_t pair, const std::string& holder, uint32_t kind, int64_t lease_ms, int64_t now_ms);
  // The answer to an HAWitnessLease (null for any other command); the
  // values are the peer's and checked here. *said: a line for the witness's
  // output when the lease changed hands, else left empty.
  z_command_c* answer(uint32_t pair, z_command_c& command, int64_t now_ms, std::string* said = nullptr);

 private:
  struct lease_s {
    std::string holder;
    int64_t expires_ms = 0;
  };
  const int64_t _started_ms;
  std::mutex _lock;
  std::map<uint32_t, lease_s> _leases;
};

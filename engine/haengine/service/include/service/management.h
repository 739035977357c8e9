// The management side's way into the engine: the receivers of general (kind 0)
// and loose (kind 8) management connections, and the executor of general
// commands that reach a scenario along its tree. The program's executor
// provides it through the engine environment's "management"; absent, those
// connections are refused and such commands are answered as not available.
#pragma once
#include <cstdint>

class z_command_c;
class z_receiver_c;

namespace rep_conn_man_n {
class scenario_receivers_c;
}

class management_c {
 public:
  virtual ~management_c() = default;
  // The receiver of an accepted connection of that kind, owned by its
  // connection; null for a kind it does not take. scenarios: how the
  // connection reaches scenarios (null: it does not).
  virtual z_receiver_c* new_receiver(int32_t kind, rep_conn_man_n::scenario_receivers_c* scenarios) = 0;
  // Runs one general command; *answer receives the answer (the caller's) or null.
  virtual bool execute(z_command_c& command, z_command_c** answer) = 0;
  // At the end of the program, while the transport's threads still run: the
  // connections of its receivers are closed and their receivers gone, or the
  // limit passed (what is left is traced).
  virtual void end_connections(uint32_t limit_ms) { (void)limit_ms; }
};

// What the transport takes from the program that runs it: the NAT manager
// that outgoing connections to a peer behind NAT dial through. It is the
// transport's part of the engine's environment (service/engine_env.h), which
// installs it; a transport used alone, or a test, installs its own.
//
//   transport_env_s env;
//   env.nat_manager = &manager;
//   transport_env_scope_c scope(env);   // installed until the scope ends
#pragma once
#include <atomic>
#include <cstdint>

#include "utl/installed.h"

class nat_manager_c;

// The bytes that connections hold to receive frames, against one bound: a
// peer may announce a large frame and fill it slowly, and many such peers
// must not take the host's memory. A connection whose frame does not fit
// ends; the others go on.
class receive_memory_c {
 public:
  explicit receive_memory_c(uint64_t limit) : _limit(limit) {}
  // False (nothing taken) when bytes would pass the bound.
  bool reserve(uint64_t bytes);
  void release(uint64_t bytes);
  uint64_t held() const { return _held.load(); }
  uint64_t limit() const { return _limit.load(); }
  // A new bound for what is reserved from now on; what is held stays held.
  void set_limit(uint64_t limit) { _limit.store(limit); }

  // "MaxReceiveMemoryMBytes" (default 1024), kept by the configuration.
  static uint64_t configured_limit();
  static constexpr uint64_t default_limit_mbytes = 1024;

 private:
  std::atomic<uint64_t> _limit;
  std::atomic<uint64_t> _held{0};
};

struct transport_env_s {
  // Null: no NAT, every connection is dialled directly.
  std::atomic<nat_manager_c*> nat_manager{nullptr};
  // Null: the process's own account, bounded by the configuration.
  std::atomic<receive_memory_c*> receive_memory{nullptr};
  // Set when the listening side stops (zknet_receiver_manager_c::_interrupt):
  // every accept loop of this environment ends and the NAT links stop waiting;
  // never cleared (but by the tests, between two tests).
  std::atomic<bool> accept_interrupted{false};
};

// The installed environment's receive account, else the process's own.
receive_memory_c& receive_memory();

// The data and the directory entry of a received file (an engine path) on
// disk, through the file-system seam (platform/fs.h): a receiver that moves a file into its place
// makes it durable again there before it is acknowledged. False with errno set.
bool make_received_file_durable(const char* name);

// The installed environment's part, else the process's own empty one.
transport_env_s& transport_env();

// Installs env for its lifetime and then puts back what was installed.
// Installed before the threads that read it start, removed after they ended.
using transport_env_scope_c = installed_scope_ct<transport_env_s>;

// The two faces through which the engine's parts report user-visible
// messages, low enough for every part to include.
//
// notify_sink_i is one scenario's host: a running scenario's context
// (replication/scenario_context.h) is the one that implements it, and the
// parts below the context (synchronisation, the content maps, the replica's
// observers) take it from their host interface or their maker:
//
//   void file_sync_c::_on_open_failure(file_sync_host_i& host, const std::string& path) {
//     host.notifications().notify("ER00117", {path});
//   }
//
// notifier_i is the process's notifier, for the parts that serve every
// scenario at once (change capture, the system-state worker): they name the
// scenario and host of each message, and may post for a scenario whose object
// is gone or was never made (-1 is the system-wide entry). haengine_notifier
// implements it once (process_notifier()); tests give their own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class message_c;

class notify_sink_i {
 public:
  virtual ~notify_sink_i() = default;
  // The message of that id, its parameters filling the placeholders.
  virtual void notify(const char* id, const std::vector<std::string>& params) = 0;
};

class notifier_i {
 public:
  virtual ~notifier_i() = default;
  // The message of that id for the scenario's host, built from the message store.
  virtual void post(int64_t scenario_id, uint64_t host_index, const char* id,
                    const std::vector<std::string>& params) = 0;
  // A message built already.
  virtual void post(int64_t scenario_id, uint64_t host_index, const message_c& message) = 0;
};

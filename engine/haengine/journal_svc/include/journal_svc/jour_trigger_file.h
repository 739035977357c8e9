// Runs the user's trigger script when a file whose name matches the host's
// trigger pattern (TriggerFile's TargetFile, a wildcard) is created or given
// that name by a rename. Change capture holds one on the master (captured
// events), every journal executor one on a replica (applied events). The
// pattern, the script and its arguments are read again at every event, so
// property changes apply at once.
//
//   jour_trigger_file_c trigger(&conf, 2, notify);   // host index 0: off
//   observers.add_observer(&trigger);
//
// A scenario whose configuration is replaced while capture may still hold the
// observer (a new Run after a stop that capture refused) gives it a way to the
// configuration in force instead: it then never keeps a configuration of its own.
//
// The script runs with an argument vector, never through a shell. On a
// replica with "EnableAuth" it runs in the account of the host's stored
// credential, which goes to the process runner only: never on the argument
// vector, in the environment or in a trace.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "journal/journal_neighbours.h"
#include "utl/exec.h"
#include "utl/stream.h"

class scenario_conf_c;

class jour_trigger_file_c : public journal_observer_c {
 public:
  // A message for (scenario id, host index) with its parameters.
  using notify_fn = std::function<void(uint32_t scenario_id, uint64_t host_index, const char* id,
                                       const std::vector<std::string>& params)>;

  struct credential_s {
    utl_stream_c domain;
    utl_stream_c user;
    utl_stream_c password;
  };

  // Hands the configuration in force (null: none) to the function, for the
  // length of the call.
  using conf_access_fn = std::function<void(const std::function<void(scenario_conf_c*)>&)>;

  jour_trigger_file_c(scenario_conf_c* conf, uint64_t host_index, notify_fn notify);
  jour_trigger_file_c(conf_access_fn with_conf, uint64_t host_index, notify_fn notify);
  ~jour_trigger_file_c() override;
  jour_trigger_file_c(const jour_trigger_file_c&) = delete;
  jour_trigger_file_c& operator=(const jour_trigger_file_c&) = delete;

  void update_on_success(journal_event_c* event, uint64_t time) override;

  uint32_t scenario_id() const { return _scenario_id.load(); }

 protected:
  // Starts the script through the process runner; credential null runs it in
  // the engine's own account. Tests wait for the script here.
  virtual bool _execute(exec_c& exec, exec_c::quoted_args_c& args, const credential_s* credential);

 private:
  utl_stream_c _script_path;
  utl_stream_c _script_args;
  utl_stream_c _pattern;
  std::atomic<uint32_t> _scenario_id{0};
  uint64_t _host_index;
  conf_access_fn _with_conf;
  notify_fn _notify;
};

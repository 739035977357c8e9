// The switch-over tasks' tests: a core whose peer, network resources,
// application services and scenario runtime are scripted and recorded in one
// log, in the order the task asked for them; scripts are real stub scripts.
#pragma once
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ha_core/resource_tasks.h"
#include "ha_core/zkha.h"
#include "ha_core_fixture.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"

namespace ha_core_test {

// One HA command to a peer, with the values the tasks put in.
struct peer_command_s {
  int32_t type;
  uint64_t to;
  // Holds a key only for a value the command carried, so a test can tell a missing value from a 0.
  // The map sorts by name, capitals first: a hand-over reads back as HostIndex, SwitchoverTime,
  // Timestamp, run_reverse_scenario, whatever order the task added them in.
  std::map<std::string, std::string> values;
};

// An override that records does so before it returns its scripted answer, so a refused call is in
// the log as well. The bool switches and on_add are read without the mutex and have to be set
// between runs, not during one; only the two records are guarded, since a queue's thread may add
// while the test reads.
class switch_core_c : public zkha_c {
 public:
  // Ended here and not left to the base: a task still running calls this class's overrides and
  // writes _log under _m, and both are gone once this object's own part is destroyed.
  ~switch_core_c() override { end_queues(); }

  // What the test scripts.
  bool release_ok = true, add_ok = true, stop_services_ok = true, start_services_ok = true;
  bool start_scenario_ok = true, send_ok = true, db_alive = false;
  // Read while the resources are added (a value the activation changed by then).
  std::function<void()> on_add;

  // Returns a copy, so a test can walk or compare it while a task goes on adding.
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> l(_m);
    return _log;
  }
  std::vector<peer_command_s> peer() {
    std::lock_guard<std::mutex> l(_m);
    return _peer;
  }
  // The log's entries that begin with prefix.
  std::vector<std::string> logged(const std::string& prefix) {
    // Works on log()'s copy and takes no lock itself: _m is not recursive, so holding it around
    // log() would block.
    std::vector<std::string> out;
    for (const std::string& e : log())
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }

  bool _send_ha_command(scenario_conf_c&, uint64_t to, z_command_c& command) override {
    peer_command_s c{command.get_type(), to, {}};
    z_data_c* d = command.data();
    int32_t state = 0;
    uint64_t index = 0;
    uint32_t u = 0;
    bool b = false;
    // The variables serve several names below, but each is used only right after a read that
    // succeeded, so what an earlier read left in one is not recorded under the next name. A State
    // of 0 is kept as "0".
    if (d->get_generic_value("State", state)) c.values["State"] = std::to_string(state);
    if (d->get_generic_value("HostIndex", index)) c.values["HostIndex"] = std::to_string(index);
    if (d->get_generic_value("Timestamp", u)) c.values["Timestamp"] = std::to_string(u);
    if (d->get_generic_value("SwitchoverTime", u)) c.values["SwitchoverTime"] = std::to_string(u);
    if (d->get_generic_value("Type", u)) c.values["Type"] = std::to_string(u);
    if (d->get_generic_value("run_reverse_scenario", b)) c.values["run_reverse_scenario"] = b ? "1" : "0";
    if (d->get_generic_value("Failover", b)) c.values["Failover"] = b ? "1" : "0";
    if (d->get_generic_value("HandBack", b)) c.values["HandBack"] = b ? "1" : "0";
    // Must come before the lock below: add() takes _m itself and would block if it were already
    // held. The two records are therefore filled in two steps, the log first.
    add(std::string(z_command_c::name_by_type(command.get_type())) + " ->" + std::to_string(to));
    std::lock_guard<std::mutex> l(_m);
    _peer.push_back(c);
    return send_ok;
  }
  // The network-resources manager of one operation, made for a platform host.
  struct net_resources_d : ha_net_resources_i {
    net_resources_d(switch_core_c& core, uint64_t platform) : core(core), platform(platform) {}
    bool add_net_res(scenario_conf_c&, uint64_t host, bool undo, int32_t, const uint32_t*) override {
      // Runs before the entry and the answer, so the hook sees the state the activation has at
      // that moment. It is tested first because calling an empty std::function throws.
      if (core.on_add) core.on_add();
      // The manager's platform host comes first, then the call's host: a manager made for 2,
      // called for host 1 with undo after set_last_holder(released), logs "add_net_res 2 1 undo
      // released".
      core.add("add_net_res " + std::to_string(platform) + " " + std::to_string(host) + (undo ? " undo" : "") +
               (holder == net_res_holder_e::released ? " released"
                : holder == net_res_holder_e::lost   ? " lost"
                                                     : ""));
      return core.add_ok;
    }
    void set_last_holder(net_res_holder_e h) override { holder = h; }
    bool release_net_res(scenario_conf_c&, uint64_t host, bool undo, bool progress, bool management) override {
      core.add("release_net_res " + std::to_string(host) + (undo ? " undo" : "") + (progress ? " progress" : "") +
               (management ? " management" : ""));
      return core.release_ok;
    }
    switch_core_c& core;
    uint64_t platform;
    // Belongs to this one manager: set_last_holder has to come before add_net_res on the same
    // object, as the next _net_resources call makes a new one that is back at unknown, which adds
    // no word to the entry.
    net_res_holder_e holder = net_res_holder_e::unknown;
  };
  std::unique_ptr<ha_net_resources_i> _net_resources(uint64_t platform) override {
    return std::make_unique<net_resources_d>(*this, platform);
  }
  bool start_services(const app_check_s& app, bool with_mount) override {
    add(std::string("start_services") + (with_mount ? " mount" : ""));
    return start_services_ok;
  }
  bool start_services_after_fail(scenario_conf_c&, bool&, bool app_flag, uint32_t, bool, bool option, std::string*,
                                 uint64_t index) override {
    // The two flags are written as digits without a blank, app_flag first:
    // "start_services_after_fail 10 2" is app_flag true, option false, index 2. The bool
    // references are left as the caller set them.
    add("start_services_after_fail " + std::to_string(app_flag) + std::to_string(option) + " " + std::to_string(index));
    return start_services_ok;
  }
  bool stop_services(const app_check_s& app, bool) override {
    add("stop_services" + (app.name.empty() ? std::string() : " " + app.name));
    return stop_services_ok;
  }
  // Not logged, so a task's alive checks do not show in the order the tests compare.
  bool is_alive(const app_check_s&, bool, std::string*) override { return db_alive; }

  void _save_state_on_disk(const std::vector<service_entry_s>*) override { add("save_state"); }
  void set_task_on_restart(uint32_t id, uint64_t host, bool flag) override {
    add("task_on_restart " + std::to_string(flag));
  }
  // add() returns nothing, so the comma makes the answer true after the entry is written.
  bool mark_replication_end(uint32_t id) override { return add("mark_replication_end " + std::to_string(id)), true; }
  bool prepare_switchover(uint32_t, uint64_t) override { return true; }
  bool stop_scenario(uint32_t id, uint64_t host, bool for_switchover) override {
    add("stop " + std::to_string(id) + "/" + std::to_string(host) + (for_switchover ? " for switch-over" : ""));
    return true;
  }
  bool start_scenario(uint32_t id, uint32_t timestamp, bool resync) override {
    add("start " + std::to_string(id) + " at " + std::to_string(timestamp) + (resync ? " resync" : ""));
    return start_scenario_ok;
  }
  bool send_command(uint32_t, z_command_c& command, uint64_t host) override {
    bool automatic = false;
    command.data()->get_generic_value("Auto", automatic);
    // "own" tells this host's commands to itself or its scenario from those of _send_ha_command;
    // they do not enter _peer, and send_ok has no effect on them. The number is the command's
    // recipient, not the host argument.
    add(std::string("own ") + z_command_c::name_by_type(command.get_type()) + " ->" +
        std::to_string(command.recipient_id()) + (automatic ? " Auto" : ""));
    return true;
  }
  bool clear_txf(uint32_t, uint64_t) override { return true; }
  void set_switchover_time(uint32_t id, uint32_t) override { add("switchover_time " + std::to_string(id)); }

  void clear() {
    // Both records go under one lock; the scripted answers stay as set.
    std::lock_guard<std::mutex> l(_m);
    _log.clear();
    _peer.clear();
  }
  void add(const std::string& e) {
    std::lock_guard<std::mutex> l(_m);
    _log.push_back(e);
  }

 private:
  std::mutex _m;
  std::vector<std::string> _log;
  std::vector<peer_command_s> _peer;
};

// A stub script that ends with the exit code; its runs leave lines in ran.
inline std::string stub_script(const std::string& dir, const std::string& name, int exit_code) {
  const std::string path = dir + "/" + name + ".sh";
  // The line is written before the exit, so a script that fails leaves one too, and >> keeps the
  // runs in order until the test removes the file. The temporary stream closes at the end of this
  // statement, so the script is complete before it is run.
  std::ofstream(path) << "#!/bin/sh\necho " << name << " >> " << dir << "/ran\nexit " << exit_code << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::string script_object(const std::string& label, const std::string& path) {
  return "<object label=\"" + label + "\" id=\"300\" status=\"True\">" + data("Path", path, "String") +
         data("Args", "", "String") + "</object>";
}

// The pair's forward scenario (10) of an application type, with Automatic,
// RunReverse and more of the Switchover and TraficRedirection objects.
inline std::string switch_text(const std::string& app, bool automatic, const std::string& switchover = "",
                               const std::string& traffic = "", const std::string& scenario = "") {
  std::string text = pair_text(false);
  const std::string anchor = data("Automatic", "False", "Bool");
  // The anchor must match pair_text's output to the letter: if it is not found, replace throws on
  // npos and the test fails instead of running on an unchanged text. The additions land right
  // behind Automatic, in the same object.
  text.replace(text.find(anchor), anchor.size(),
               data("Automatic", automatic ? "True" : "False", "Bool") + switchover +
                   "<object label=\"TraficRedirection\" id=\"4600\">" + traffic + "</object>");
  const std::string application = data("Application", "FileServer", "Application");
  text.replace(text.find(application), application.size(), data("Application", app, "Application") + scenario);
  return text;
}

}  // namespace ha_core_test

// What every subsystem of a running scenario asks of its scenario object:
// notifications, sending a command or a file along the scenario's tree, the
// configuration, the spool's names, the clock and the scenario's ids. The
// scenario's router implements it once (rep_router.h; the scenario object
// replicator_c is one, and tells through its _notify); a subsystem takes it
// beside a small delegate of its own for what only it needs. Its notifications
// are the one notify_sink_i of a running scenario (utl/notify_sink.h): parts
// below this floor take that face of it.
//
//   void receiver_c::on_map(scenario_context_i& s, content_map_c* map, z_data_c* values) {
//     if (!s.send_file(map, values)) s.notify("ER00012", {map->map_file_name().c_str()});
//   }
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utl/notify_sink.h"

class content_map_c;
class mtk_crit_section_c;
class scenario_conf_c;
class z_command_c;
class z_data_c;
class z_file_c;

class scenario_context_i : public notify_sink_i {
 public:
  ~scenario_context_i() override = default;

  virtual uint32_t scenario_id() const = 0;
  virtual uint64_t host_index() const = 0;

  // notify (notify_sink_i): a message for (scenario id, host index).
  // Routes a command as received; the caller keeps it.
  virtual void send_command(z_command_c& command) = 0;
  virtual bool send_file(z_file_c& file) = 0;
  // Takes the map and the spooled file it was saved to.
  virtual bool send_file(content_map_c* map, z_data_c* values) = 0;

  // The loaded configuration (not owned; null before a run loads one), read
  // under conf_lock.
  virtual scenario_conf_c* conf() = 0;
  virtual mtk_crit_section_c& conf_lock() = 0;

  // Empty without a spool.
  virtual std::string spool_dir() = 0;
  // The spool path of a file of that kind and number (buffer of 4096 bytes).
  virtual bool create_spool_file_name(int32_t kind, uint32_t scenario_id, uint64_t host_index, char* buffer,
                                      uint32_t number) = 0;

  // The timestamp of the scenario's statistics (its run).
  virtual int64_t stats_timestamp() = 0;

  // A change was not received or not applied on host (this one or a kid):
  // the host is out of step until it is synchronised again.
  virtual void out_of_step(uint64_t host, const std::string& file, const std::string& reason) = 0;

  // Where a synchronisation from the parent keeps what it removes or
  // replaces ("": nothing kept): a folder of its own on a host that was the
  // master of the pair's other direction.
  virtual std::string diverged_folder() { return {}; }

  // ----- read from the configuration, under its lock
  // f runs with the configuration; false, f not run, without one.
  bool with_conf(const std::function<void(scenario_conf_c&)>& f);
  // The direct replicas of this host in the configuration's order.
  std::vector<uint64_t> kids();
  // The root directories of a host ("" for one without a path).
  std::vector<std::string> root_dirs(uint64_t host);
  // The name of a host; empty without a configuration.
  std::string host_name(uint64_t host);
  // The scenario's name; empty without a configuration.
  virtual std::string scenario_name();
  // A yes/no value of a configuration whose lock the caller holds: false
  // without one, or when the row holds none.
  static bool conf_flag(scenario_conf_c* conf, uint32_t row);
  static bool conf_host_flag(scenario_conf_c* conf, uint32_t row, uint64_t host);
};

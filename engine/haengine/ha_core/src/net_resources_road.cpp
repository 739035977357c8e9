// The program's road to the network-resources manager for the HA tasks: one
// manager per operation, over this core's face.
#include <memory>
#include <string>
#include <vector>

#include "ha_core/resource_tasks.h"
#include "ha_core/zkha.h"
#include "net_redirection/net_resources_man.h"
#include "utl/message.h"
#include "utl/notify_sink.h"
#include "utl/stream.h"

namespace {

// The manager's messages go through the core, which files a host's messages as
// the master of a direction it does not run yet with the direction it holds
// (the reverse scenario's addresses and records, moved before it starts).
class net_res_core_notifier_c : public notifier_i {
 public:
  explicit net_res_core_notifier_c(zkha_c& core) : _core(core) {}
  void post(int64_t scenario_id, uint64_t host_index, const char* id, const std::vector<std::string>& params) override {
    message_c m(id);
    for (const std::string& p : params) m << p.c_str();
    _core.notify(scenario_id, host_index, m);
  }
  void post(int64_t scenario_id, uint64_t host_index, const message_c& message) override {
    _core.notify(scenario_id, host_index, message);
  }

 private:
  zkha_c& _core;
};

class program_net_resources_c : public ha_net_resources_i {
 public:
  program_net_resources_c(zkha_c& core, uint64_t platform_host_index)
      : _notifier(core), _man(&core, platform_host_index, &_notifier) {
    // On a cluster node the manager takes the cluster's road.
    _man._set_cluster(core.cluster());
  }
  // The option asks the manager to go on past a failed step.
  bool add_net_res(scenario_conf_c& conf, uint64_t host_index, bool undo, int32_t option,
                   const uint32_t* address) override {
    return _man.add_net_res(conf, host_index, undo, option != 0, address);
  }
  void set_last_holder(net_res_holder_e holder) override { _man.set_last_holder(holder); }
  // A management release goes on past a failed step, as the task itself does.
  bool release_net_res(scenario_conf_c& conf, uint64_t host_index, bool undo, bool notify_progress,
                       bool management) override {
    return _man.release_net_res(conf, host_index, undo, notify_progress, management);
  }
  bool is_resource_present(scenario_conf_c& conf, uint64_t host_index, std::string& error, bool require_all,
                           uint32_t* reason) override {
    utl_stream_c why;
    net_res_step_t deciding = NET_RES_DONE;
    const bool present = _man.is_resource_present(conf, host_index, why, require_all, &deciding);
    if (reason) *reason = deciding;
    error.assign(why.length() ? why.c_str() : "");
    return present;
  }
  bool set_DNS_flag(uint32_t scenario_id, uint64_t host_index, bool on, std::string& error,
                    const char* host_address) override {
    utl_stream_c why;
    const bool ok = on ? net_resources_man_c::add_update_DNS_flag(why)
                       : _man.remove_update_DNS_flag(scenario_id, host_index, why, host_address);
    error.assign(why.length() ? why.c_str() : "");
    return ok;
  }
  bool update_ttl(const char* server, const char* record, const char* key_file, std::string& error, uint32_t ttl,
                  const char* user, const char* password) override {
    utl_stream_c why;
    const bool ok = net_resources_man_c::update_ttl(server, record, key_file, why, ttl, user != nullptr, user, password);
    error.assign(why.length() ? why.c_str() : "");
    return ok;
  }

 private:
  net_res_core_notifier_c _notifier;  // made before the manager that posts to it
  net_resources_man_c _man;
};

}  // namespace

// A manager without it takes every address as of an unknown holder.
void ha_net_resources_i::set_last_holder(net_res_holder_e) {}

// A manager without these answers that it has not got them.
bool ha_net_resources_i::is_resource_present(scenario_conf_c&, uint64_t, std::string& error, bool, uint32_t* reason) {
  error = "The network-resources check is not available";
  if (reason) *reason = NET_RES_DONE;
  return false;
}
bool ha_net_resources_i::set_DNS_flag(uint32_t, uint64_t, bool, std::string& error, const char*) {
  error = "The DNS registration switch is not available";
  return false;
}
bool ha_net_resources_i::update_ttl(const char*, const char*, const char*, std::string& error, uint32_t, const char*,
                                    const char*) {
  error = "The DNS TTL update is not available";
  return false;
}

std::unique_ptr<ha_net_resources_i> zkha_c::_net_resources(uint64_t platform_host_index) {
  return std::make_unique<program_net_resources_c>(*this, platform_host_index);
}

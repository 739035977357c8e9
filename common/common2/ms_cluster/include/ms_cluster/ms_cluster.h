// The host's failover cluster as the engine asks about it: in cluster mode
// connections are admitted only for cluster groups and scenario files live on
// the clustered disks. The program installs one (service/engine_env.h); it
// answers is_cluster from the wrappers (ms_cluster_utl.h: "ClusSvc" starts
// automatically, not in disk run mode). The resource wrappers beside it
// (ms_cluster_utl.h, ms_cluster_util_ex.h) work on the cluster API of
// platform/cluster.h.
//
// The facade's group look-ups (the host network information of a clustered
// application asks them) are not built: a facade that does not offer them
// fails them with a line in its error list, so callers report their own error.
#pragma once
#include <string>
#include <vector>

class ms_cluster_c {
 public:
  static constexpr int resource_ip_address = 1, resource_network_name = 2;

  virtual ~ms_cluster_c() = default;
  virtual bool is_cluster();
  // Whether the cluster service runs here.
  virtual bool is_cluster_running() { return is_cluster(); }
  // The network names of the group that owns the address.
  virtual bool get_network_name_by_ip(const char* ip, std::vector<std::string>* names) {
    return _not_offered("get_network_name_by_ip");
  }
  // The values of the group's resources of one kind (resource_ip_address:
  // their addresses, resource_network_name: their names); the group named by
  // its network name or by one of its addresses.
  virtual bool get_res_prop_list(const char* group, int kind, std::vector<std::string>* values) {
    return _not_offered("get_res_prop_list");
  }
  // Brings the group that owns the address online here, its network name
  // changed to new_name when one is given; second_attempt: once more without
  // the name change after a failure. *changed: whether the name changed.
  virtual bool takeover_network(bool* changed, const char* ip, bool second_attempt, const char* new_name) {
    if (changed) *changed = false;
    return _not_offered("takeover_network");
  }
  // Brings the rest of the address's group online here (a node's maintenance
  // reboot).
  virtual bool takeover_rest(const char* ip, int flags, int timeout) { return _not_offered("takeover_rest"); }
  // Whether the network name of the address's group is name.
  virtual bool check_network_name_by_ip(const char* ip, const char* name) {
    return _not_offered("check_network_name_by_ip");
  }
  // The first network name of the cluster for the address (of its group, or
  // the cluster's own when no group owns it).
  virtual bool get_first_network_name_by_ip(const char* ip, std::string* name) {
    return _not_offered("get_first_network_name_by_ip");
  }
  // The error lines gathered since the last call, oldest first.
  virtual std::vector<std::string> take_errors() {
    std::vector<std::string> out;
    out.swap(_errors);
    return out;
  }

 protected:
  bool _not_offered(const char* what) {
    _errors.push_back(std::string("The cluster facade does not offer ") + what);
    return false;
  }
  std::vector<std::string> _errors;
};

#include "ms_cluster/ms_cluster.h"

#include "ms_cluster/ms_cluster_monitor.h"
#include "ms_cluster/ms_cluster_utl.h"

bool ms_cluster_c::is_cluster() { return ms_cluster_utl_c::is_cluster(); }

bool ms_cluster_c::is_group_ready(const char* ip, std::string* group) {
  ms_cluster_monitor_c* monitor = _monitor.load();
  return monitor && monitor->is_group_ready(ip, group);
}

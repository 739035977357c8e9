#include "ms_cluster/ms_cluster_monitor.h"

#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cluster_walk.h"
#include "ms_cluster/ms_cluster_utl.h"
#include "mtk/thread.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/string_list.h"

namespace clus = plat::clus;
using namespace ms_cluster_walk_n;

namespace {

bool monitor_same(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string monitor_host_name() {
  std::string name;
  return plat::get_computer_name_ex(plat::ComputerNameDnsHostname, &name) ? name : std::string();
}

// The local cluster opened under this computer's NetBIOS name.
clus::HCLUSTER monitor_open_local() {
  std::string computer;
  if (!plat::get_computer_name_ex(plat::ComputerNameNetBIOS, &computer) || computer.size() > 15) return nullptr;
  return clus::OpenCluster(plat::utf8_to_utf16(computer).c_str());
}

constexpr uint32_t monitor_attempts = 300;
constexpr uint32_t node_joining = 3;

}  // namespace

ms_cluster_monitor_c::~ms_cluster_monitor_c() { stop(); }

// ---- start and stop ---------------------------------------------------------------

bool ms_cluster_monitor_c::start() {
  ZKTR_ENTRY("ms_cluster_monitor_c::start");
  if (_thread) return true;
  if (!_wait_for_cluster_initialization()) {
    ZKTR_PRINT(TR_ERROR, "Failed to wait for cluster initialization");
    return false;
  }
  _stop = false;
  _thread = new mtk_thread_c(_event_thread_entry, this, "MS Cluster monitoring", 0);
  // A thread whose port could not be made may already have ended; only one
  // that never ran failed to start.
  if (_thread->thread_id() == 0) {
    ZKTR_PRINT(TR_ERROR, "Cluster monitor thread is not alive");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Cluster monitor started");
  return true;
}

void ms_cluster_monitor_c::stop() {
  ZKTR_ENTRY("ms_cluster_monitor_c::stop");
  if (!_thread) return;
  _stop = true;
  _thread->wait(4294967295u);
  delete _thread;
  _thread = nullptr;
  _stop = false;
}

bool ms_cluster_monitor_c::running() const { return _thread && _thread->alive(); }

bool ms_cluster_monitor_c::_wait_for_cluster_initialization() {
  ZKTR_ENTRY("ms_cluster_monitor_c::_wait_for_cluster_initialization");
  for (uint32_t i = 0; i < monitor_attempts; ++i) {
    if (clus::HCLUSTER c = monitor_open_local()) {
      const bool ok = _wait_for_node();
      clus::CloseCluster(c);
      if (ok)
        ZKTR_PRINT(TR_DEBUG, "Cluster initialized");
      else
        ZKTR_PRINT(TR_ERROR, "Cluster initialization failed");
      return ok;
    }
    plat::clock().sleep_for(1000);
  }
  _on_cluster_error("Cannot connect to the cluster");
  return false;
}

bool ms_cluster_monitor_c::_wait_for_node() {
  ZKTR_ENTRY("ms_cluster_monitor_c::_wait_for_node");
  cluster_t c(monitor_open_local());
  if (!c) {
    _on_cluster_error("Failed to connect to the cluster");
    return false;
  }
  const std::string host = monitor_host_name();
  if (host.empty()) {
    ZKTR_PRINT(TR_ERROR, "Failed to get computer name");
    return false;
  }
  clus::HNODE node = clus::OpenClusterNode(c.h, plat::utf8_to_utf16(host).c_str());
  if (!node) {
    _on_cluster_error("Cannot open cluster node " + host);
    return false;
  }
  bool joined = false;
  for (uint32_t i = 0; i < monitor_attempts && !joined; ++i) {
    uint32_t state = 0;
    joined = clus::GetNodeClusterState(plat::utf8_to_utf16(host).c_str(), &state) != plat::ERROR_SUCCESS ||
             state != node_joining;
    if (!joined) plat::clock().sleep_for(1000);
  }
  clus::CloseClusterNode(node);
  return joined;
}

// ---- the thread -----------------------------------------------------------------

void ms_cluster_monitor_c::_event_thread_entry(void* self) { static_cast<ms_cluster_monitor_c*>(self)->_run(); }

void ms_cluster_monitor_c::_run() {
  ZKTR_ENTRY("ms_cluster_monitor_c::_run");
  clus::HCLUSTER c = nullptr;
  clus::HCHANGE port = nullptr;
  bool report = true;
  const auto disconnect = [&] {
    if (port) clus::CloseClusterNotifyPort(port);
    if (c) clus::CloseCluster(c);
    port = nullptr;
    c = nullptr;
  };
  while (!_stop) {
    if (!c) {
      c = monitor_open_local();
      if (!c) {
        if (report) _on_cluster_error("Cannot connect to cluster");
        report = false;
        plat::clock().sleep_for(reconnect_pause_ms);
        continue;
      }
    }
    if (!port) {
      port = clus::CreateClusterNotifyPort(nullptr, c, notify_filter, notify_filter);
      if (!port) {
        _on_cluster_error("Cannot create notify port");
        break;
      }
      _enum_cluster_groups();
    }
    char16_t name[walk_chars];
    uint32_t chars = walk_chars, filter = 0;
    uintptr_t key = 0;
    name[0] = 0;
    const uint32_t e = clus::GetClusterNotify(port, &key, &filter, name, &chars, notify_wait_ms);
    if (e == plat::ERROR_INVALID_HANDLE) {
      // A port that answers so at once would spin: it is opened anew, at the reconnection's pace.
      _on_cluster_error("Invalid cluster handle");
      disconnect();
      plat::clock().sleep_for(reconnect_pause_ms);
      continue;
    }
    if (e != plat::ERROR_SUCCESS || !name[0]) continue;
    const std::string object = plat::utf16_to_utf8(name);
    if (object.empty()) break;
    switch (filter) {
      case clus::CLUSTER_CHANGE_RESOURCE_STATE:
        ZKTR_PRINT(TR_NOTE, "Got new CLUSTER_CHANGE_RESOURCE_STATE notification for object %s", object.c_str());
        _on_change_resource_state(c, object);
        break;
      case clus::CLUSTER_CHANGE_GROUP_DELETED: {
        std::lock_guard<std::recursive_mutex> l(_table_lock);
        for (auto it = _groups.begin(); it != _groups.end(); ++it)
          if (it->name == object) {
            _groups.erase(it);
            ZKTR_PRINT(TR_DEBUG, "Group %s deleted from group list\n", object.c_str());
            break;
          }
      }
        _on_group_change(c, object, clus::CLUSTER_CHANGE_GROUP_STATE);
        break;
      case clus::CLUSTER_CHANGE_GROUP_STATE:
      case clus::CLUSTER_CHANGE_GROUP_ADDED:
        _on_group_change(c, object, filter);
        break;
      case clus::CLUSTER_CHANGE_GROUP_PROPERTY: {
        std::lock_guard<std::recursive_mutex> l(_table_lock);
        if (_find(object, true)) break;
        ZKTR_PRINT(TR_DEBUG, "cluster group %s property changed.\n", object.c_str());
        _init_group_state(c, object);
        _remove_wild_group();
        break;
      }
      case clus::CLUSTER_CHANGE_HANDLE_CLOSE:
        _on_cluster_error("Cluster is unavailable. Trying to reconnect.");
        disconnect();
        break;
      default:
        break;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Cluster monitor is closed");
  if (port) {
    clus::CloseClusterNotifyPort(port);
    port = nullptr;
    ZKTR_PRINT(TR_NOTE, "Cluster notify port is closed");
  }
  disconnect();
}

// ---- the group table --------------------------------------------------------------

ms_cluster_monitor_c::group_state_s* ms_cluster_monitor_c::_find(const std::string& group, bool any_case) {
  ZKTR_ENTRY("ms_cluster_monitor_c::_find");
  for (auto& g : _groups)
    if (any_case ? monitor_same(g.name, group) : g.name == group) return &g;
  return nullptr;
}

std::vector<ms_cluster_monitor_c::group_state_s> ms_cluster_monitor_c::groups() const {
  ZKTR_ENTRY("ms_cluster_monitor_c::groups");
  std::lock_guard<std::recursive_mutex> l(_table_lock);
  return _groups;
}

bool ms_cluster_monitor_c::is_group_ready(const char* ip, std::string* group) {
  ZKTR_ENTRY("ms_cluster_monitor_c::is_group_ready");
  ptr_string_list_c lines;
  ms_cluster_utl_c clu(lines);
  std::string name;
  const bool found = clu.get_group_name_by_ip(ip, &name);
  _take(lines);
  if (!found) return false;
  if (group) *group += name;
  std::lock_guard<std::recursive_mutex> l(_table_lock);
  const group_state_s* g = _find(name, true);
  const bool ready = g && g->ready;
  ZKTR_PRINT(TR_NOTE, "Group %s found as %s for connection", name.c_str(), ready ? "ready" : "not ready");
  return ready;
}

void ms_cluster_monitor_c::_enum_cluster_groups() {
  ZKTR_ENTRY("ms_cluster_monitor_c::_enum_cluster_groups");
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    ZKTR_PRINT(TR_ERROR, "Cannot open cluster to enum node groups");
    return;
  }
  clus::HCLUSENUM e = clus::ClusterOpenEnum(c.h, clus::CLUSTER_ENUM_GROUP);
  if (!e) {
    ZKTR_PRINT(TR_ERROR, "ClusterOpenEnum for CLUSTER_ENUM_GROUP error (%d)\n", int(plat::last_error()));
    return;
  }
  const auto names = walk(e, clus::ClusterEnum, [&](uint32_t chars) {
    ZKTR_PRINT(TR_ERROR, "ClusterEnum error. It requires %d bytes of memory (%d)\n", int(chars * 2),
               int(plat::ERROR_MORE_DATA));
  });
  clus::ClusterCloseEnum(e);
  for (const auto& n : names) _init_group_state(c.h, n);
}

bool ms_cluster_monitor_c::_is_active_group(clus::HCLUSTER c, const std::string& group) {
  ZKTR_ENTRY("ms_cluster_monitor_c::_is_active_group");
  group_t g(clus::OpenClusterGroup(c, wide(group.c_str()).c_str()));
  if (!g) return false;
  ms_cluster_utl_c::wait_pending_group(g.h);
  char16_t node[walk_chars];
  uint32_t chars = walk_chars;
  node[0] = 0;
  clus::GetClusterGroupState(g.h, node, &chars);
  return monitor_same(plat::utf16_to_utf8(node), monitor_host_name());
}

void ms_cluster_monitor_c::_init_group_state(clus::HCLUSTER c, const std::string& group) {
  ZKTR_ENTRY("ms_cluster_monitor_c::_init_group_state");
  const bool active = _is_active_group(c, group);
  group_t g(fits(group.c_str()) ? clus::OpenClusterGroup(c, wide(group.c_str()).c_str()) : nullptr);
  clus::HGROUPENUM e = g ? clus::ClusterGroupOpenEnum(g.h, clus::CLUSTER_GROUP_ENUM_CONTAINS) : nullptr;
  if (!e) {
    _on_cluster_error("Failed ClusterGroupOpenEnum for " + group);
    return;
  }
  const auto names = walk(e, clus::ClusterGroupEnum, [&](uint32_t chars) {
    _on_cluster_error("ClusterGroupEnum error. It requires " + std::to_string(chars * 2) + " bytes of memory");
  });
  clus::ClusterGroupCloseEnum(e);
  group_state_s record;
  record.name = group;
  for (const auto& n : names) {
    resource_t r(clus::OpenClusterResource(c, wide(n.c_str()).c_str()));
    if (!r) {
      _on_cluster_error("Error returned from OpenClusterResource for " + n);
      continue;
    }
    std::string type;
    if (!ms_cluster_utl_c::resource_type(r.h, &type) || !ms_cluster_utl_c::_is_disk_resource(type)) continue;
    disk_s* disk = nullptr;
    for (auto& d : record.disks)
      if (monitor_same(d.resource, n)) disk = &d;
    if (!disk) {
      record.disks.push_back({n, {}});
      disk = &record.disks.back();
    }
    const bool online = ms_cluster_utl_c::is_resource_online(r.h);
    std::vector<std::string> roots;
    ms_cluster_utl_c::get_disk_list(r.h, &roots);
    for (const auto& root : roots) {
      ++record.value_count;
      const int state = online && active ? 1 : 2;
      if (state == 1) ++record.online_count;
      disk_value_s* v = nullptr;
      for (auto& x : disk->values)
        if (monitor_same(x.value, root)) v = &x;
      if (v)
        v->state = state;
      else
        disk->values.push_back({root, state});
    }
  }
  record.ready = record.online_count == record.value_count;
  ZKTR_PRINT(TR_DEBUG, "Enumerated group %s as %s", group.c_str(), record.ready ? "ready" : "not ready");
  std::lock_guard<std::recursive_mutex> l(_table_lock);
  if (group_state_s* old = _find(group, false))
    *old = std::move(record);
  else
    _groups.push_back(std::move(record));
}

void ms_cluster_monitor_c::_set_group_state(const std::string& group, const char* resource, const char* value,
                                            bool online) {
  ZKTR_ENTRY("ms_cluster_monitor_c::_set_group_state");
  std::lock_guard<std::recursive_mutex> l(_table_lock);
  group_state_s* g = _find(group, true);
  if (!g) {
    ZKTR_PRINT(TR_ERROR, "cluster monitor new group %s, but has not been added into cluster group list.\n",
               group.c_str());
    return;
  }
  const bool was_ready = g->ready;
  if (!resource) {
    g->ready = online && g->online_count == g->value_count;
  } else {
    disk_s* disk = nullptr;
    for (auto& d : g->disks)
      if (d.resource == resource) disk = &d;
    if (!disk) {
      ZKTR_PRINT(TR_DEBUG, "Found info for resource %s", resource);
      g->disks.push_back({resource, {}});
      disk = &g->disks.back();
    }
    disk_value_s* v = nullptr;
    for (auto& x : disk->values)
      if (value && x.value == value) v = &x;
    if (!v) {
      disk->values.push_back({value ? value : "", 0});
      v = &disk->values.back();
    }
    const int before = v->state;
    ZKTR_PRINT(TR_DEBUG, "Setting resource state to %s", online ? "online" : "offline");
    v->state = online ? 1 : 2;
    if (online && before != 1 && g->online_count < g->value_count) ++g->online_count;
    if (!online && before == 1 && g->online_count > 0) --g->online_count;
    g->ready = g->online_count == g->value_count;
  }
  if (g->ready != was_ready) ZKTR_PRINT(TR_DEBUG, "Cluster group %s is %s", group.c_str(), g->ready ? "ready" : "not ready");
}

void ms_cluster_monitor_c::_on_group_change(clus::HCLUSTER c, const std::string& group, uint32_t filter) {
  ZKTR_ENTRY("ms_cluster_monitor_c::_on_group_change");
  uint32_t state = clus::group_state_unknown;
  std::string owner;
  {
    group_t g(fits(group.c_str()) ? clus::OpenClusterGroup(c, wide(group.c_str()).c_str()) : nullptr);
    if (!g) return;
    char16_t node[walk_chars];
    uint32_t chars = walk_chars;
    node[0] = 0;
    state = clus::GetClusterGroupState(g.h, node, &chars);
    owner = plat::utf16_to_utf8(node);
  }
  const bool added = filter == clus::CLUSTER_CHANGE_GROUP_ADDED;
  if (!monitor_same(owner, monitor_host_name())) {
    if (added)
      _init_group_state(c, group);
    else
      _set_group_state(group, nullptr, nullptr, false);
    return;
  }
  std::lock_guard<std::recursive_mutex> l(_table_lock);
  if (state == clus::group_online || state == clus::group_partial_online) {
    if (added)
      _init_group_state(c, group);
    else
      _set_group_state(group, nullptr, nullptr, true);
  } else if (added) {
    _init_group_state(c, group);
  }
}

void ms_cluster_monitor_c::_on_change_resource_state(clus::HCLUSTER c, const std::string& resource) {
  ZKTR_ENTRY("ms_cluster_monitor_c::_on_change_resource_state");
  resource_t r(fits(resource.c_str()) ? clus::OpenClusterResource(c, wide(resource.c_str()).c_str()) : nullptr);
  if (!r) {
    ZKTR_PRINT(TR_ERROR, "Cannot open resource %s, error: %d", resource.c_str(), int(plat::last_error()));
    return;
  }
  std::string type;
  if (!ms_cluster_utl_c::resource_type(r.h, &type)) {
    ZKTR_PRINT(TR_ERROR, "Unknown resource type for resource %s", resource.c_str());
    return;
  }
  if (!ms_cluster_utl_c::_is_disk_resource(type)) return;
  const std::string host = monitor_host_name();
  if (host.empty()) {
    _on_cluster_error("GetComputerName error for name " + resource);
    return;
  }
  char16_t node[walk_chars], group[walk_chars];
  uint32_t node_chars = walk_chars, group_chars = walk_chars;
  node[0] = group[0] = 0;
  const uint32_t state = clus::GetClusterResourceState(r.h, node, &node_chars, group, &group_chars);
  const std::string owner = plat::utf16_to_utf8(node);
  const bool we = monitor_same(owner, host);
  ZKTR_PRINT(TR_DEBUG, "Computer: %s, node: %s, state: %d, we: %s", host.c_str(), owner.c_str(), int(state),
             we ? "true" : "false");
  _on_disk_change_state(resource, plat::utf16_to_utf8(group), state, we);
}

void ms_cluster_monitor_c::_on_disk_change_state(const std::string& resource, const std::string& group,
                                                 uint32_t state, bool we) {
  ZKTR_ENTRY("ms_cluster_monitor_c::_on_disk_change_state");
  // Under the table's lock, the handler's calls included.
  std::lock_guard<std::recursive_mutex> l(_table_lock);
  if (state == clus::resource_online) {
    ZKTR_PRINT(TR_DEBUG, "In ClusterResourceOnline case for resource %s", resource.c_str());
    group_state_s* g = _find(group, false);
    const disk_s* disk = nullptr;
    if (g)
      for (const auto& d : g->disks)
        if (d.resource == resource) disk = &d;
    if (!disk || disk->values.empty()) return;
    const std::vector<disk_value_s> values = disk->values;
    for (size_t i = 0; i < values.size(); ++i) {
      const disk_value_s& v = values[i];
      const bool to_notify = !(v.state == 1 && we);
      ZKTR_PRINT(TR_DEBUG, "To notify is %s in ClusterResourceOnline case", to_notify ? "true" : "false");
      if (!we) {
        _set_group_state(group, resource.c_str(), v.value.c_str(), false);
        ZKTR_PRINT(TR_DEBUG, "Notifying disk %s going down", v.value.c_str());
        if (_handler) _handler->on_event(0, v.value.c_str(), false);
        continue;
      }
      _set_group_state(group, resource.c_str(), v.value.c_str(), true);
      if (i == 0) {
        if (v.value.empty() || !ms_cluster_utl_c::is_disk_available(v.value[0])) {
          ZKTR_PRINT(TR_ERROR, "Disk %s is unavailable", v.value.c_str());
          return;
        }
        cluster_t c(clus::OpenCluster(nullptr));
        group_t gh(c ? clus::OpenClusterGroup(c.h, wide(group.c_str()).c_str()) : nullptr);
        if (gh) ms_cluster_utl_c::wait_pending_group(gh.h);
      }
      if (to_notify) {
        ZKTR_PRINT(TR_DEBUG, "Notifying disk %s coming up", v.value.c_str());
        if (_handler) _handler->on_event(0, v.value.c_str(), true);
      } else {
        ZKTR_PRINT(TR_DEBUG, "Disk %s already notified as coming up", v.value.c_str());
      }
    }
    return;
  }
  if (state != clus::resource_offline && state != clus::resource_failed && state != clus::resource_offline_pending)
    return;
  ZKTR_PRINT(TR_DEBUG, "In ClusterResourceOffline case for resource %s", resource.c_str());
  group_state_s* g = we ? _find(group, false) : nullptr;
  if (we && !g) ZKTR_PRINT(TR_ERROR, "Cluster group %s not found\n", group.c_str());
  if (!g) {
    ZKTR_PRINT(TR_DEBUG, "Not our node; not calling event handler in ClusterResourceOffline case");
    return;
  }
  g->ready = false;
  ZKTR_PRINT(TR_DEBUG, "Cluster group %s is not ready\n", group.c_str());
  std::vector<disk_value_s> values;
  for (const auto& d : g->disks)
    if (d.resource == resource) values = d.values;
  for (const auto& v : values) {
    ZKTR_PRINT(TR_NOTE, "To notify in off line is %s", v.state == 2 ? "false" : "true");
    _set_group_state(group, resource.c_str(), v.value.c_str(), false);
    if (v.state == 2) {
      ZKTR_PRINT(TR_NOTE, "Disk %s already notified as going down", v.value.c_str());
    } else {
      ZKTR_PRINT(TR_NOTE, "Notifying disk %s going down", v.value.c_str());
      if (_handler) _handler->on_event(0, v.value.c_str(), false);
    }
  }
}

void ms_cluster_monitor_c::_remove_wild_group() {
  ZKTR_ENTRY("ms_cluster_monitor_c::_remove_wild_group");
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    ZKTR_PRINT(TR_ERROR, "open local cluster failed, removing wild group.\n");
    return;
  }
  std::lock_guard<std::recursive_mutex> l(_table_lock);
  for (auto it = _groups.begin(); it != _groups.end();) {
    group_t g(clus::OpenClusterGroup(c.h, wide(it->name.c_str()).c_str()));
    if (g) {
      ++it;
      continue;
    }
    const uint32_t e = plat::last_error();
    ZKTR_PRINT(TR_ERROR, "Open cluster Group %s Failed:0x%08x.\n", it->name.c_str(), unsigned(e));
    if (e == plat::ERROR_GROUP_NOT_FOUND) {
      ZKTR_PRINT(TR_DEBUG, "remove no-existing cluster group %s from cluster group list.\n", it->name.c_str());
      it = _groups.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- errors -------------------------------------------------------------------------

void ms_cluster_monitor_c::_on_cluster_error(const std::string& text) {
  ZKTR_ENTRY("ms_cluster_monitor_c::_on_cluster_error");
  std::string line = "Cluster Error " + std::to_string(plat::last_error()) + ": " + text;
  if (line.size() > 4096) line.resize(4096);
  ZKTR_PRINT(TR_ERROR, "Cluster error: %s", line.c_str());
  std::lock_guard<std::mutex> l(_errors_lock);
  if (_errors.size() < error_lines)
    _errors.push_back(std::move(line));
  else
    ++_dropped;
}

void ms_cluster_monitor_c::_take(ptr_string_list_c& lines) {
  ZKTR_ENTRY("ms_cluster_monitor_c::_take");
  const uint64_t n = lines.num();
  lines.first();
  std::lock_guard<std::mutex> l(_errors_lock);
  for (uint64_t i = 0; i < n; ++i, lines.next()) {
    if (_errors.size() < error_lines)
      _errors.emplace_back(lines.get_current_name());
    else
      ++_dropped;
  }
}

std::vector<std::string> ms_cluster_monitor_c::errors() const {
  ZKTR_ENTRY("ms_cluster_monitor_c::errors");
  std::lock_guard<std::mutex> l(_errors_lock);
  return {_errors.begin(), _errors.end()};
}

uint64_t ms_cluster_monitor_c::dropped_errors() const {
  ZKTR_ENTRY("ms_cluster_monitor_c::dropped_errors");
  std::lock_guard<std::mutex> l(_errors_lock);
  return _dropped;
}

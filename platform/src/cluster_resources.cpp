/*
 * Plays the Windows cluster API over a state file. Calls on the state go through with_state, apart
 * from OpenCluster and GetNodeClusterState, which read it themselves: under a file lock it tries a
 * scripted failure, reads the state, runs the caller's function on it and, for a change, moves the
 * addresses, records events and writes the state back. Handles hold names, not pointers, so a call
 * looks its object up again in freshly read state. Enumerations copy their items when opened and
 * do not need the state afterwards.
 */
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/cluster.h"
#include "platform/hex.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/lock_file.h"
#include "platform/scm.h"
#include "platform/text_lines.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "cluster_addresses.h"
#include "cluster_state_access.h"

namespace plat::clus {

// Empty: the calls that take it test for null and then go to the one cluster state.
struct cluster_handle_s {};
struct group_handle_s {
  std::string name;
};
struct resource_handle_s {
  std::string name;
};
// A snapshot of type and name pairs; later changes of the state do not shift the indexes a caller
// is stepping through.
struct enum_handle_s {
  std::vector<std::pair<uint32_t, std::string>> items;
};
// Nodes, networks and interfaces share this type; the call given the handle decides which of the
// three it names.
struct member_handle_s {
  std::string name;
};

namespace {

// A group is known by its own line, by a resource that names it, or by the cluster groups file, so
// a group without any resource can still be opened. A failed read of that file counts as no groups
// there.
bool group_exists(const cluster_s& c, std::string_view name) {
  for (const auto& g : c.groups)
    if (same_name(g.name, name)) return true;
  for (const auto& r : c.resources)
    if (same_name(r.group, name)) return true;
  std::vector<cluster_group_s> groups;
  if (cluster_groups(&groups))
    for (const auto& g : groups)
      if (same_name(g.name, name)) return true;
  return false;
}

// Serialises read-modify-write of the state and the script between the
// processes of every node sharing them.
class file_lock_c : public lock_file_c {
 public:
  file_lock_c() : lock_file_c(state_path() + ".lock") {}
};

// The error a scripted line gives this call, counted down; 0 for none.
uint32_t scripted(const char* call, const std::string& resource) {
  // A script line is a call, an error and a count, split by tabs. With
  // OnlineClusterResource:disk1, 5 and 2 that call fails on disk1 twice with error 5, the count
  // going 2, 1, 0; a bare call name matches whatever the resource.
  const std::string path = host_path(script_file_name);
  std::string text;
  if (!read_text(path, &text)) return 0;
  std::istringstream lines(text);
  std::string line, out;
  uint32_t error = 0;
  bool matched = false;
  while (std::getline(lines, line)) {
    const auto f = split_tabs(line);
    uint32_t code = 0, count = 0;
    // One line is counted down per call, the first that fits with a count above 0. Spent lines
    // stay in the file and are passed over, so several lines for the same call act one after
    // another.
    if (!matched && f.size() == 3 && number_field(f[1], &code) && number_field(f[2], &count) && count > 0 &&
        (f[0] == call || same_name(f[0], std::string(call) + ":" + resource))) {
      matched = true;
      error = code;
      line = f[0] + "\t" + f[1] + "\t" + std::to_string(count - 1);
    }
    out += line + "\n";
  }
  if (matched) replace_file(path, out);
  return error;
}

// The events of a change from before to after, kept in after (defined below).
void note_changes(const cluster_s& before, cluster_s& after);

}  // namespace

// Runs fn on the state under the lock, writing it back when fn changed it;
// the scripted failure of call on the resource comes first.
uint32_t with_state(const char* call, const std::string& resource, bool change,
                    const std::function<uint32_t(cluster_s&)>& fn) {
  // Held until the return, so that the read, fn and the write are one step to other processes
  // using the lock.
  file_lock_c lock;
  if (uint32_t e = scripted(call, resource)) return e;
  cluster_s c;
  if (!read_cluster_state(&c)) return last_error();
  // Taken before fn runs: the text shows afterwards whether anything needs writing, the copy below
  // shows what changed.
  const std::string before = change ? format_cluster_state(c) : std::string();
  const cluster_s was = change ? c : cluster_s();
  const uint32_t e = fn(c);
  // ERROR_IO_PENDING counts as done because the move it reports has put the resource into its
  // pending state, which must be stored. With another error c is dropped, so fn may fail halfway
  // through its changes without undoing them.
  if ((e == ERROR_SUCCESS || e == ERROR_IO_PENDING) && change) {
    // The addresses come first: a resource whose address cannot be added is set to failed there,
    // and note_changes must see that final state to record it.
    follow_addresses(was, c);
    note_changes(was, c);
  }
  // Written only when it changed: a state query that counts nothing down
  // costs no sync.
  if ((e == ERROR_SUCCESS || e == ERROR_IO_PENDING) && change && format_cluster_state(c) != before &&
      !write_cluster_state(c))
    return last_error();
  return e;
}

uint32_t copy_name(const std::string& name, char16_t* out, uint32_t* chars) {
  const std::u16string w = utf8_to_utf16(name);
  if (!chars) return ERROR_INVALID_PARAMETER;
  // chars is the room including the terminator going in, the length without it coming out. The
  // name node1 needs room for 6: given 5, the call stores 5 and returns ERROR_MORE_DATA. A null
  // buffer gets the same answer, which is how a caller asks for the length.
  const uint32_t room = *chars;
  *chars = static_cast<uint32_t>(w.size());
  if (!out || room <= w.size()) return ERROR_MORE_DATA;
  std::copy(w.begin(), w.end(), out);
  out[w.size()] = 0;
  return ERROR_SUCCESS;
}

// max_field is compared with UTF-8 bytes, so a name outside ASCII reaches it with fewer
// characters.
bool name_ok(const std::string& s) {
  return !s.empty() && s.size() <= max_field && s.find_first_of("\t\r\n", 0) == std::string::npos &&
         s.find('\0') == std::string::npos;
}

namespace {

bool known_type(const std::string& t) {
  return t == "IP Address" || t == "Network Name" || t == "File Server" || t == "File Share" || t == "Physical Disk";
}

uint32_t enum_item(HCLUSENUM e, uint32_t index, uint32_t* type, char16_t* name, uint32_t* chars) {
  if (!e) return ERROR_INVALID_HANDLE;
  // A caller counts index up from 0 until this error ends the loop. When the name does not fit,
  // type has been set already and the same index can be asked again with more room.
  if (index >= e->items.size()) return ERROR_NO_MORE_ITEMS;
  if (type) *type = e->items[index].first;
  return copy_name(e->items[index].second, name, chars);
}

// An enumeration fill makes of the state; null with its error.
enum_handle_s* open_enum(const char* call, const std::string& resource,
                         const std::function<uint32_t(cluster_s&, enum_handle_s*)>& fill) {
  // Owned here until fill has succeeded, so a failure frees the half-filled enumeration.
  auto e = std::make_unique<enum_handle_s>();
  const uint32_t err = with_state(call, resource, false, [&](cluster_s& c) { return fill(c, e.get()); });
  if (err) return fail_null<enum_handle_s>(err);
  return e.release();
}

// pending is how many more calls a move takes, 0 for a move done at once. With pending 2 an
// offline resource going online answers ERROR_IO_PENDING and enters the pending state, then
// ERROR_IO_PENDING with 1 left, then success at 0. GetClusterResourceState counts the same field
// down, so either way of polling completes the move.
uint32_t move_resource(HRESOURCE r, const char* call, uint32_t target, uint32_t pending_state) {
  if (!r) return ERROR_INVALID_HANDLE;
  return with_state(call, r->name, true, [&](cluster_s& c) {
    resource_s* res = find_resource(c, r->name);
    if (!res) return ERROR_RESOURCE_NOT_FOUND;
    if (res->state == target) return ERROR_SUCCESS;
    // Asked again while moving that way: the request counts the move down as
    // a state query does, and is accepted once it completes.
    if (res->state == pending_state && res->pending && --res->pending == 0) {
      res->state = target;
      return ERROR_SUCCESS;
    }
    if (res->pending) {
      res->state = pending_state;
      return ERROR_IO_PENDING;
    }
    res->state = target;
    return ERROR_SUCCESS;
  });
}

// A CLUS_PARTITION_INFO entry naming the device.
std::string partition_entry(const std::string& device) {
  std::string out;
  put_word(out, CLUSPROP_SYNTAX_PARTITION_INFO);
  put_word(out, partition_info_size);
  std::string value(partition_info_size, '\0');
  std::string name;
  // 259 units at most leave the last of the field's 260 zero, so the name stays terminated. It
  // goes in behind the first four bytes, which stay zero like the rest of value.
  append_utf16le(name, utf8_to_utf16(device).substr(0, 259));
  value.replace(4, name.size(), name);
  return out + value;
}

// The answer of a control code: ERROR_MORE_DATA with the size when it does not fit.
uint32_t copy_out(const std::string& data, void* out, uint32_t out_size, uint32_t* returned) {
  if (returned) *returned = static_cast<uint32_t>(data.size());
  // The size has been reported by now, so a caller may pass no buffer first and allocate from the
  // answer. Nothing is copied in part.
  if (!out || out_size < data.size()) return ERROR_MORE_DATA;
  std::memcpy(out, data.data(), data.size());
  return ERROR_SUCCESS;
}

// The value of that name replaced or added; with keep false the name is
// dropped (a property changing kind). False when the list is full.
template <typename V>
bool set_named(std::vector<std::pair<std::string, V>>& list, const std::string& name, const V& value, bool keep) {
  // Setting a property runs this on all three lists: the list of its kind stores the value, the
  // other two drop the name.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return same_name(p.first, name); });
  if (!keep) {
    if (it != list.end()) list.erase(it);
    return true;
  }
  if (it != list.end()) {
    it->second = value;
    return true;
  }
  // The limit is met only by new names; replacing a value still works in a full list.
  if (list.size() >= 64) return false;
  list.emplace_back(name, value);
  return true;
}

// UTF-16 strings, each with its terminator, an empty one (or the end) last.
bool parse_checkpoints(const std::string& bytes, std::vector<std::string>* names) {
  if (bytes.size() % 2 || bytes.size() > max_binary) return false;
  const std::u16string units = utf16le_units(bytes.data(), bytes.size());
  size_t at = 0;
  while (at < units.size()) {
    const size_t end = units.find(u'\0', at);
    // The units a, 0, b, 0, 0 give the names a and b. A last string without its terminator is
    // refused, while the empty string that ends the list may be absent. names may hold earlier
    // entries when this returns false.
    if (end == std::u16string::npos) return false;
    if (end == at) break;
    const std::string name = utf16_to_utf8(units.substr(at, end - at));
    if (!name_ok(name)) return false;
    names->push_back(name);
    at = end + 1;
  }
  return true;
}

}  // namespace

HCLUSTER OpenCluster(const char16_t* name) {
  // A node whose "ClusSvc" is installed but not running answers nothing.
  const uint32_t before = last_error();
  scm::service_status_s service;
  if (scm::query_service_status("ClusSvc", &service) && service.current_state != scm::SERVICE_RUNNING)
    return fail_null<cluster_handle_s>(RPC_S_SERVER_UNAVAILABLE);
  // A host whose service cannot be queried is let through, and the last error is put back to what
  // it was before the query.
  set_last_error(before);
  cluster_s c;
  if (!read_cluster_state(&c)) return nullptr;
  if (name && *name) {
    const std::string n = utf16_to_utf8(name);
    // The name may be the cluster's or that of a member; null and an empty string take the cluster
    // as it is.
    if (!same_name(n, c.name) && !find_named(c.members, n)) return fail_null<cluster_handle_s>(RPC_S_SERVER_UNAVAILABLE);
  }
  // This call does not use with_state, so it has to ask the script on its own.
  if (uint32_t e = scripted("OpenCluster", "")) return fail_null<cluster_handle_s>(e);
  return new cluster_handle_s;
}

bool CloseCluster(HCLUSTER c) {
  delete c;
  return true;
}

uint32_t GetClusterInformation(HCLUSTER h, char16_t* name, uint32_t* chars, cluster_version_s* version) {
  if (!h) return ERROR_INVALID_HANDLE;
  if (version) {
    // 4 bytes of size and three 2-byte numbers, 10 in all, must fit before the numbers are
    // written.
    if (version->size < sizeof(uint32_t) + 3 * sizeof(uint16_t)) return ERROR_INVALID_PARAMETER;
    version->major = node_major_version, version->minor = node_minor_version, version->build = node_build_number;
  }
  std::string n;
  const uint32_t e = with_state("GetClusterInformation", "", false, [&](cluster_s& c) {
    n = c.name;
    return ERROR_SUCCESS;
  });
  return e ? e : copy_name(n, name, chars);
}

uint32_t GetNodeClusterState(const char16_t*, uint32_t* state) {
  if (!state) return ERROR_INVALID_PARAMETER;
  if (uint32_t e = scripted("GetNodeClusterState", "")) return e;
  cluster_s c;
  if (!read_cluster_state(&c)) {
    // A state that is unavailable is a proper answer here, a node without a cluster; other errors
    // are passed on. with_state would have turned both into a failure.
    if (last_error() != RPC_S_SERVER_UNAVAILABLE) return last_error();
    *state = node_not_installed;
    return ERROR_SUCCESS;
  }
  *state = c.node_state;
  return ERROR_SUCCESS;
}

HGROUP OpenClusterGroup(HCLUSTER h, const char16_t* name) {
  if (!h || !name) return fail_null<group_handle_s>(ERROR_INVALID_PARAMETER);
  const std::string n = utf16_to_utf8(name);
  const uint32_t e = with_state("OpenClusterGroup", "", false, [&](cluster_s& c) {
    return group_exists(c, n) ? ERROR_SUCCESS : ERROR_GROUP_NOT_FOUND;
  });
  if (e) return fail_null<group_handle_s>(e);
  // The caller's spelling is kept, as the group may exist without a line of its own in the state.
  return new group_handle_s{n};
}

bool CloseClusterGroup(HGROUP g) {
  delete g;
  return true;
}

HRESOURCE OpenClusterResource(HCLUSTER h, const char16_t* name) {
  if (!h || !name) return fail_null<resource_handle_s>(ERROR_INVALID_PARAMETER);
  std::string n = utf16_to_utf8(name);
  const uint32_t e = with_state("OpenClusterResource", n, false, [&](cluster_s& c) {
    const resource_s* r = find_resource(c, n);
    if (!r) return ERROR_RESOURCE_NOT_FOUND;
    // The handle takes the spelling the state has.
    n = r->name;
    return ERROR_SUCCESS;
  });
  if (e) return fail_null<resource_handle_s>(e);
  return new resource_handle_s{n};
}

bool CloseClusterResource(HRESOURCE r) {
  delete r;
  return true;
}

HCLUSENUM ClusterOpenEnum(HCLUSTER h, uint32_t types) {
  if (!h) return fail_null<enum_handle_s>(ERROR_INVALID_HANDLE);
  return open_enum("ClusterOpenEnum", "", [&](cluster_s& c, enum_handle_s* e) {
    // Groups named by resources are gathered once each, to be listed after the group lines when
    // they have no line themselves.
    std::vector<std::string> groups;
    for (const auto& r : c.resources) {
      if (types & CLUSTER_ENUM_RESOURCE) e->items.emplace_back(CLUSTER_ENUM_RESOURCE, r.name);
      if (std::none_of(groups.begin(), groups.end(), [&](const std::string& g) { return same_name(g, r.group); }))
        groups.push_back(r.group);
    }
    if (types & CLUSTER_ENUM_GROUP) {
      for (const auto& g : c.groups) e->items.emplace_back(CLUSTER_ENUM_GROUP, g.name);
      for (const auto& g : groups)
        if (!find_named(c.groups, g)) e->items.emplace_back(CLUSTER_ENUM_GROUP, g);
    }
    if (types & CLUSTER_ENUM_NODE)
      for (const auto& m : c.members) e->items.emplace_back(CLUSTER_ENUM_NODE, m.name);
    if (types & CLUSTER_ENUM_NETWORK)
      for (const auto& n : c.networks) e->items.emplace_back(CLUSTER_ENUM_NETWORK, n.name);
    if (types & CLUSTER_ENUM_NETINTERFACE)
      for (const auto& i : c.interfaces) e->items.emplace_back(CLUSTER_ENUM_NETINTERFACE, i.name);
    return ERROR_SUCCESS;
  });
}

// A group without resources, or one gone since the handle was opened, gives an empty enumeration,
// not an error.
HGROUPENUM ClusterGroupOpenEnum(HGROUP g, uint32_t types) {
  if (!g) return fail_null<enum_handle_s>(ERROR_INVALID_HANDLE);
  return open_enum("ClusterGroupOpenEnum", "", [&](cluster_s& c, enum_handle_s* e) {
    if (types & CLUSTER_GROUP_ENUM_CONTAINS)
      for (const auto& r : c.resources)
        if (same_name(r.group, g->name)) e->items.emplace_back(CLUSTER_GROUP_ENUM_CONTAINS, r.name);
    return ERROR_SUCCESS;
  });
}

HRESENUM ClusterResourceOpenEnum(HRESOURCE r, uint32_t types) {
  if (!r) return fail_null<enum_handle_s>(ERROR_INVALID_HANDLE);
  return open_enum("ClusterResourceOpenEnum", r->name, [&](cluster_s& c, enum_handle_s* e) {
    const resource_s* res = find_resource(c, r->name);
    if (!res) return ERROR_RESOURCE_NOT_FOUND;
    if (types & CLUSTER_RESOURCE_ENUM_DEPENDS)
      for (const auto& d : res->depends) e->items.emplace_back(CLUSTER_RESOURCE_ENUM_DEPENDS, d);
    // Dependencies are stored on the dependent side alone, so finding the resources that need this
    // one takes a scan of them all.
    if (types & CLUSTER_RESOURCE_ENUM_PROVIDES)
      for (const auto& o : c.resources)
        for (const auto& d : o.depends)
          if (same_name(d, res->name)) e->items.emplace_back(CLUSTER_RESOURCE_ENUM_PROVIDES, o.name);
    return ERROR_SUCCESS;
  });
}

uint32_t ClusterEnum(HCLUSENUM e, uint32_t index, uint32_t* type, char16_t* name, uint32_t* chars) {
  return enum_item(e, index, type, name, chars);
}
uint32_t ClusterGroupEnum(HGROUPENUM e, uint32_t index, uint32_t* type, char16_t* name, uint32_t* chars) {
  return enum_item(e, index, type, name, chars);
}
uint32_t ClusterResourceEnum(HRESENUM e, uint32_t index, uint32_t* type, char16_t* name, uint32_t* chars) {
  return enum_item(e, index, type, name, chars);
}
// The group, resource, node and network versions come here too, since their handles are the same
// type. Deleting null is allowed.
uint32_t ClusterCloseEnum(HCLUSENUM e) {
  delete e;
  return ERROR_SUCCESS;
}
uint32_t ClusterGroupCloseEnum(HGROUPENUM e) { return ClusterCloseEnum(e); }
uint32_t ClusterResourceCloseEnum(HRESENUM e) { return ClusterCloseEnum(e); }

uint32_t GetClusterResourceState(HRESOURCE r, char16_t* node, uint32_t* node_chars, char16_t* group,
                                 uint32_t* group_chars) {
  if (!r) {
    set_last_error(ERROR_INVALID_HANDLE);
    return resource_state_unknown;
  }
  uint32_t state = resource_state_unknown;
  std::string group_name, owner;
  // Opened for change because asking moves a pending resource on.
  const uint32_t e = with_state("GetClusterResourceState", r->name, true, [&](cluster_s& c) {
    resource_s* res = find_resource(c, r->name);
    if (!res) return ERROR_RESOURCE_NOT_FOUND;
    // A query counts a pending move down; the last one completes it.
    if (res->state == resource_online_pending || res->state == resource_offline_pending) {
      // Counted down before it is tested: with pending 2 the first query still reports the pending
      // state, the second reaches 0 and reports online or offline.
      if (res->pending) --res->pending;
      if (!res->pending) res->state = res->state == resource_online_pending ? resource_online : resource_offline;
    }
    state = res->state;
    group_name = res->group;
    // A group known only through its resources has no line, and the owner then stays empty.
    if (const group_s* g = find_named(c.groups, res->group)) owner = g->owner;
    return ERROR_SUCCESS;
  });
  if (e) {
    set_last_error(e);
    return resource_state_unknown;
  }
  if (node_chars) copy_name(owner, node, node_chars);
  if (group_chars && copy_name(group_name, group, group_chars) != ERROR_SUCCESS) {
    set_last_error(ERROR_MORE_DATA);
    return resource_state_unknown;
  }
  return state;
}

HRESOURCE CreateClusterResource(HGROUP g, const char16_t* name, const char16_t* type, uint32_t) {
  if (!g || !name || !type) return fail_null<resource_handle_s>(ERROR_INVALID_PARAMETER);
  resource_s r;
  r.name = utf16_to_utf8(name);
  r.type = utf16_to_utf8(type);
  r.group = g->name;
  if (!name_ok(r.name)) return fail_null<resource_handle_s>(ERROR_INVALID_PARAMETER);
  if (!known_type(r.type)) return fail_null<resource_handle_s>(ERROR_RESOURCE_TYPE_NOT_FOUND);
  const uint32_t e = with_state("CreateClusterResource", r.name, true, [&](cluster_s& c) {
    // Names are unique in the whole cluster, not just in a group.
    if (find_resource(c, r.name)) return ERROR_OBJECT_ALREADY_EXISTS;
    if (c.resources.size() >= max_resources) return ERROR_NOT_ENOUGH_MEMORY;
    c.resources.push_back(r);
    return ERROR_SUCCESS;
  });
  if (e) return fail_null<resource_handle_s>(e);
  return new resource_handle_s{r.name};
}

uint32_t DeleteClusterResource(HRESOURCE r) {
  if (!r) return ERROR_INVALID_HANDLE;
  return with_state("DeleteClusterResource", r->name, true, [&](cluster_s& c) {
    resource_s* res = find_resource(c, r->name);
    if (!res) return ERROR_RESOURCE_NOT_FOUND;
    // Pending resources are refused too, not only online ones.
    if (res->state != resource_offline && res->state != resource_failed) return ERROR_RESOURCE_ONLINE;
    // A resource others still depend on stays, or their lists would name something that is gone.
    for (const auto& o : c.resources)
      for (const auto& d : o.depends)
        if (same_name(d, res->name)) return ERROR_DEPENDENT_RESOURCE_EXISTS;
    // res points into the vector, so the difference is its index; the erase leaves res unusable.
    c.resources.erase(c.resources.begin() + (res - c.resources.data()));
    return ERROR_SUCCESS;
  });
}

uint32_t AddClusterResourceDependency(HRESOURCE r, HRESOURCE on) {
  if (!r || !on) return ERROR_INVALID_HANDLE;
  return with_state("AddClusterResourceDependency", r->name, true, [&](cluster_s& c) {
    resource_s* res = find_resource(c, r->name);
    resource_s* provider = find_resource(c, on->name);
    if (!res || !provider) return ERROR_RESOURCE_NOT_FOUND;
    // Both pointers come from the same vector, so equal pointers mean a resource depending on
    // itself. Dependencies stay within one group.
    if (res == provider || !same_name(res->group, provider->group)) return ERROR_INVALID_PARAMETER;
    for (const auto& d : res->depends)
      if (same_name(d, provider->name)) return ERROR_DEPENDENCY_ALREADY_EXISTS;
    if (res->depends.size() >= 256) return ERROR_NOT_ENOUGH_MEMORY;
    // The provider's spelling from the state is stored, not the handle's.
    res->depends.push_back(provider->name);
    return ERROR_SUCCESS;
  });
}

uint32_t RemoveClusterResourceDependency(HRESOURCE r, HRESOURCE on) {
  if (!r || !on) return ERROR_INVALID_HANDLE;
  return with_state("RemoveClusterResourceDependency", r->name, true, [&](cluster_s& c) {
    resource_s* res = find_resource(c, r->name);
    if (!res) return ERROR_RESOURCE_NOT_FOUND;
    // The other resource is not looked up, so a dependency can be dropped by name alone.
    for (auto it = res->depends.begin(); it != res->depends.end(); ++it)
      if (same_name(*it, on->name)) {
        // The erase invalidates the iterator, so the loop must not go on after it.
        res->depends.erase(it);
        return ERROR_SUCCESS;
      }
    return ERROR_DEPENDENCY_NOT_FOUND;
  });
}

uint32_t OnlineClusterResource(HRESOURCE r) {
  return move_resource(r, "OnlineClusterResource", resource_online, resource_online_pending);
}

uint32_t OfflineClusterResource(HRESOURCE r) {
  return move_resource(r, "OfflineClusterResource", resource_offline, resource_offline_pending);
}

// Each code, or family of codes, has its own branch: setters check the shape of their input before
// with_state, getters collect an answer under the lock and copy it out afterwards. A code of no
// branch gives ERROR_INVALID_FUNCTION.
uint32_t ClusterResourceControl(HRESOURCE r, void*, uint32_t code, const void* in, uint32_t in_size, void* out,
                                uint32_t out_size, uint32_t* returned) {
  if (!r) return ERROR_INVALID_HANDLE;
  // Setters leave it at 0, and so do failed lookups.
  if (returned) *returned = 0;
  if (code == CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES) {
    std::vector<prop_s> values;
    if (!in || !parse_properties(std::string_view(static_cast<const char*>(in), in_size), &values))
      return ERROR_INVALID_PARAMETER;
    return with_state("ClusterResourceControl", r->name, true, [&](cluster_s& c) {
      resource_s* res = find_resource(c, r->name);
      if (!res) return ERROR_RESOURCE_NOT_FOUND;
      // A bad value after good ones refuses them all, because with_state stores nothing on an
      // error.
      for (const auto& v : values) {
        const std::string name = utf16_to_utf8(v.name);
        const std::string value = utf16_to_utf8(v.text);
        // What is neither a number nor binary is text, and the length and character test below
        // applies to text alone.
        const bool text = !v.dword && !v.binary;
        if (!name_ok(name) ||
            (text && (value.size() > max_field || value.find_first_of("\t\r\n") != std::string::npos)))
          return ERROR_INVALID_PARAMETER;
        // One value a name, of the kind last set.
        if (!set_named(res->dwords, name, v.value, v.dword) || !set_named(res->binaries, name, v.bytes, v.binary) ||
            !set_named(res->properties, name, value, text))
          return ERROR_NOT_ENOUGH_MEMORY;
      }
      return ERROR_SUCCESS;
    });
  }
  if (code == CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES || code == CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT ||
      code == CLUSCTL_RESOURCE_ADD_CRYPTO_CHECKPOINT) {
    const std::string bytes = in ? std::string(static_cast<const char*>(in), in_size) : std::string();
    std::vector<std::string> names;
    if (code == CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES) {
      // Parsed only to be checked; the list is stored as the bytes it came in and given back the
      // same way.
      if (!in || bytes.size() > max_binary || !parse_properties(bytes, nullptr)) return ERROR_INVALID_PARAMETER;
    } else if (!parse_checkpoints(bytes, &names) || names.empty()) {
      return ERROR_INVALID_PARAMETER;
    }
    return with_state("ClusterResourceControl", r->name, true, [&](cluster_s& c) {
      resource_s* res = find_resource(c, r->name);
      if (!res) return ERROR_RESOURCE_NOT_FOUND;
      if (code == CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES) {
        res->common = bytes;
        return ERROR_SUCCESS;
      }
      auto& list = code == CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT ? res->registry_checkpoints
                                                                    : res->crypto_checkpoints;
      for (const auto& n : names) {
        // Adding a checkpoint twice succeeds and keeps one.
        if (std::any_of(list.begin(), list.end(), [&](const std::string& k) { return same_name(k, n); })) continue;
        if (list.size() >= 64) return ERROR_NOT_ENOUGH_MEMORY;
        list.push_back(n);
      }
      return ERROR_SUCCESS;
    });
  }
  if (code == CLUSCTL_RESOURCE_GET_COMMON_PROPERTIES || code == CLUSCTL_RESOURCE_GET_REGISTRY_CHECKPOINTS ||
      code == CLUSCTL_RESOURCE_GET_CRYPTO_CHECKPOINTS) {
    std::string data;
    const uint32_t e = with_state("ClusterResourceControl", r->name, false, [&](cluster_s& c) {
      resource_s* res = find_resource(c, r->name);
      if (!res) return ERROR_RESOURCE_NOT_FOUND;
      if (code == CLUSCTL_RESOURCE_GET_COMMON_PROPERTIES) {
        data = res->common;
        return ERROR_SUCCESS;
      }
      const auto& list =
          code == CLUSCTL_RESOURCE_GET_REGISTRY_CHECKPOINTS ? res->registry_checkpoints : res->crypto_checkpoints;
      for (const auto& k : list) {
        // Each name gets a two-byte terminator and the list another at the end: the name a alone
        // comes out as 61 00 00 00 00 00. With no names the answer is empty, not a lone
        // terminator.
        append_utf16le(data, utf8_to_utf16(k));
        data.append(2, '\0');
      }
      if (!data.empty()) data.append(2, '\0');
      return ERROR_SUCCESS;
    });
    return e ? e : copy_out(data, out, out_size, returned);
  }
  if (code == CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO) {
    std::string list;
    const uint32_t e = with_state("ClusterResourceControl", r->name, false, [&](cluster_s& c) {
      resource_s* res = find_resource(c, r->name);
      if (!res) return ERROR_RESOURCE_NOT_FOUND;
      // A resource without partitions answers as if it did not know the code.
      if (res->partitions.empty()) return ERROR_INVALID_FUNCTION;
      for (const auto& p : res->partitions) list += partition_entry(p);
      // The entries are closed by an end mark with length 0, which tells a reader where to stop.
      put_word(list, CLUSPROP_SYNTAX_ENDMARK);
      put_word(list, 0);
      return ERROR_SUCCESS;
    });
    return e ? e : copy_out(list, out, out_size, returned);
  }
  if (code == CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES || code == CLUSCTL_RESOURCE_GET_RESOURCE_TYPE ||
      code == CLUSCTL_RESOURCE_GET_NAME) {
    std::string list;
    const uint32_t e = with_state("ClusterResourceControl", r->name, false, [&](cluster_s& c) {
      resource_s* res = find_resource(c, r->name);
      if (!res) return ERROR_RESOURCE_NOT_FOUND;
      if (code != CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES) {
        const std::u16string text = utf8_to_utf16(code == CLUSCTL_RESOURCE_GET_NAME ? res->name : res->type);
        // These two codes answer with bare UTF-16 text, terminator included: File Share takes 11
        // units, 22 bytes.
        list.assign(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(char16_t));
        return ERROR_SUCCESS;
      }
      std::vector<prop_s> values;
      // The three lists become one, each entry carrying the flag of its kind, so a property is
      // reported in the kind it was last set.
      for (const auto& p : res->properties) values.push_back({utf8_to_utf16(p.first), false, utf8_to_utf16(p.second)});
      for (const auto& d : res->dwords) values.push_back({utf8_to_utf16(d.first), true, {}, d.second});
      for (const auto& b : res->binaries) values.push_back({utf8_to_utf16(b.first), false, {}, 0, true, b.second});
      list = typed_property_list(values);
      return ERROR_SUCCESS;
    });
    return e ? e : copy_out(list, out, out_size, returned);
  }
  return ERROR_INVALID_FUNCTION;
}

namespace {

enum member_kind_e { kind_node, kind_network, kind_interface };

bool member_exists(const cluster_s& c, member_kind_e kind, const std::string& name) {
  // The const is dropped just for the lookup; nothing is written through cc.
  auto& cc = const_cast<cluster_s&>(c);
  if (kind == kind_node) return find_named(cc.members, name);
  if (kind == kind_network) return find_named(cc.networks, name);
  return find_named(cc.interfaces, name);
}

member_handle_s* open_member(HCLUSTER h, const char16_t* name, member_kind_e kind, const char* call, uint32_t missing) {
  if (!h || !name) return fail_null<member_handle_s>(ERROR_INVALID_PARAMETER);
  const std::string n = utf16_to_utf8(name);
  // missing is the error for a name not found, as each kind has its own.
  const uint32_t e = with_state(call, n, false, [&](cluster_s& c) {
    return member_exists(c, kind, n) ? ERROR_SUCCESS : missing;
  });
  if (e) return fail_null<member_handle_s>(e);
  return new member_handle_s{n};
}

// The answer of a property code of a node, network or interface.
uint32_t member_control(member_handle_s* m, member_kind_e kind, uint32_t code, void* out, uint32_t out_size,
                        uint32_t* returned) {
  if (!m) return ERROR_INVALID_HANDLE;
  if (returned) *returned = 0;
  std::vector<prop_s> values;
  auto sz = [&](const char16_t* name, const std::string& v) { values.push_back({name, false, utf8_to_utf16(v), 0}); };
  auto dw = [&](const char16_t* name, uint32_t v) { values.push_back({name, true, {}, v}); };
  const uint32_t e = with_state("ClusterControl", m->name, false, [&](cluster_s& c) {
    if (kind == kind_node) {
      if (!find_named(c.members, m->name)) return ERROR_CLUSTER_NODE_NOT_FOUND;
      // Success with nothing added: the caller gets a property list made from no values, not an
      // error.
      if (code == CLUSCTL_NODE_GET_COMMON_PROPERTIES) return ERROR_SUCCESS;
      if (code != CLUSCTL_NODE_GET_RO_COMMON_PROPERTIES) return ERROR_INVALID_FUNCTION;
      dw(u"MajorVersion", node_major_version), dw(u"MinorVersion", node_minor_version);
      dw(u"BuildNumber", node_build_number);
    } else if (kind == kind_network) {
      const network_s* n = find_named(c.networks, m->name);
      if (!n) return ERROR_CLUSTER_NETWORK_NOT_FOUND;
      if (code == CLUSCTL_NETWORK_GET_COMMON_PROPERTIES)
        sz(u"Description", n->description), dw(u"Role", n->role);
      else if (code == CLUSCTL_NETWORK_GET_RO_COMMON_PROPERTIES)
        sz(u"Address", n->address), sz(u"AddressMask", n->mask);
      else
        return ERROR_INVALID_FUNCTION;
    } else {
      const interface_s* i = find_named(c.interfaces, m->name);
      if (!i) return ERROR_CLUSTER_NETINTERFACE_NOT_FOUND;
      if (code == CLUSCTL_NETINTERFACE_GET_COMMON_PROPERTIES)
        sz(u"Description", "");
      else if (code == CLUSCTL_NETINTERFACE_GET_RO_COMMON_PROPERTIES)
        sz(u"Name", i->name), sz(u"Node", i->node), sz(u"Network", i->network), sz(u"Adapter", i->name),
            sz(u"Address", i->address);
      else
        return ERROR_INVALID_FUNCTION;
    }
    return ERROR_SUCCESS;
  });
  return e ? e : copy_out(typed_property_list(values), out, out_size, returned);
}

enum_handle_s* open_member_enum(member_handle_s* m, member_kind_e kind, uint32_t types) {
  if (!m) return fail_null<enum_handle_s>(ERROR_INVALID_HANDLE);
  return open_enum("ClusterMemberOpenEnum", m->name, [&](cluster_s& c, enum_handle_s* e) {
    if (!member_exists(c, kind, m->name)) return ERROR_NOT_FOUND;
    // The bit 1 is the one type tested, for interfaces: those on the node, or those attached to
    // the network.
    if (types & 1)
      for (const auto& i : c.interfaces)
        if (same_name(kind == kind_node ? i.node : i.network, m->name)) e->items.emplace_back(1u, i.name);
    return ERROR_SUCCESS;
  });
}

// What the group's resources say of it; pending while its line counts down.
uint32_t group_state_of(const cluster_s& c, const std::string& name) {
  auto& cc = const_cast<cluster_s&>(c);
  // A pending count hides what the resources say.
  if (const group_s* g = find_named(cc.groups, name); g && g->pending) return group_pending;
  size_t online = 0, failed = 0, all = 0;
  for (const auto& r : c.resources) {
    if (!same_name(r.group, name)) continue;
    ++all;
    // Coming online counts as online. Of three resources, three give online, one or two partially
    // online; with none, a single failed one makes the group failed, otherwise it is offline, as
    // is a group without resources.
    if (r.state == resource_online || r.state == resource_online_pending) ++online;
    if (r.state == resource_failed) ++failed;
  }
  if (all && online == all) return group_online;
  if (online) return group_partial_online;
  return failed ? group_failed : group_offline;
}

// Every group name the state knows: its group lines and its resources' groups.
std::vector<std::string> group_names(const cluster_s& c) {
  std::vector<std::string> out;
  auto add = [&](const std::string& n) {
    for (const auto& o : out)
      if (same_name(o, n)) return;
    out.push_back(n);
  };
  for (const auto& g : c.groups) add(g.name);
  for (const auto& r : c.resources) add(r.group);
  return out;
}

}  // namespace

void keep_event(cluster_s& c, uint32_t filter, const std::string& name) {
  // The number keeps growing when old events are dropped; a port compares it with its cursor to
  // see whether it missed some.
  c.events.push_back({++c.changes, filter, name});
  if (c.events.size() > notify_keep) c.events.erase(c.events.begin(), c.events.end() - notify_keep);
}

namespace {

void note_changes(const cluster_s& before, cluster_s& after) {
  auto& was = const_cast<cluster_s&>(before);
  for (const auto& r : after.resources) {
    const resource_s* old = find_resource(was, r.name);
    // A resource that was not there before counts as a change of state.
    if (!old || old->state != r.state) keep_event(after, CLUSTER_CHANGE_RESOURCE_STATE, r.name);
  }
  const auto old_groups = group_names(before), new_groups = group_names(after);
  const auto known = [](const std::vector<std::string>& list, const std::string& n) {
    for (const auto& o : list)
      if (same_name(o, n)) return true;
    return false;
  };
  for (const auto& g : new_groups) {
    if (!known(old_groups, g)) {
      // The added event covers the new group; going on would record a second event for it.
      keep_event(after, CLUSTER_CHANGE_GROUP_ADDED, g);
      continue;
    }
    const group_s* o = find_named(was.groups, g);
    const group_s* n = find_named(after.groups, g);
    // The owner is compared too: a group moved between nodes with its resources unchanged has the
    // same state before and after.
    if (group_state_of(before, g) != group_state_of(after, g) || (o ? o->owner : "") != (n ? n->owner : ""))
      keep_event(after, CLUSTER_CHANGE_GROUP_STATE, g);
  }
  for (const auto& g : old_groups)
    if (!known(new_groups, g)) keep_event(after, CLUSTER_CHANGE_GROUP_DELETED, g);
}

group_s& group_line(cluster_s& c, const std::string& name) {
  if (group_s* g = find_named(c.groups, name)) return *g;
  // Makes the line when the group was known only through its resources or the groups file. The
  // reference returned holds until c.groups grows.
  c.groups.push_back({name, ""});
  return c.groups.back();
}

std::string this_node() {
  std::string name;
  // An empty name makes move_group leave the owner as it was.
  return get_computer_name_ex(ComputerNameNetBIOS, &name) ? name : std::string();
}

// An empty owner keeps the present one and a negative to keeps the resources' states, so one
// function serves online, offline and move.
uint32_t move_group(HGROUP g, const char* call, const std::string& owner, int to) {
  if (!g) return ERROR_INVALID_HANDLE;
  return with_state(call, g->name, true, [&](cluster_s& c) {
    if (!group_exists(c, g->name)) return ERROR_GROUP_NOT_FOUND;
    group_s& line = group_line(c, g->name);
    // Asking again does not count pending down here; GetClusterGroupState does that.
    if (line.pending) return ERROR_IO_PENDING;
    if (!owner.empty()) {
      // An unknown node refuses the call, and a line that group_line has just added is dropped
      // with the rest of the unsaved state.
      if (!find_named(c.members, owner)) return ERROR_CLUSTER_NODE_NOT_FOUND;
      line.owner = owner;
    }
    // Resources of a group jump straight to the new state, without the pending steps of
    // move_resource.
    if (to >= 0)
      for (auto& r : c.resources)
        if (same_name(r.group, g->name)) r.state = static_cast<uint32_t>(to);
    return ERROR_SUCCESS;
  });
}

}  // namespace

HNODE OpenClusterNode(HCLUSTER c, const char16_t* name) {
  return open_member(c, name, kind_node, "OpenClusterNode", ERROR_CLUSTER_NODE_NOT_FOUND);
}
HNETWORK OpenClusterNetwork(HCLUSTER c, const char16_t* name) {
  return open_member(c, name, kind_network, "OpenClusterNetwork", ERROR_CLUSTER_NETWORK_NOT_FOUND);
}
HNETINTERFACE OpenClusterNetInterface(HCLUSTER c, const char16_t* name) {
  return open_member(c, name, kind_interface, "OpenClusterNetInterface", ERROR_CLUSTER_NETINTERFACE_NOT_FOUND);
}
bool CloseClusterNode(HNODE n) {
  delete n;
  return true;
}
bool CloseClusterNetwork(HNETWORK n) { return CloseClusterNode(n); }
bool CloseClusterNetInterface(HNETINTERFACE n) { return CloseClusterNode(n); }

uint32_t GetClusterNetInterfaceState(HNETINTERFACE n) {
  if (!n) {
    set_last_error(ERROR_INVALID_HANDLE);
    return netinterface_state_unknown;
  }
  uint32_t state = netinterface_state_unknown;
  const uint32_t e = with_state("GetClusterNetInterfaceState", n->name, false, [&](cluster_s& c) {
    const interface_s* i = find_named(c.interfaces, n->name);
    if (!i) return ERROR_CLUSTER_NETINTERFACE_NOT_FOUND;
    state = i->state;
    return ERROR_SUCCESS;
  });
  if (e) set_last_error(e);
  return state;
}

HNODEENUM ClusterNodeOpenEnum(HNODE n, uint32_t types) { return open_member_enum(n, kind_node, types); }
HNETWORKENUM ClusterNetworkOpenEnum(HNETWORK n, uint32_t types) { return open_member_enum(n, kind_network, types); }
uint32_t ClusterNodeEnum(HNODEENUM e, uint32_t index, uint32_t* type, char16_t* name, uint32_t* chars) {
  return enum_item(e, index, type, name, chars);
}
uint32_t ClusterNetworkEnum(HNETWORKENUM e, uint32_t index, uint32_t* type, char16_t* name, uint32_t* chars) {
  return enum_item(e, index, type, name, chars);
}
uint32_t ClusterNodeCloseEnum(HNODEENUM e) { return ClusterCloseEnum(e); }
uint32_t ClusterNetworkCloseEnum(HNETWORKENUM e) { return ClusterCloseEnum(e); }

uint32_t ClusterNodeControl(HNODE n, void*, uint32_t code, const void*, uint32_t, void* out, uint32_t out_size,
                            uint32_t* returned) {
  return member_control(n, kind_node, code, out, out_size, returned);
}
uint32_t ClusterNetworkControl(HNETWORK n, void*, uint32_t code, const void*, uint32_t, void* out, uint32_t out_size,
                               uint32_t* returned) {
  return member_control(n, kind_network, code, out, out_size, returned);
}
uint32_t ClusterNetInterfaceControl(HNETINTERFACE n, void*, uint32_t code, const void*, uint32_t, void* out,
                                    uint32_t out_size, uint32_t* returned) {
  return member_control(n, kind_interface, code, out, out_size, returned);
}

uint32_t GetClusterGroupState(HGROUP g, char16_t* node, uint32_t* node_chars) {
  if (!g) {
    set_last_error(ERROR_INVALID_HANDLE);
    return group_state_unknown;
  }
  uint32_t state = group_state_unknown;
  std::string owner;
  // Opened for change because a query counts pending down.
  const uint32_t e = with_state("GetClusterGroupState", g->name, true, [&](cluster_s& c) {
    if (!group_exists(c, g->name)) return ERROR_GROUP_NOT_FOUND;
    // Taken before the count goes down, so a pending of 2 gives two pending answers and the third
    // query the real state.
    state = group_state_of(c, g->name);
    if (group_s* line = find_named(c.groups, g->name)) {
      owner = line->owner;
      if (line->pending) --line->pending;
    }
    return ERROR_SUCCESS;
  });
  if (e) {
    set_last_error(e);
    return group_state_unknown;
  }
  if (node_chars && copy_name(owner, node, node_chars) != ERROR_SUCCESS) {
    set_last_error(ERROR_MORE_DATA);
    return group_state_unknown;
  }
  return state;
}

uint32_t OnlineClusterGroup(HGROUP g, HNODE node) {
  return move_group(g, "OnlineClusterGroup", node ? node->name : this_node(), resource_online);
}
// The owner is left alone, so an offline group keeps its node.
uint32_t OfflineClusterGroup(HGROUP g) { return move_group(g, "OfflineClusterGroup", "", resource_offline); }
// -1 leaves the resources' states; an online IP address resource then has its address moved to the
// new owner by follow_addresses.
uint32_t MoveClusterGroup(HGROUP g, HNODE node) {
  return move_group(g, "MoveClusterGroup", node ? node->name : this_node(), -1);
}

// ---- the cluster registry of a resource

// The write bits of KEY_WRITE (a key opened without them is read only).
constexpr uint32_t KEY_WRITE_BITS = 0x0006;

// Points at a key by resource and full path; writable is fixed at opening from the requested
// access and checked by the calls that change something.
struct cluster_key_s {
  std::string resource;
  std::string path;  // "" the resource's own key
  bool writable = false;
};

namespace {

bool cluster_key_name_ok(const std::string& name) { return name_ok(name) && name.find('\\') == std::string::npos; }

// Keys are a flat list of full paths, not a tree, so a parent has no link to its subkeys.
reg_key_s* cluster_key_find(resource_s& r, const std::string& path) {
  for (auto& k : r.keys)
    if (same_name(k.path, path)) return &k;
  return nullptr;
}

// The resource's own key has an empty path and must not put a backslash in front.
std::string cluster_key_join(const std::string& path, const std::string& sub) {
  return path.empty() ? sub : path + "\\" + sub;
}

// The path below k of sub ("a\b"), each name checked; false when one is not a name.
bool cluster_key_sub_path(HCLUSKEY k, const char16_t* sub, std::string* path) {
  if (!k || !sub) return false;
  std::string rest = utf16_to_utf8(sub);
  *path = k->path;
  // From the key Parameters, a\b gives Parameters\a and then Parameters\a\b. A leading or doubled
  // backslash makes an empty name, which is refused. path is already changed when this returns
  // false.
  while (!rest.empty()) {
    const size_t cut = rest.find('\\');
    const std::string name = rest.substr(0, cut);
    if (!cluster_key_name_ok(name)) return false;
    *path = cluster_key_join(*path, name);
    rest = cut == std::string::npos ? "" : rest.substr(cut + 1);
    // A trailing backslash would otherwise end the loop unnoticed.
    if (cut != std::string::npos && rest.empty()) return false;
  }
  // An empty sub on the resource's own key leaves an empty path and is refused; on another key it
  // names that key itself.
  return !path->empty() && path->size() <= max_field;
}

}  // namespace

HCLUSKEY GetClusterResourceKey(HRESOURCE r, uint32_t sam) {
  if (!r) return fail_null<cluster_key_s>(ERROR_INVALID_HANDLE);
  const uint32_t e = with_state("GetClusterResourceKey", r->name, false,
                                [&](cluster_s& c) { return find_resource(c, r->name) ? ERROR_SUCCESS : ERROR_RESOURCE_NOT_FOUND; });
  if (e) return fail_null<cluster_key_s>(e);
  return new cluster_key_s{r->name, "", (sam & KEY_WRITE_BITS) != 0};
}

uint32_t ClusterRegOpenKey(HCLUSKEY k, const char16_t* sub, uint32_t sam, HCLUSKEY* out) {
  if (!k || !out) return ERROR_INVALID_HANDLE;
  *out = nullptr;
  std::string path;
  if (!cluster_key_sub_path(k, sub, &path)) return ERROR_INVALID_PARAMETER;
  const uint32_t e = with_state("ClusterRegOpenKey", k->resource, false, [&](cluster_s& c) {
    resource_s* res = find_resource(c, k->resource);
    if (!res) return ERROR_RESOURCE_NOT_FOUND;
    // Every resource has its "Parameters" key, written out with its first subkey or value.
    return cluster_key_find(*res, path) || same_name(path, "Parameters") ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
  if (!e) *out = new cluster_key_s{k->resource, path, (sam & KEY_WRITE_BITS) != 0};
  return e;
}

uint32_t ClusterRegCreateKey(HCLUSKEY k, const char16_t* sub, uint32_t, uint32_t sam, const void*, HCLUSKEY* out,
                             uint32_t* disposition) {
  if (!k || !out) return ERROR_INVALID_HANDLE;
  *out = nullptr;
  std::string path;
  if (!cluster_key_sub_path(k, sub, &path)) return ERROR_INVALID_PARAMETER;
  // The key k is what gains a subkey, so it is k's access that counts here, not sam.
  if (!k->writable) return ERROR_ACCESS_DENIED;
  bool created = false;
  const uint32_t e = with_state("ClusterRegCreateKey", k->resource, true, [&](cluster_s& c) {
    resource_s* res = find_resource(c, k->resource);
    if (!res) return ERROR_RESOURCE_NOT_FOUND;
    // Every key on the way, as the registry makes them.
    for (size_t at = k->path.empty() ? 0 : k->path.size() + 1; at <= path.size();) {
      // Starts behind k's own path. With k at P and the path P\a\b, at is 2 and the backslash at 3
      // gives P\a; then at is 4 and the whole path is taken.
      const size_t cut = path.find('\\', at);
      const std::string upto = path.substr(0, cut);
      if (!cluster_key_find(*res, upto)) {
        // Running into the limit halfway stores none of the new keys.
        if (res->keys.size() >= 256) return ERROR_NOT_ENOUGH_MEMORY;
        res->keys.push_back(reg_key_s{upto, {}});
        created = true;
      }
      if (cut == std::string::npos) break;
      at = cut + 1;
    }
    return ERROR_SUCCESS;
  });
  if (e) return e;
  // 1 when at least one key was added, 2 when all were there, the registry's values for created
  // and opened.
  if (disposition) *disposition = created ? 1 : 2;
  *out = new cluster_key_s{k->resource, path, (sam & KEY_WRITE_BITS) != 0};
  return ERROR_SUCCESS;
}

uint32_t ClusterRegEnumKey(HCLUSKEY k, uint32_t index, char16_t* name, uint32_t* chars, void*) {
  if (!k) return ERROR_INVALID_HANDLE;
  std::string found;
  const uint32_t e = with_state("ClusterRegEnumKey", k->resource, false, [&](cluster_s& c) {
    resource_s* res = find_resource(c, k->resource);
    if (!res) return ERROR_RESOURCE_NOT_FOUND;
    const std::string prefix = k->path.empty() ? "" : k->path + "\\";
    uint32_t i = 0;
    for (const auto& key : res->keys) {
      if (key.path.size() <= prefix.size() || strncasecmp(key.path.c_str(), prefix.c_str(), prefix.size()) != 0 ||
          key.path.find('\\', prefix.size()) != std::string::npos)
        continue;
      // index counts the matching keys in stored order and is no snapshot, so a key added or
      // removed between calls can shift it.
      if (i++ == index) {
        found = key.path.substr(prefix.size());
        return ERROR_SUCCESS;
      }
    }
    return ERROR_NO_MORE_ITEMS;
  });
  return e ? e : copy_name(found, name, chars);
}

uint32_t ClusterRegQueryValue(HCLUSKEY k, const char16_t* name, uint32_t* type, void* data, uint32_t* size) {
  if (!k || !name) return ERROR_INVALID_HANDLE;
  const std::string wanted = utf16_to_utf8(name);
  reg_value_s value;
  const uint32_t e = with_state("ClusterRegQueryValue", k->resource, false, [&](cluster_s& c) {
    resource_s* res = find_resource(c, k->resource);
    if (!res) return ERROR_RESOURCE_NOT_FOUND;
    // The resource's own key holds no values.
    reg_key_s* key = k->path.empty() ? nullptr : cluster_key_find(*res, k->path);
    if (!key) return ERROR_FILE_NOT_FOUND;
    for (const auto& v : key->values)
      if (same_name(v.name, wanted)) {
        value = v;
        return ERROR_SUCCESS;
      }
    return ERROR_FILE_NOT_FOUND;
  });
  if (e) return e;
  if (type) *type = value.type;
  // Asking for the type alone is allowed; a buffer without its size is not.
  if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  const uint32_t room = *size;
  *size = static_cast<uint32_t>(value.bytes.size());
  // A null buffer asks for the size in bytes, which counts as success, unlike a buffer that is too
  // small.
  if (!data) return ERROR_SUCCESS;
  if (room < value.bytes.size()) return ERROR_MORE_DATA;
  std::memcpy(data, value.bytes.data(), value.bytes.size());
  return ERROR_SUCCESS;
}

uint32_t ClusterRegSetValue(HCLUSKEY k, const char16_t* name, uint32_t type, const void* data, uint32_t size) {
  // A value may be empty: data can be null when size is 0.
  if (!k || !name || (!data && size)) return ERROR_INVALID_HANDLE;
  if (!k->writable) return ERROR_ACCESS_DENIED;
  const std::string value_name = utf16_to_utf8(name);
  if (!name_ok(value_name) || size > max_binary) return ERROR_INVALID_PARAMETER;
  const std::string bytes(static_cast<const char*>(data), size);
  return with_state("ClusterRegSetValue", k->resource, true, [&](cluster_s& c) {
    resource_s* res = find_resource(c, k->resource);
    if (!res) return ERROR_RESOURCE_NOT_FOUND;
    reg_key_s* key = k->path.empty() ? nullptr : cluster_key_find(*res, k->path);
    // ClusterRegOpenKey opens Parameters even without an entry, so its first value has to add the
    // entry. In a full key list the call ends in ERROR_FILE_NOT_FOUND.
    if (!key && same_name(k->path, "Parameters") && res->keys.size() < 256) {
      res->keys.push_back(reg_key_s{"Parameters", {}});
      key = &res->keys.back();
    }
    if (!key) return ERROR_FILE_NOT_FOUND;
    for (auto& v : key->values)
      if (same_name(v.name, value_name)) {
        // The type is replaced along with the bytes; a value does not keep its former type.
        v.type = type;
        v.bytes = bytes;
        return ERROR_SUCCESS;
      }
    if (key->values.size() >= 64) return ERROR_NOT_ENOUGH_MEMORY;
    key->values.push_back(reg_value_s{value_name, type, bytes});
    return ERROR_SUCCESS;
  });
}

uint32_t ClusterRegCloseKey(HCLUSKEY k) {
  delete k;
  return ERROR_SUCCESS;
}

}  // namespace plat::clus

// The host's failover cluster, as far as change capture needs it: the cluster
// groups and the disks each one owns. A host is a cluster node when its list
// names at least one group; without the file it is none.
//
// The host's list is <host root>/cluster.cfg: a line "[name]" starts a group,
// each further line is a disk path of that group (an engine path such as
// "F:\"); '#' starts a comment, blank lines do not count.
//   [SQL Group]
//   F:\data
//   G:
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace plat {

inline constexpr const char* cluster_file_name = "cluster.cfg";

struct cluster_group_s {
  std::string name;
  std::vector<std::string> disks;
};

// Reads a list; false (nothing kept) for a text that is not one: a disk before
// the first group, an empty or unterminated group name, a line or a count
// beyond the bounds below.
inline constexpr size_t cluster_max_line = 4095;
inline constexpr size_t cluster_max_groups = 1024;
inline constexpr size_t cluster_max_disks = 4096;
bool parse_cluster_groups(std::string_view text, std::vector<cluster_group_s>* groups);

// The host's groups in file order (read at every call); a missing file gives
// none. False with the last error ERROR_INVALID_DATA (13) for a bad file.
bool cluster_groups(std::vector<cluster_group_s>* groups);
bool is_cluster_node();
// Writes the host's list (tests make a host a cluster node); an empty list
// removes the file.
bool set_cluster_groups(const std::vector<cluster_group_s>& groups);

}  // namespace plat

// The failover cluster's resources as the cluster API shows them: the
// cluster's name, this node's state, and resources with a name, a type ("IP
// Address", "Network Name", "File Server", "File Share", "Physical Disk"), a
// group, private properties (strings such as "Address" and "Name", numbers,
// byte blocks), a state and their dependencies; a resource's common property
// list, its registry and crypto checkpoints and its keys of the cluster
// registry (a "File Server"'s shares below "Parameters").
// Names are UTF-16 at the calls, UTF-8 in the file.
//
//   HCLUSTER c = OpenCluster(nullptr);
//   HRESOURCE r = OpenClusterResource(c, u"Cluster Name");
//   OfflineClusterResource(r);  // ERROR_IO_PENDING: poll GetClusterResourceState
//
// State: <host root>/cluster_state.cfg, replaced by a rename (a link to one
// file lets the host roots of a cluster's nodes share it), lines of
// tab-separated fields, each property and dependency after its resource:
//   cluster   CLUS1
//   node      19                        (GetNodeClusterState; 19 running)
//   resource  <name> <type> <group> <state> <pending>
//   property  <name> <value>
//   depends   <resource name>
//   partition <device name>              (a disk's, "E:" or a volume name)
//   member    <node> <state>             (a node of the cluster; 0 up, 1 down)
//   network   <name> <role> <address> <mask> <description>
//   interface <name> <node> <network> <address> <state>   (3 up)
//   group     <name> <owner node> <pending>
//   dword     <name> <value>             (a number property of the resource)
//   binary    <name> <hex>               (a byte-block property)
//   common    <hex>                      (its common property list as set)
//   checkpoint registry|crypto <text>
//   regkey    <path below the resource's key>   ("Parameters\share")
//   regvalue  <name> <type> <hex>        (a value of the key above it)
// pending: how many state queries (or repeated requests of the same move) a
// move online or offline still answers pending (the call itself answers
// ERROR_IO_PENDING then). A group's state
// follows its resources (all online: online, none: offline, failed when one
// failed and none is online, else partial online) unless it is pending; a
// group without its line has no owner. The host roots of a cluster's nodes
// link one file; the node a host root is is its computer's NetBIOS name.
// Scripted failures: <host root>/cluster_script.cfg, "<Call>[:<resource>]
// <error> <count>" a line (tab-separated): the next count calls of Call (on
// that resource) fail with error, counted down in the file (error 0: the
// calls are only counted).
namespace plat::clus {

inline constexpr const char* state_file_name = "cluster_state.cfg";
inline constexpr const char* script_file_name = "cluster_script.cfg";
inline constexpr size_t max_resources = 4096;
inline constexpr size_t max_field = 1024;

inline constexpr uint32_t node_not_installed = 0;
inline constexpr uint32_t node_running = 19;
inline constexpr uint32_t resource_state_unknown = 0xFFFFFFFFu;
inline constexpr uint32_t resource_online = 2;
inline constexpr uint32_t resource_offline = 3;
inline constexpr uint32_t resource_failed = 4;
inline constexpr uint32_t resource_online_pending = 129;
inline constexpr uint32_t resource_offline_pending = 130;

inline constexpr uint32_t group_state_unknown = 0xFFFFFFFFu;
inline constexpr uint32_t group_online = 0;
inline constexpr uint32_t group_offline = 1;
inline constexpr uint32_t group_failed = 2;
inline constexpr uint32_t group_partial_online = 3;
inline constexpr uint32_t group_pending = 4;
inline constexpr uint32_t node_up = 0;
inline constexpr uint32_t node_down = 1;
inline constexpr uint32_t netinterface_state_unknown = 0xFFFFFFFFu;
inline constexpr uint32_t netinterface_failed = 1;
inline constexpr uint32_t netinterface_up = 3;

inline constexpr uint32_t CLUSTER_ENUM_NODE = 1;
inline constexpr uint32_t CLUSTER_ENUM_RESOURCE = 4;
inline constexpr uint32_t CLUSTER_ENUM_GROUP = 8;
inline constexpr uint32_t CLUSTER_ENUM_NETWORK = 0x10;
inline constexpr uint32_t CLUSTER_ENUM_NETINTERFACE = 0x20;
inline constexpr uint32_t CLUSTER_NODE_ENUM_NETINTERFACES = 1;
inline constexpr uint32_t CLUSTER_NETWORK_ENUM_NETINTERFACES = 1;
inline constexpr uint32_t CLUSTER_GROUP_ENUM_CONTAINS = 1;
inline constexpr uint32_t CLUSTER_RESOURCE_ENUM_DEPENDS = 1;
inline constexpr uint32_t CLUSTER_RESOURCE_ENUM_PROVIDES = 2;

inline constexpr uint32_t CLUSCTL_RESOURCE_GET_NAME = 0x01000029;
inline constexpr uint32_t CLUSCTL_RESOURCE_GET_RESOURCE_TYPE = 0x0100002D;
inline constexpr uint32_t CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES = 0x01000081;
inline constexpr uint32_t CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES = 0x01400086;
inline constexpr uint32_t CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO = 0x01000191;
inline constexpr uint32_t CLUSCTL_RESOURCE_GET_COMMON_PROPERTIES = 0x01000059;
inline constexpr uint32_t CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES = 0x0140005E;
inline constexpr uint32_t CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT = 0x014000A2;
inline constexpr uint32_t CLUSCTL_RESOURCE_GET_REGISTRY_CHECKPOINTS = 0x010000A9;
inline constexpr uint32_t CLUSCTL_RESOURCE_ADD_CRYPTO_CHECKPOINT = 0x014000AE;
inline constexpr uint32_t CLUSCTL_RESOURCE_GET_CRYPTO_CHECKPOINTS = 0x010000B5;
inline constexpr uint32_t CLUSCTL_NODE_GET_RO_COMMON_PROPERTIES = 0x04000055;
inline constexpr uint32_t CLUSCTL_NODE_GET_COMMON_PROPERTIES = 0x04000059;
inline constexpr uint32_t CLUSCTL_NETWORK_GET_RO_COMMON_PROPERTIES = 0x05000055;
inline constexpr uint32_t CLUSCTL_NETWORK_GET_COMMON_PROPERTIES = 0x05000059;
inline constexpr uint32_t CLUSCTL_NETINTERFACE_GET_RO_COMMON_PROPERTIES = 0x06000055;
inline constexpr uint32_t CLUSCTL_NETINTERFACE_GET_COMMON_PROPERTIES = 0x06000059;
// Property list entries: a syntax word, a length word, the value padded to 4.
inline constexpr uint32_t CLUSPROP_SYNTAX_ENDMARK = 0;
inline constexpr uint32_t CLUSPROP_SYNTAX_NAME = 0x00040003;
inline constexpr uint32_t CLUSPROP_SYNTAX_LIST_VALUE_SZ = 0x00010003;
inline constexpr uint32_t CLUSPROP_SYNTAX_LIST_VALUE_DWORD = 0x00010002;
inline constexpr uint32_t CLUSPROP_SYNTAX_LIST_VALUE_BINARY = 0x00010001;
// A byte-block property holds at most this much.
inline constexpr size_t max_binary = 64 * 1024;
// A value list entry of the disk information: a CLUS_PARTITION_INFO (flags,
// then the device name in 260 UTF-16 characters, ...; 1120 bytes).
inline constexpr uint32_t CLUSPROP_SYNTAX_PARTITION_INFO = 0x000B0001;
inline constexpr uint32_t partition_info_size = 1120;
// The versions every node reports.
inline constexpr uint16_t node_major_version = 6, node_minor_version = 3, node_build_number = 9600;

struct reg_value_s {
  std::string name;
  uint32_t type = 0;
  std::string bytes;
};
struct reg_key_s {
  std::string path;  // below the resource's key, "\" between names
  std::vector<reg_value_s> values;
};

struct resource_s {
  std::string name, type, group;
  uint32_t state = resource_offline;
  uint32_t pending = 0;
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<std::string> depends;
  std::vector<std::string> partitions;
  std::vector<std::pair<std::string, uint32_t>> dwords;
  std::vector<std::pair<std::string, std::string>> binaries;
  std::string common;
  std::vector<std::string> registry_checkpoints, crypto_checkpoints;
  std::vector<reg_key_s> keys;
};

struct member_s {
  std::string name;
  uint32_t state = node_up;
};
struct network_s {
  std::string name;
  uint32_t role = 0;
  std::string address, mask, description;
};
struct interface_s {
  std::string name, node, network, address;
  uint32_t state = netinterface_up;
};
struct group_s {
  std::string name, owner;
  uint32_t pending = 0;
};

// A change of the database as a notification port hands it out.
struct notify_event_s {
  uint64_t seq = 0;
  uint32_t filter = 0;
  std::string name;
};

struct cluster_s {
  std::string name;
  uint32_t node_state = node_running;
  // The running number of the last change noted, and the last notify_keep events.
  uint64_t changes = 0;
  std::vector<notify_event_s> events;
  std::vector<resource_s> resources;
  std::vector<member_s> members;
  std::vector<network_s> networks;
  std::vector<interface_s> interfaces;
  std::vector<group_s> groups;
};

// The state file's text; false for one that is not (an unknown line, a field
// with a tab, a property or dependency before any resource, a name twice,
// beyond the bounds).
bool parse_cluster_state(std::string_view text, cluster_s* out);
std::string format_cluster_state(const cluster_s& c);
// No file: false with RPC_S_SERVER_UNAVAILABLE (no cluster service here).
bool read_cluster_state(cluster_s* out);
bool write_cluster_state(const cluster_s& c);

// A property list of string values, as the control codes carry them.
std::string property_list(const std::vector<std::pair<std::u16string, std::u16string>>& values);
// False for bytes that are not one (bounded by their size, entries of other
// syntaxes refused).
bool parse_property_list(std::string_view bytes, std::vector<std::pair<std::u16string, std::u16string>>* out);
// Lists of string and DWORD values, as the common-property codes carry them.
struct prop_s {
  std::u16string name;
  bool dword = false;
  std::u16string text;
  uint32_t value = 0;
  bool binary = false;
  std::string bytes = {};
};
std::string typed_property_list(const std::vector<prop_s>& values);
bool parse_properties(std::string_view bytes, std::vector<prop_s>* out);
// ResUtilFindSzProperty, ResUtilFindDwordProperty: ERROR_FILE_NOT_FOUND when
// the list (checked against its size) lacks the name, ERROR_INVALID_DATA
// when it is not a list or the value is of the other kind.
uint32_t ResUtilFindSzProperty(const void* list, uint32_t size, const char16_t* name, std::u16string* value);
uint32_t ResUtilFindDwordProperty(const void* list, uint32_t size, const char16_t* name, uint32_t* value);
uint32_t ResUtilFindBinaryProperty(const void* list, uint32_t size, const char16_t* name, std::string* value);

struct cluster_handle_s;
struct group_handle_s;
struct resource_handle_s;
struct enum_handle_s;
typedef cluster_handle_s* HCLUSTER;
typedef group_handle_s* HGROUP;
typedef resource_handle_s* HRESOURCE;
typedef enum_handle_s* HCLUSENUM;
typedef enum_handle_s* HGROUPENUM;
typedef enum_handle_s* HRESENUM;
typedef enum_handle_s* HNODEENUM;
typedef enum_handle_s* HNETWORKENUM;
struct member_handle_s;
typedef member_handle_s* HNODE;
typedef member_handle_s* HNETWORK;
typedef member_handle_s* HNETINTERFACE;
struct cluster_version_s {
  uint32_t size = 284;
  uint16_t major = 0, minor = 0, build = 0;
};

// Calls return a Windows error, or a handle (null with the last error).
// OpenCluster: null (RPC_S_SERVER_UNAVAILABLE) without the state file, for a
// name neither the cluster's nor a member's, and on a host whose "ClusSvc"
// (platform/scm.h) is installed and not running.
HCLUSTER OpenCluster(const char16_t* name);
bool CloseCluster(HCLUSTER c);
uint32_t GetClusterInformation(HCLUSTER c, char16_t* name, uint32_t* chars, cluster_version_s* version = nullptr);
uint32_t GetNodeClusterState(const char16_t* node, uint32_t* state);

HGROUP OpenClusterGroup(HCLUSTER c, const char16_t* name);
bool CloseClusterGroup(HGROUP g);
HRESOURCE OpenClusterResource(HCLUSTER c, const char16_t* name);
bool CloseClusterResource(HRESOURCE r);

// Enumerations are taken when opened; entries past the end give
// ERROR_NO_MORE_ITEMS, a name longer than *chars ERROR_MORE_DATA.
HCLUSENUM ClusterOpenEnum(HCLUSTER c, uint32_t types);
HGROUPENUM ClusterGroupOpenEnum(HGROUP g, uint32_t types);
HRESENUM ClusterResourceOpenEnum(HRESOURCE r, uint32_t types);
uint32_t ClusterEnum(HCLUSENUM e, uint32_t index, uint32_t* type, char16_t* name, uint32_t* chars);
uint32_t ClusterGroupEnum(HGROUPENUM e, uint32_t index, uint32_t* type, char16_t* name, uint32_t* chars);
uint32_t ClusterResourceEnum(HRESENUM e, uint32_t index, uint32_t* type, char16_t* name, uint32_t* chars);
uint32_t ClusterCloseEnum(HCLUSENUM e);
uint32_t ClusterGroupCloseEnum(HGROUPENUM e);
uint32_t ClusterResourceCloseEnum(HRESENUM e);

// Nodes, networks and interfaces by name; their properties by the codes
// above (the node's description is empty, its versions the constants).
HNODE OpenClusterNode(HCLUSTER c, const char16_t* name);
HNETWORK OpenClusterNetwork(HCLUSTER c, const char16_t* name);
HNETINTERFACE OpenClusterNetInterface(HCLUSTER c, const char16_t* name);
bool CloseClusterNode(HNODE n);
bool CloseClusterNetwork(HNETWORK n);
bool CloseClusterNetInterface(HNETINTERFACE n);
uint32_t GetClusterNetInterfaceState(HNETINTERFACE n);
HNODEENUM ClusterNodeOpenEnum(HNODE n, uint32_t types);
HNETWORKENUM ClusterNetworkOpenEnum(HNETWORK n, uint32_t types);
uint32_t ClusterNodeEnum(HNODEENUM e, uint32_t index, uint32_t* type, char16_t* name, uint32_t* chars);
uint32_t ClusterNetworkEnum(HNETWORKENUM e, uint32_t index, uint32_t* type, char16_t* name, uint32_t* chars);
uint32_t ClusterNodeCloseEnum(HNODEENUM e);
uint32_t ClusterNetworkCloseEnum(HNETWORKENUM e);
uint32_t ClusterNodeControl(HNODE n, void* host, uint32_t code, const void* in, uint32_t in_size, void* out,
                            uint32_t out_size, uint32_t* returned);
uint32_t ClusterNetworkControl(HNETWORK n, void* host, uint32_t code, const void* in, uint32_t in_size, void* out,
                               uint32_t out_size, uint32_t* returned);
uint32_t ClusterNetInterfaceControl(HNETINTERFACE n, void* host, uint32_t code, const void* in, uint32_t in_size,
                                    void* out, uint32_t out_size, uint32_t* returned);

// The group's state (group_state_unknown with the last error), its owner
// node into node when given. A query counts a pending group down.
uint32_t GetClusterGroupState(HGROUP g, char16_t* node, uint32_t* node_chars);
// Every resource of the group online or offline; the owner becomes node (or
// this host's node when null). ERROR_IO_PENDING while the group is pending.
uint32_t OnlineClusterGroup(HGROUP g, HNODE node);
uint32_t OfflineClusterGroup(HGROUP g);
// The group's owner becomes node, its resources keep their states.
uint32_t MoveClusterGroup(HGROUP g, HNODE node);

// The state (resource_state_unknown with the last error); node and group
// receive the owner node and the group's name when given.
uint32_t GetClusterResourceState(HRESOURCE r, char16_t* node, uint32_t* node_chars, char16_t* group,
                                 uint32_t* group_chars);
// The type is one of the four above; the new resource is offline.
HRESOURCE CreateClusterResource(HGROUP g, const char16_t* name, const char16_t* type, uint32_t flags);
// Refused while online or while another resource depends on it.
uint32_t DeleteClusterResource(HRESOURCE r);
uint32_t AddClusterResourceDependency(HRESOURCE r, HRESOURCE on);
uint32_t RemoveClusterResourceDependency(HRESOURCE r, HRESOURCE on);
uint32_t OnlineClusterResource(HRESOURCE r);
uint32_t OfflineClusterResource(HRESOURCE r);
// GET/SET_PRIVATE_PROPERTIES over property lists of string, number and
// byte-block values; GET/SET_COMMON_PROPERTIES: the list as it was set (none:
// no bytes); GET_REGISTRY/CRYPTO_CHECKPOINTS: the checkpoints as a list of
// UTF-16 strings, each with its terminator, and one more terminator (none: no
// bytes); ADD_*_CHECKPOINT: such a list (or one string), each added once;
// GET_NAME, GET_RESOURCE_TYPE: the name or the type's, with its terminator;
// STORAGE_GET_DISK_INFO: a value list of the partitions' entries.
uint32_t ClusterResourceControl(HRESOURCE r, void* node, uint32_t code, const void* in, uint32_t in_size, void* out,
                                uint32_t out_size, uint32_t* returned);

// Notifications. Every change to the database is kept in it as an event (a
// running number, the filter type, the object's name; the last notify_keep of
// them): a resource whose state changed, a group whose state or owner changed,
// a group added or deleted; post_notification keeps one of any type (a group
// renamed by hand, the cluster's handle closed). A port hands out, in order,
// the events of its filter that came after it was created. GetClusterNotify
// waits up to timeout_ms for one: WAIT_TIMEOUT (258) without one;
// ERROR_INVALID_HANDLE for a port closed meanwhile, or one that fell more than
// notify_keep events behind; a closed name buffer gets ERROR_MORE_DATA and the
// event stays. CloseClusterNotifyPort wakes a call waiting on the port; a call
// made after it is the caller's fault. "CreateClusterNotifyPort" and
// "GetClusterNotify" take scripted failures as the other calls do.
inline constexpr uint32_t CLUSTER_CHANGE_RESOURCE_STATE = 0x100;
inline constexpr uint32_t CLUSTER_CHANGE_GROUP_STATE = 0x1000;
inline constexpr uint32_t CLUSTER_CHANGE_GROUP_DELETED = 0x2000;
inline constexpr uint32_t CLUSTER_CHANGE_GROUP_ADDED = 0x4000;
inline constexpr uint32_t CLUSTER_CHANGE_GROUP_PROPERTY = 0x8000;
inline constexpr uint32_t CLUSTER_CHANGE_HANDLE_CLOSE = 0x20000000;
inline constexpr size_t notify_keep = 1024;
struct notify_port_s;
typedef notify_port_s* HCHANGE;
HCHANGE CreateClusterNotifyPort(HCHANGE existing, HCLUSTER c, uint32_t filter, uintptr_t key);
uint32_t GetClusterNotify(HCHANGE port, uintptr_t* key, uint32_t* filter_type, char16_t* name, uint32_t* chars,
                          uint32_t timeout_ms);
bool CloseClusterNotifyPort(HCHANGE port);
bool post_notification(uint32_t filter, const std::string& name);

// The cluster registry of a resource: its key and the keys below it, kept
// in the state file (regkey, regvalue). Names compare without regard to
// case; a name holds no "\\". Calls return a Windows error (the key handle
// null with the last error).
struct cluster_key_s;
typedef cluster_key_s* HCLUSKEY;
HCLUSKEY GetClusterResourceKey(HRESOURCE r, uint32_t sam);
uint32_t ClusterRegOpenKey(HCLUSKEY k, const char16_t* sub, uint32_t sam, HCLUSKEY* out);
// disposition (may be null): 1 created, 2 opened.
uint32_t ClusterRegCreateKey(HCLUSKEY k, const char16_t* sub, uint32_t options, uint32_t sam, const void* security,
                             HCLUSKEY* out, uint32_t* disposition);
// ERROR_NO_MORE_ITEMS past the last subkey; ERROR_MORE_DATA with the length
// needed in *chars when name cannot hold it and its terminator.
uint32_t ClusterRegEnumKey(HCLUSKEY k, uint32_t index, char16_t* name, uint32_t* chars, void* last_write);
// ERROR_FILE_NOT_FOUND for no such value; ERROR_MORE_DATA with the size
// needed when data is null or too small.
uint32_t ClusterRegQueryValue(HCLUSKEY k, const char16_t* name, uint32_t* type, void* data, uint32_t* size);
// Refused without KEY_WRITE access (ERROR_ACCESS_DENIED).
uint32_t ClusterRegSetValue(HCLUSKEY k, const char16_t* name, uint32_t type, const void* data, uint32_t size);
uint32_t ClusterRegCloseKey(HCLUSKEY k);

}  // namespace plat::clus

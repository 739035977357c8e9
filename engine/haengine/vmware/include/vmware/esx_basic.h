// The vSphere session: one per connection to an ESX or ESXi host or a vCenter
// Server, over the generated client. It logs in when built and out when
// destroyed; every API call of the platform goes through its client and
// reports a failure by one convention (called()).
//
//   vim_c vim(u"esx1", u"root", password, 443, true);
//   if (vim.error_holder().get_error_code() == 0) { ... vim.get_server_type() ... }
//
// Reply data: each call's reply is copied into the session's own records and
// the client's context is cleared after the call. The service content and the
// product information live as long as the session; what get_object_content and
// the task reads hand out lives until the next property read of the session.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tlog/zktr.h"
#include "vim25/vim25.h"
#include "vmware/server.h"


// The endpoint's product information, as AboutInfo gives it.
struct about_info_s {
  std::u16string name, full_name, vendor, version, build, locale_version, locale_build, os_type, product_line_id,
      api_type, api_version;
};

// One inventory object as get_property_objects finds it; as a start object,
// only id and type are read.
struct managed_object_s {
  std::u16string id, type, name;
  bool has_child = false;
};

// What get_property_objects collects: objects of target_type reached along
// the start's traversal_path; names under "<name_path_prefix>.name" when set.
struct object_query_s {
  std::u16string target_type, traversal_path, name_path_prefix;
};

// A virtual network: the switch's name (empty where only a network is known)
// and its port-group names; an empty port-group name is not listed.
struct virtual_network_s {
  std::u16string name;
  std::vector<std::u16string> port_groups;
  virtual_network_s() = default;
  virtual_network_s(const std::u16string& n, const std::u16string& port_group) : name(n) {
    if (!port_group.empty()) port_groups.push_back(port_group);
  }
};

struct cpu_package_s {
  std::u16string description, vendor;
};

struct host_hardware_info_s {
  int64_t memory_size = 0;  // bytes
  int64_t cpu_package_count = 0;
  std::vector<cpu_package_s> cpu_packages;
  std::u16string system_model, system_vendor;
  // The edx text of the host's CPUID leaf 0x80000001 (bit 31 first, ":" after
  // every four bits); unset when the host reports no such leaf.
  std::optional<std::u16string> extended_features_edx;
};

// What get_host_system_info reads of one host; appended to, not cleared.
struct host_system_info_s {
  std::u16string name;
  about_info_s product;
  host_hardware_info_s hardware;
  std::vector<virtual_network_s> virtual_switches;
};

// Texts of a reply, in wide form: empty when longer than max_reply_text bytes
// (with a trace naming what) or not UTF-8.
constexpr size_t max_reply_text = 1024;
std::u16string reply_text(const std::string& utf8, const char* what);
// A host's version "major.minor.update..." and build as numbers: each part
// read with its base told by its prefix (0x hexadecimal, 0 octal), up to the
// first character that does not fit; the build in decimal, 0 when it has no
// leading digits. False for fewer than three parts or a number out of range.
bool parse_host_version(const std::string& version, const std::string& build, int32_t& major, int32_t& minor,
                        int32_t& update, int64_t& build_number);
// A port-group key "key-vim.host.PortGroup-<name>" gives its name (the key
// less its first 23 characters, not compared); unset for keys of 22 or fewer.
std::optional<std::u16string> port_group_name(const std::u16string& key);

class vim_c {
 public:
  vim_c(const std::u16string& server, const std::u16string& user_name, const std::u16string& password, int32_t port,
        bool secure);
  ~vim_c();
  vim_c(const vim_c&) = delete;
  vim_c& operator=(const vim_c&) = delete;

  // Asks the server again each time; null on failure (the last content kept).
  ns1__ServiceContent* get_service_content();
  bool get_server_info(about_info_s& info);
  // 0 an ESX host, 1 a vCenter Server, 3 not recognised (asked again next time).
  int32_t get_server_type();

  virtualization::p2v_error_codes_c& error_holder() { return _errors; }
  VimBindingProxy& client() { return _client; }
  ns1__ServiceContent* service_content() { return _content; }
  const std::string& url() const { return _url; }
  // Whether a TLS client context was made for the session.
  bool has_tls_context() const;

  // The call convention: status 0 is success; otherwise the error line, through
  // the calling operation's trace entry, with the fault string of a fault the
  // server sent ("unknown error!" when none came back) and false. Then the
  // client's context is cleared for the next call. op is the operation's name
  // as the client spells it.
  bool called(zktr_entry_c& zktr, const char* op, int status);
  // Clears the client's context after a call that called() does not report.
  void end_call();
  // Sets the session's cookie and clears the last call's state; before each call.
  void prepare_call();
  // The note before a call of another part's operation: "Invoke <op> API!".
  void note_invoke(zktr_entry_c& zktr, const char* op);

  // Property retrieval.
  bool get_object_content(const ns1__ManagedObjectReference& obj, const std::vector<std::string>& paths,
                          std::vector<ns1__ObjectContent*>& result);
  bool is_object_exist(const ns1__ManagedObjectReference& obj, bool& exists);
  bool get_property_objects(const managed_object_s& start, const object_query_s& query,
                            std::vector<managed_object_s>& result);
  bool find_by_inventory_path(const std::u16string& path, ns1__ManagedObjectReference& result);

  // Host information.
  ns1__HostConfigManager* get_host_config_manager(const std::u16string& host_id);
  bool get_host_system_info(const std::u16string& host_id, host_system_info_s& info);
  bool get_host_version(const std::u16string& host_id, int32_t& major, int32_t& minor, int32_t& update,
                        int64_t& build);
  bool get_host_version(const std::u16string& host_id, std::string& version);
  bool is_uefi_supported(const std::u16string& host_id);

  // Inventory queries: each appends to its result.
  bool get_datacenters(std::vector<managed_object_s>& result);
  bool _get_datacenters(const managed_object_s& start, std::vector<managed_object_s>& result);
  bool _get_dc_folder(const std::u16string& dc_id, const std::u16string& folder_property, managed_object_s& folder);
  bool get_dc_computer_resources(const std::u16string& dc_id, std::vector<managed_object_s>& result);
  bool get_dc_storages(const std::u16string& dc_id, std::vector<managed_object_s>& result);
  bool get_dc_networks(const std::u16string& dc_id, std::vector<managed_object_s>& result);
  bool get_computer_rs_hosts(const managed_object_s& resource, std::vector<managed_object_s>& result);
  bool get_computer_rs_storages(const std::u16string& id, bool is_cluster, std::vector<managed_object_s>& result);
  bool get_computer_rs_networks(const std::u16string& id, bool is_cluster, std::vector<managed_object_s>& result);
  bool get_computer_rs_resource_pools(const std::u16string& id, bool is_cluster,
                                      std::vector<managed_object_s>& result);
  bool get_rs_pools(const std::u16string& pool_id, std::vector<managed_object_s>& result);
  bool get_storage_vms(const std::u16string& datastore_id, std::vector<managed_object_s>& result);
  bool get_host_storages(const std::u16string& host_id, std::vector<managed_object_s>& result);
  bool get_host_networks(const std::u16string& host_id, std::vector<managed_object_s>& result);
  bool get_host_vms(const std::u16string& host_id, std::vector<managed_object_s>& result);
  bool get_dc_hosts(const std::u16string& dc_id, std::vector<managed_object_s>& result);
  bool get_dc_vms(const std::u16string& dc_id, std::vector<managed_object_s>& result);
  bool get_folder_vms(const std::u16string& folder_id, std::vector<managed_object_s>& result);
  bool _remove_unnecessary_networks(const std::vector<managed_object_s>& input, std::vector<managed_object_s>& result);

  // Tasks.
  ns1__TaskInfo* get_task_info(const ns1__ManagedObjectReference& task);
  bool is_task_finished(const ns1__ManagedObjectReference& task, ns1__TaskInfo*& info);
  bool wait_task_finish(const ns1__ManagedObjectReference& task, ns1__TaskInfo*& info);

 private:
  bool _init();
  bool _login(const std::u16string& user_name, const std::u16string& password);
  bool _logout();
  void _output_server_info();
  bool _plain_http_allowed() const;
  static int _parse_header(struct soap* soap, const char* key, const char* val);
  // One RetrieveProperties call for obj: the paths given, all of them when all
  // is set, none when it is null.
  int _retrieve(const ns1__ManagedObjectReference& obj, const std::vector<std::string>& paths, const bool* all,
                _ns1__RetrievePropertiesResponse& resp);
  // One get_property_objects from a start given by id and type.
  bool _query(const std::u16string& id, const char* start_type, const char* path, const char* target,
              std::vector<managed_object_s>& result);

  virtualization::p2v_error_codes_c _errors;
  std::u16string _server, _user_name, _password;
  int32_t _port;
  bool _secure;
  std::string _url;
  int32_t _server_type = 3;
  ns1__AboutInfo* _about = nullptr;
  VimBindingProxy _client;
  ns1__ServiceContent* _content = nullptr;
  // The session's records: what lives as long as the session, and the
  // latest property read's copies.
  struct soap* _kept;
  struct soap* _read;
  std::string _cookie, _cookie_header;
  int (*_default_parse_header)(struct soap*, const char*, const char*) = nullptr;
  // The fault detail of the latest failed call named a NotFound fault.
  bool _not_found = false;
  // How deep _get_datacenters is in the server's folders.
  static constexpr int max_folder_depth = 64;
  int _folder_depth = 0;
  // is_object_exist answers a NotFound fault itself, without the error line.
  bool _quiet_not_found = false;
};

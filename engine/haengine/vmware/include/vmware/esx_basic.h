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
  // is_object_exist answers a NotFound fault itself, without the error line.
  bool _quiet_not_found = false;
};

// SharePoint's service components, one per service the replica may bring up
// or take down after a switch-over, and the set of them a server's roles
// ask for ("role_mark" and the search elements of the services record).
//
//   service_component_manager_c manager(&tree, service_element, host, 0);
//   utl_stream_c error;
//   manager.start_after_failover(error);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sharepoint_iis/service_component.h"

class xml_item_c;
class xml_tree_c;

class sharepoint_service_component_c : public service_component_c {
 public:
  sharepoint_service_component_c() { _name += "::sharepoint_service_component"; }
  bool start(utl_stream_c&) override { return true; }
  bool stop(utl_stream_c&) override { return true; }
  bool start_after_failover(utl_stream_c&) override { return true; }
  bool provision(utl_stream_c&) override { return true; }
  bool unprovision(utl_stream_c&) override { return true; }
  std::string compare(const void*) override { return std::string(); }
  bool configure(const void*, const void*) override { return true; }

 protected:
  // Command n without parameters, and with "typename" (the name) and "hostname".
  bool _command(int32_t command, utl_stream_c& error);
  bool _typed_command(int32_t command, utl_stream_c& error);
};

// The Office search service, with its settings from an "osearch" element.
class sharepoint_osearch_compnt_c : public sharepoint_service_component_c {
 public:
  sharepoint_osearch_compnt_c() { _name += "::sharepoint_osearch_compnt"; }
  sharepoint_osearch_compnt_c(const xml_tree_c* tree, const xml_item_c* element);
  static service_component_c* create_instance(component_params_c* params);
  bool start(utl_stream_c& error) override { return provision(error); }
  bool stop(utl_stream_c& error) override { return unprovision(error); }
  bool provision(utl_stream_c& error) override;
  bool unprovision(utl_stream_c& error) override { return _command(2, error); }
  // False at a role other than the three; the later settings stay unread.
  virtual bool _initialize_params(const xml_tree_c* tree, const xml_item_c* element);

  int32_t _role = 0, _perf_level = 0;
  utl_stream_c _index_location, _contact_mail, _service_user, _service_pwd;
};

// The SharePoint Foundation search service, with its "spsearch" settings.
class sharepoint_spsearch_compnt_c : public sharepoint_service_component_c {
 public:
  sharepoint_spsearch_compnt_c() { _name += "::sharepoint_spsearch_compnt"; }
  sharepoint_spsearch_compnt_c(const xml_tree_c* tree, const xml_item_c* element);
  static service_component_c* create_instance(component_params_c* params);
  bool start(utl_stream_c& error) override { return provision(error); }
  bool stop(utl_stream_c& error) override { return unprovision(error); }
  bool provision(utl_stream_c& error) override;
  bool unprovision(utl_stream_c& error) override { return _command(0, error); }
  bool _initialize_params(const xml_tree_c* tree, const xml_item_c* element);

  utl_stream_c _db_server, _search_db, _service_user, _service_pwd, _cnt_db_user, _cnt_db_pwd;
};

class sharepoint_websrvc_compnt_c : public sharepoint_service_component_c {
 public:
  sharepoint_websrvc_compnt_c() { _name += "::sharepoint_websrvc_compnt"; }
  static service_component_c* create_instance(component_params_c*) { return new sharepoint_websrvc_compnt_c; }
  bool start(utl_stream_c& error) override { return _command(7, error); }
  bool stop(utl_stream_c& error) override { return _command(6, error); }
};

// Central Administration's provisioning is asked for by unprovision alone:
// nothing provisions or unprovisions a set.
class sharepoint_central_admin_compnt_c : public sharepoint_service_component_c {
 public:
  sharepoint_central_admin_compnt_c() { _name += "::sharepoint_central_admin_compnt"; }
  static service_component_c* create_instance(component_params_c*) { return new sharepoint_central_admin_compnt_c; }
  bool unprovision(utl_stream_c& error) override { return _command(8, error); }
};

class sharepoint_securitytoken_compnt_c : public sharepoint_service_component_c {
 public:
  sharepoint_securitytoken_compnt_c() { _name += "::sharepoint_securitytoken_compnt"; }
  static service_component_c* create_instance(component_params_c*) { return new sharepoint_securitytoken_compnt_c; }
  bool start(utl_stream_c& error) override { return provision(error); }
  bool provision(utl_stream_c& error) override { return _command(10, error); }
};

// A service instance provisioned here by its SharePoint type name, which is
// also the component's name; start is its provisioning.
class sharepoint_typed_compnt_c : public sharepoint_service_component_c {
 public:
  sharepoint_typed_compnt_c(const char* type_name, int32_t command) : _cmd(command) { _name = type_name; }
  bool start(utl_stream_c& error) override { return provision(error); }
  bool provision(utl_stream_c& error) override { return _typed_command(_cmd, error); }

 private:
  int32_t _cmd;
};

#define SHAREPOINT_TYPED_COMPONENT(cls, type_name, command)                                \
  class cls : public sharepoint_typed_compnt_c {                                           \
   public:                                                                                 \
    cls() : sharepoint_typed_compnt_c(type_name, command) {}                               \
    static service_component_c* create_instance(component_params_c*) { return new cls; } \
  };

SHAREPOINT_TYPED_COMPONENT(sharepoint_TopologyAndLoadBalancer_compnt_c,
                           "Microsoft.SharePoint.SPTopologyWebServiceInstance", 25)
SHAREPOINT_TYPED_COMPONENT(sharepoint_excel_compnt_c,
                           "Microsoft.Office.Excel.Server.MossHost.ExcelServerWebServiceInstance", 5)
SHAREPOINT_TYPED_COMPONENT(sharepoint_BsnisDtCnvty_compnt_c,
                           "Microsoft.SharePoint.BusinessData.SharedService.BdcServiceInstance", 11)
SHAREPOINT_TYPED_COMPONENT(sharepoint_SrchAdmWbSrvc_compnt_c,
                           "Microsoft.Office.Server.Search.Administration.SearchAdministrationWebService", 12)
SHAREPOINT_TYPED_COMPONENT(sharepoint_SSPJbCntlSrvc_compnt_c,
                           "Microsoft.Office.Server.Administration.OfficeServerServiceInstance", 13)
SHAREPOINT_TYPED_COMPONENT(sharepoint_VsoGrpsSrvc_compnt_c,
                           "Microsoft.Office.Visio.Server.Administration.VisioGraphicsServiceInstance", 14)
// The type name is SharePoint's own, misspelling included.
SHAREPOINT_TYPED_COMPONENT(sharepoint_SrchQrySiteStin_compnt_c,
                           "Microsoft.Office.Server.Search.Administration.SeacrhQueryAndSiteSettingsServiceInstance",
                           15)
SHAREPOINT_TYPED_COMPONENT(sharepoint_WebAlyWebSrvc_compnt_c,
                           "Microsoft.Office.Server.WebAnalytics.Administration.WebAnalyticsWebServiceInstance", 16)
SHAREPOINT_TYPED_COMPONENT(sharepoint_WebAlyDtProc_compnt_c,
                           "Microsoft.Office.Server.WebAnalytics.Administration.WebAnalyticsServiceInstance", 17)
#undef SHAREPOINT_TYPED_COMPONENT

class sharepoint_SndBxUsrCd_compnt_c : public sharepoint_service_component_c {
 public:
  sharepoint_SndBxUsrCd_compnt_c() { _name = "Microsoft.SharePoint.Administration.SPUserCodeServiceInstance"; }
  static service_component_c* create_instance(component_params_c*) { return new sharepoint_SndBxUsrCd_compnt_c; }
  bool start(utl_stream_c& error) override { return provision(error); }
  bool provision(utl_stream_c& error) override { return _command(18, error); }
};

// The two document conversion services: start and stop by command,
// provision and unprovision as start and stop.
class sharepoint_conversion_compnt_c : public sharepoint_service_component_c {
 public:
  sharepoint_conversion_compnt_c(const char* type_name, int32_t start_cmd, int32_t stop_cmd)
      : _start_cmd(start_cmd), _stop_cmd(stop_cmd) {
    _name = type_name;
  }
  bool start(utl_stream_c& error) override { return _command(_start_cmd, error); }
  bool stop(utl_stream_c& error) override { return _command(_stop_cmd, error); }
  bool provision(utl_stream_c& error) override { return start(error); }
  bool unprovision(utl_stream_c& error) override { return stop(error); }

 private:
  int32_t _start_cmd, _stop_cmd;
};

class sharepoint_DocLauncher_compnt_c : public sharepoint_conversion_compnt_c {
 public:
  sharepoint_DocLauncher_compnt_c()
      : sharepoint_conversion_compnt_c("Microsoft.Office.Server.Conversions.LauncherServiceInstance", 19, 20) {}
  static service_component_c* create_instance(component_params_c*) { return new sharepoint_DocLauncher_compnt_c; }
};

class sharepoint_DocBalancer_compnt_c : public sharepoint_conversion_compnt_c {
 public:
  sharepoint_DocBalancer_compnt_c()
      : sharepoint_conversion_compnt_c("Microsoft.Office.Server.Conversions.LoadBalancerServiceInstance", 21, 22) {}
  static service_component_c* create_instance(component_params_c*) { return new sharepoint_DocBalancer_compnt_c; }
};

class sharepoint_UserProfile_compnt_c : public sharepoint_service_component_c {
 public:
  sharepoint_UserProfile_compnt_c() {
    _name = "Microsoft.Office.Server.Administration.UserProfileServiceInstance";
  }
  static service_component_c* create_instance(component_params_c*) { return new sharepoint_UserProfile_compnt_c; }
  bool start(utl_stream_c& error) override { return _typed_command(23, error); }
  bool stop(utl_stream_c& error) override { return _command(24, error); }
  bool provision(utl_stream_c& error) override { return start(error); }
  bool unprovision(utl_stream_c& error) override { return stop(error); }
};

// The components of this server, visited by their names' buckets.
class sharepoint_srvccompnt_composite_c : public service_component_composite_c {
 public:
  // From the services record's "service" element; server is asked its farm role.
  sharepoint_srvccompnt_composite_c(const xml_tree_c* tree, const xml_item_c* element, const std::string& server);
  // From a mask of create functions' bits.
  explicit sharepoint_srvccompnt_composite_c(uint32_t mask);
  ~sharepoint_srvccompnt_composite_c() override;

  // Every member visited; a critical member's failure ends the walk with false.
  bool start(utl_stream_c& error) override;
  bool stop(utl_stream_c& error) override;
  // The first failing member ends the walk with false.
  bool provision(utl_stream_c& error) override;
  bool unprovision(utl_stream_c& error) override;
  bool configure(const void* first, const void* second) override;
  // "<?xml ...?><root><node namespace=NAME>TEXT</node>...</root>", escaped.
  std::string compare(const void* argument) override;
  virtual bool is_alive();

  uint32_t mask() const { return _compnt_mask; }
  // The members' names in visiting order.
  std::vector<std::string> member_names();
  // Each failing member's step since the set was built: "name: reason".
  const std::vector<std::string>& failures() const { return _failures; }

 private:
  void _add(service_component_c* member);
  void _fill_creators();
  template <class F>
  bool _walk(F&& step, bool stop_at_first);

  varray _creators;
  uint32_t _compnt_mask = 0;
  std::vector<std::string> _failures;
  utl_hash_base_ct<ptr_string_list_c, const char*> _members{component_params_c::buckets, false, true};
};

class service_component_manager_c {
 public:
  // Kind 0 builds a set; any other kind none.
  service_component_manager_c(const xml_tree_c* tree, const xml_item_c* element, const std::string& server,
                              int32_t kind);
  service_component_manager_c(uint32_t mask, int32_t kind);
  ~service_component_manager_c();
  service_component_manager_c(const service_component_manager_c&) = delete;
  service_component_manager_c& operator=(const service_component_manager_c&) = delete;

  bool start(utl_stream_c& error) { return _set && _set->start(error); }
  bool stop(utl_stream_c& error) { return _set && _set->stop(error); }
  bool start_after_failover(utl_stream_c& error) { return _set && _set->start_after_failover(error); }
  bool is_alive() const { return _set && _set->alive(); }
  sharepoint_srvccompnt_composite_c* set() { return _set; }

 private:
  sharepoint_srvccompnt_composite_c* _set = nullptr;
};

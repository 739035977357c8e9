// The Reporting Services instances of this host through WMI: the "v9" layout
// (one namespace for all instances) and the "v10" one (a namespace per
// instance, "RS_<name>"), the nine texts of each instance, and the backup and
// restore of an instance's encryption key to and from its key file.
//
//   rs_mng_c rs;
//   std::vector<rs_instance_info_s> infos;
//   if (rs._init()) rs.get_instance_infos(infos);
//   if (rs_instance* i = rs.find_instance("mssqlserver")) i->backup_keys_to_file(path);
//
// A manager and its instances belong to the thread that made them; nothing is
// cached between managers.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system_wrappers/wmi.h"

// One Reporting Services instance: the "v10" form has no report manager of
// its own (the last three texts empty).
struct rs_instance_info_s {
  std::string name, version, url, db_server, db_name, config_path, server_site, manager_path, manager_site;
};

// The proxies of the four classes queried.
class rs_ns : public win32::wmi::server_proxy {
 public:
  using server_proxy::server_proxy;
};
class msrs_name_space : public rs_ns {
 public:
  using rs_ns::rs_ns;
  _bstr_t class_name() const override { return _bstr_t(u"__NAMESPACE"); }
};
class msrs_instance : public rs_ns {
 public:
  using rs_ns::rs_ns;
  _bstr_t class_name() const override { return _bstr_t(u"MSReportServer_Instance"); }
};
class server_configuration_setting : public rs_ns {
 public:
  using rs_ns::rs_ns;
  _bstr_t class_name() const override { return _bstr_t(u"MSReportServer_ConfigurationSetting"); }
};
class manager_configuration_setting : public rs_ns {
 public:
  using rs_ns::rs_ns;
  _bstr_t class_name() const override { return _bstr_t(u"MSReportManager_ConfigurationSetting"); }
};

inline constexpr const char16_t* rs_root_namespace = u"\\root\\Microsoft\\SqlServer\\ReportServer";
inline constexpr const char16_t* rs_v9_namespace = u"\\root\\Microsoft\\SqlServer\\ReportServer\\v9";

class rs_instance {
 public:
  rs_instance(std::u16string name, std::u16string name_space);
  virtual ~rs_instance() = default;
  rs_instance(const rs_instance&) = delete;
  rs_instance& operator=(const rs_instance&) = delete;

  const std::u16string& name() const { return _name; }
  const std::u16string& name_space() const { return _ns; }
  const std::u16string& admin_name_space() const { return _admin_ns; }
  // The instance's "MSReportServer_Instance" object; empty when there is none.
  win32::wmi::obj_handle _get_instance_object() const;
  bool get_info(rs_instance_info_s& out) const;
  // The "ReportServerWebService" URL that "GetReportServerUrls" lists.
  bool _get_report_server_url(const win32::wmi::obj_handle& instance, std::string& out) const;
  // The key through "BackupEncryptionKey" into path (written whole or not at
  // all), and from path through "RestoreEncryptionKey"; path is an engine
  // path on one of the host's volumes, password the key's protection.
  bool backup_keys_to_file(const std::string& path, const std::string& password) const;
  bool restore_keys_from_file(const std::string& path, const std::string& password) const;

 protected:
  virtual bool _get_rs_info(const win32::wmi::obj_handle& instance, rs_instance_info_s& out) const = 0;
  win32::wmi::obj_handle _configuration_setting() const;

 private:
  std::u16string _ns, _admin_ns, _name;
};

class v9_instance : public rs_instance {
 public:
  using rs_instance::rs_instance;

 protected:
  bool _get_rs_info(const win32::wmi::obj_handle& instance, rs_instance_info_s& out) const override;
};

class v10_instance : public rs_instance {
 public:
  using rs_instance::rs_instance;

 protected:
  bool _get_rs_info(const win32::wmi::obj_handle& instance, rs_instance_info_s& out) const override;
};

// A v9_instance on the "v9" namespace, else a v10_instance on "RS_<name>\v10".
std::unique_ptr<rs_instance> make_rs_instance(const std::u16string& name, bool v9);

class rs_mng_c {
 public:
  // The most instances and namespaces taken from the repository.
  static constexpr size_t max_instances = 256;

  bool _init();
  bool get_instance_infos(std::vector<rs_instance_info_s>& out) const;
  // Ignoring case; owned by the manager. Null also when _init fails.
  rs_instance* find_instance(const std::string& name);
  bool is_initialised() const { return _initialised; }
  const std::vector<std::unique_ptr<rs_instance>>& instances() const { return _instances; }

  static bool _get_string_property(const win32::wmi::obj_handle& o, const std::u16string& name, std::string& out);
  static bool _get_string_property(const win32::wmi::obj_handle& o, const std::u16string& name,
                                   std::vector<std::string>& out);
  // True exactly for VARIANT_TRUE.
  static bool _get_boolean_property(const win32::wmi::obj_handle& o, const std::u16string& name, bool& out);
  static bool _get_sint32_property(const win32::wmi::obj_handle& o, const std::u16string& name, int32_t& out);
  // "KeyFile".
  static bool _get_byte_array_property(const win32::wmi::obj_handle& o, std::vector<uint8_t>& out);
  // The "ReportServerWebService" URL of a "GetReportServerUrls" answer.
  static bool _web_service_url(const win32::wmi::obj_handle& answer, std::string& out);

 private:
  bool _enumerate_name_space();

  std::vector<std::unique_ptr<rs_instance>> _instances;
  std::vector<std::u16string> _name_spaces;
  bool _has_v9 = false;
  bool _initialised = false;
};

// A manager's records of every instance; false when _init fails.
bool crm_get_rs_instance_infos(std::vector<rs_instance_info_s>& out);

class db_conf_c;

// The Reporting Services keys of a Dynamics CRM scenario: each checked
// "crm_rs_instance" of the tree backed up into, or restored from, the key file
// beside the instance's report server configuration. The key's password is
// the engine setting "RSKeyPassword", kept in the protected stored form; it
// has no default, and without it nothing is backed up or restored.
class crm_mng_c {
 public:
  virtual ~crm_mng_c() = default;
  // True when every instance succeeded (also when the tree names none);
  // false for a null tree or at the first failure (the rest untouched).
  static bool backup_db_tree_srs_key_files(db_conf_c* tree);
  static bool restore_db_tree_srs_key_files(db_conf_c* tree);
  // The configuration file path lower-cased, its first "rsreportserver.config"
  // replaced by "encrypt_key.config".
  static std::string key_file_path(const std::string& config_path);
  // The plain "RSKeyPassword"; false (traced, the value never) when it is
  // not set or cannot be unprotected.
  static bool key_password(std::string& out);
};

// The discoverer of the management service itself (application
// "ControlService"): its installation directory as the registry names it,
// with the scenario, template and report folders and its configuration and
// trace files, and, on request, its data key.
//
//   zk_cs_discovery_c d;
//   utl_stream_c tree;
//   d.fetch_db_info(nullptr, nullptr, nullptr, nullptr, product, is_ar, reg_synchro, tree);  // always true
#pragma once
#include <cstdint>
#include <string>

#include "application_discovery/apps_discovery.h"
#include "platform/registry.h"

class db_obj_c;

// What a node stands for. kind: 2 directory, 3 file, 5 folder below the
// installation directory, 6 a path written as it is (a registry key).
class zk_cs_dinfo_c {
 public:
  zk_cs_dinfo_c(const char* name, const char* path, int32_t kind)
      : name(name ? name : ""), path(path ? path : ""), kind(kind) {}
  virtual ~zk_cs_dinfo_c() = default;

  std::string name;
  std::string path;
  int32_t kind;
};

class zk_cs_c {
 public:
  // Units of the "Install_Dir" value read, terminator included.
  static constexpr uint32_t install_dir_units = 1024;
  static constexpr const char* manager_key = "SOFTWARE\\QV\\Keldrane TDX\\Manager";
  static constexpr const char* data_key = "SOFTWARE\\QV\\Keldrane TDX\\Manager\\data";

  // The installation directory ("Install_Dir"), replacing path; false (path
  // empty) when it cannot be read.
  static bool get_cs_path(utl_stream_c& path);
  // A "data" node named by the description or by name; the caller owns it.
  static db_obj_c* _create_xml_node(zk_cs_dinfo_c* info, int32_t kind_code, const char* name);
  // The name's text from its last '.' equals the extension, ignoring case.
  static bool _is_eq_extention(const char* file_name, const char* extension);
  // A file name the listing offers (".config", ".cfg", ".tlog").
  static bool is_offered_file(const char* file_name);
};

class zk_cs_discovery_c : public apps_discovery_c {
 public:
  bool fetch_db_info(const char* user_name, const char* password, const char* database_name, const char* ip,
                     int32_t product, bool it_is_ar, bool reg_synchro, utl_stream_c& out_text) override;
  bool is_appl_installed(utl_stream_c& text, int16_t& version) override;

  // Opens sub_key below root; failing that, once more in the 32-bit view.
  // The Windows error of the last attempt.
  static uint32_t _reg_open_key_ex(plat::hkey_t root, const char* sub_key, uint32_t access, plat::hkey_t* key);

 private:
  bool _it_is_ar = false;
  int32_t _product = 0;
};

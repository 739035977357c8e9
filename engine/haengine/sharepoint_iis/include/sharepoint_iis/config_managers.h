// The objects that carry the backup and restore of this host's IIS and
// SharePoint configuration: the IIS manager for the installed IIS (6 or 7),
// made on the heap by iis_configuration_mng_c::create and deleted through its
// base, and the SharePoint services, registry and group-members managers.
// Each is told the package's work folder (and base name) by initialize. IIS 7
// exports its two keys (sealed before they enter the package) and copies its
// three configuration files; IIS 6 has the IIS backup script write a
// metabase backup and moves its two files.
//
//   std::unique_ptr<iis_configuration_mng_c> m(create_iis_configuration_mng());
//   if (!m || !m->initialize(base, folder) || !m->backup_config()) report(...);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "utl/stream.h"

class iis_configuration_mng_c {
 public:
  iis_configuration_mng_c() = default;
  virtual ~iis_configuration_mng_c() = default;
  iis_configuration_mng_c(const iis_configuration_mng_c&) = delete;
  iis_configuration_mng_c& operator=(const iis_configuration_mng_c&) = delete;

  virtual bool backup_config() = 0;
  virtual bool restore_config() = 0;

  // The manager of IIS major version 6 or 7 (made under the IIS managers'
  // lock); none for any other version.
  static iis_configuration_mng_c* create(uint32_t iis_major);
  // Keeps both texts, the folder made with its parents; false when either is empty.
  bool initialize(const char* base_name, const char* work_folder);
  // On its own, for an IIS scenario: the work folder "<scenario>_<stamp>"
  // under "IISConfig" (backing up: the stamp now) or under
  // "IISConfig/RestoreDir" for the newest package kept there (false without one).
  bool initialize(uint32_t scenario, bool backing_up);
  // "<program dir>/IISConfig" and its "RestoreDir", made (0700) when missing.
  static bool get_backup_path(std::string* path);
  static bool get_restore_path(std::string* path);
  // Packs the work folder into *path, the package path when *path is empty.
  bool compress(std::string* path);
  // The package unpacked into the work folder.
  bool uncompress();
  // The work folder goes, and when restoring the package too, whatever the outcome.
  void _remove_work_files();
  // The names from one folder to the other, stopping at the first that is
  // missing or cannot be copied (its copy removed when asked); the sources
  // removed afterwards when asked, whatever the outcome.
  static bool _copy_config_files(const std::string& from, const std::string& to, const std::vector<std::string>& names,
                                 bool remove_failed_copy, bool remove_sources);
  // Largest exported key file taken back from a package.
  static constexpr size_t max_key_file_bytes = 1u << 20;

  utl_stream_c file_base_name;  // the scenario id, "_", the time stamp
  utl_stream_c config_folder;   // the working folder + "/" + file_base_name
  utl_stream_c archive_path;    // the same + ".zkgz"
  uint64_t time_stamp = 0;      // seconds since 1970
  int32_t backup_mode = 0;      // non-zero: backing up
  int32_t scenario_id = 0;
};

// The manager of the installed IIS: "MajorVersion" of "SOFTWARE\Microsoft\InetStp".
iis_configuration_mng_c* create_iis_configuration_mng();
// 6 or 7, else 0 (also when the value cannot be read).
uint32_t get_iis_major_version();

class iis6_configuration_mng_c : public iis_configuration_mng_c {
 public:
  bool backup_config() override;
  bool restore_config() override;
};

class iis7_configuration_mng_c : public iis_configuration_mng_c {
 public:
  bool backup_config() override;
  bool restore_config() override;
};

// The SharePoint services of this server: their record written as
// "<base name>.xml" in the work folder, and on the other host applied after
// a switch-over (providers re-associated, query-component folders opened to
// the worker groups, the configuration cache cleared, the role's components
// started, IIS reset).
class sps_services_mng_c {
 public:
  // Largest services file read back from a package.
  static constexpr size_t max_file_bytes = 4u << 20;

  sps_services_mng_c(uint8_t first, uint8_t third) : first_flag(first), third_flag(third) {}
  virtual ~sps_services_mng_c() = default;
  sps_services_mng_c(const sps_services_mng_c&) = delete;
  sps_services_mng_c& operator=(const sps_services_mng_c&) = delete;

  bool initialize(const char* base_name, const char* work_folder);
  virtual bool backup_config();
  // errors (may be null): one text per provider that could not be re-associated.
  virtual bool restore_config(std::vector<std::string>* errors);
  // A copy of text becomes the restore information.
  void config_restore_info(const char* text);

  bool _backup_sps_services_config(const std::string& path);
  bool _restore_sps_services_config(const std::string& path, std::vector<std::string>& errors);

  utl_stream_c server_name;     // handed to the component set; nothing sets it
  utl_stream_c file_base_name;  // the saved services file without ".xml"
  utl_stream_c working_folder;
  utl_stream_c restore_info;
  uint8_t first_flag = 0;
  uint8_t second_flag = 0;
  uint8_t third_flag = 0;
};

// The SharePoint search applications' registry keys of a configuration
// package, and the loop-back check.
class sps_registry_mng_c {
 public:
  sps_registry_mng_c() = default;
  virtual ~sps_registry_mng_c() = default;
  // The local security authority's loopback check switched off
  // ("DisableLoopbackCheck" 1), so that this host reaches its own sites under
  // the master's name; false when the value cannot be written.
  static bool disable_lsaloopback();
  // Largest ".reg" file taken back from a package.
  static constexpr size_t max_file_bytes = 16u << 20;

  bool initialize(const char* work_folder);
  // The search applications' keys exported into ".reg" files of the work
  // folder, and imported back; every failure is traced, none ends the run.
  bool backup_config();
  bool restore_config();
  // The key of an index (0 to 3) for the SharePoint version (1: 2007), and its file.
  static bool search_registry_key(uint32_t index, int32_t version, std::string* key);
  static const char* search_registry_file(uint32_t index);
  // Whether every key header of the ".reg" text lies under key (HKLM).
  static bool keys_beneath(const std::string& text, const std::string& key);
  utl_stream_c working_folder;
};

// The members of the IIS and SharePoint worker-process groups: saved into
// "iis_wpg_users.xml" and "wss_wpg_users.xml" of the work folder, and on the
// other host added to the local groups where missing and able to exist there.
class sps_group_members_mng_c {
 public:
  // Bounds on a members file read back from a package.
  static constexpr size_t max_file_bytes = 1u << 20;
  static constexpr size_t max_members = 4096;

  sps_group_members_mng_c() = default;
  virtual ~sps_group_members_mng_c() = default;
  bool initialize(const char* work_folder);
  bool backup_config();
  bool restore_config();

  // The group of index 0 (by the operating-system code) or 1; false for none.
  static bool group_name(uint32_t index, uint32_t os_code, std::string* name);
  static const char* file_name(uint32_t index) { return index == 0 ? "iis_wpg_users.xml" : "wss_wpg_users.xml"; }
  // The group's members, this host's authority cut off.
  static bool get_group_members(const char* group, std::vector<std::string>* members);
  // The "user" values of a members document's "zk_user" elements; false
  // when it is no such document or exceeds the bounds.
  static bool parse_members(const std::string& text, std::vector<std::string>* members);
  static std::string members_document(const std::vector<std::string>& members);
  // The saved members missing from current (letter case aside) that can be
  // added here: a name with an authority, or a local user of this host.
  static std::vector<std::string> members_to_add(const std::vector<std::string>& saved,
                                                 const std::vector<std::string>& current);

  utl_stream_c working_folder;
};

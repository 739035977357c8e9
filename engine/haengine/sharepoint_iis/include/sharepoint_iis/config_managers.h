// The objects that carry the backup and restore of this host's IIS and
// SharePoint configuration: the IIS manager for the installed IIS (6 or 7),
// made on the heap by iis_configuration_mng_c::create and deleted through its
// base, and the SharePoint services, registry and group-members managers.
// Their backup and restore are not on this host yet: they answer false.
//
//   std::unique_ptr<iis_configuration_mng_c> m(iis_configuration_mng_c::create(info.major_version()));
//   if (!m || !m->backup_config()) report(...);
#pragma once
#include <cstdint>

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

  utl_stream_c file_base_name;  // the scenario id, "_", the time stamp
  utl_stream_c config_folder;   // the working folder + "/" + file_base_name
  utl_stream_c archive_path;    // the same + ".zkgz"
  uint64_t time_stamp = 0;      // seconds since 1970
  int32_t backup_mode = 0;      // non-zero: backing up
  int32_t scenario_id = 0;
};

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

class sps_services_mng_c {
 public:
  sps_services_mng_c(uint8_t first, uint8_t third) : first_flag(first), third_flag(third) {}
  virtual ~sps_services_mng_c() = default;
  sps_services_mng_c(const sps_services_mng_c&) = delete;
  sps_services_mng_c& operator=(const sps_services_mng_c&) = delete;

  virtual bool backup_config();
  // context: the restore's context, whose form the restore defines.
  virtual bool restore_config(const void* context);
  // A copy of text becomes the restore information.
  void config_restore_info(const char* text);

  utl_stream_c work_text;
  utl_stream_c file_base_name;  // the saved services file without ".xml"
  utl_stream_c working_folder;
  utl_stream_c restore_info;
  uint8_t first_flag = 0;
  uint8_t second_flag = 0;
  uint8_t third_flag = 0;
};

class sps_registry_mng_c {
 public:
  sps_registry_mng_c() = default;
  virtual ~sps_registry_mng_c() = default;
  // The local security authority's loopback check switched off
  // ("DisableLoopbackCheck" 1), so that this host reaches its own sites under
  // the master's name; false when the value cannot be written.
  static bool disable_lsaloopback();
  utl_stream_c working_folder;
};

class sps_group_members_mng_c {
 public:
  sps_group_members_mng_c() = default;
  virtual ~sps_group_members_mng_c() = default;
  utl_stream_c working_folder;
};

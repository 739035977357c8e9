// Shadow copy storage associations (where a volume's copies keep their
// differences, and how much they may use) through WMI's Win32_ShadowStorage.
//
// A wmi_vss_c belongs to the thread that made it: every operation from another
// thread, or without a connection, fails at once without a WMI call.
#pragma once
#include <cstdint>
#include <memory>
#include <thread>

#include "system_wrappers/wmi.h"
#include "utl/stream.h"
#include "utl/typed_list.h"
#include "utl/string_list.h"

// One association as WMI shows it; sizes in bytes, max_space all ones is unlimited.
struct shadow_storage_info_s {
  uint64_t max_space = 0;
  uint64_t allocated_space = 0;
  uint64_t used_space = 0;
  char diff_volume[4096] = {};  // "D:" or, without a letter, the device identifier
};

class wmi_vss_c {
 public:
  wmi_vss_c();  // connects to root\cimv2; on failure the object stays unconnected
  virtual ~wmi_vss_c();
  wmi_vss_c(const wmi_vss_c&) = delete;
  wmi_vss_c& operator=(const wmi_vss_c&) = delete;

  const utl_stream_c& error_text() const { return _error_text; }
  bool connected() const { return _services != nullptr; }

 protected:
  bool _usable() const { return _services && std::this_thread::get_id() == _owner; }
  // check_hresult with WMI's text of the code.
  bool _check(int32_t hr, const char* step);

  std::thread::id _owner;
  win32::wmi::server_connection _connection;
  std::shared_ptr<cim::services> _services;
  utl_stream_c _error_text;
};

class vss_storage_c : public wmi_vss_c {
 public:
  // The smallest maximum WMI takes: 300 MiB.
  static constexpr uint64_t min_space = 314572800;
  static constexpr uint64_t unlimited = UINT64_MAX;

  // Sizes in bytes, 0 unlimited. Volume names: a drive form ("C:", "C:\x") or a
  // volume GUID path beginning with a backslash.
  bool create_association(const char* volume, const char* diff_volume, uint64_t max_space);
  bool update_max_space(const char* volume, uint64_t max_space);
  bool delete_association(const char* volume);
  // With a list: one element per association (name: the volume text); else printed.
  bool query_associations(bool to_trace, ptr_string_list_ct<shadow_storage_info_s>* list);
  static void _print_shadow_storage_info(const char* volume, const shadow_storage_info_s& info, bool to_trace);

 private:
  bool _size_rule(uint64_t* max_space);
  bool _find_association_path(const char* volume, std::string* relpath);
  bool _get_volume_name(const std::string& ref, std::string* name);
  bool _read_association(const cim::object& o, std::string* volume, shadow_storage_info_s* info);
  bool _query(std::unique_ptr<cim::enumerator>* e);
};
